// Executes parsed templates over JSON data, following Go's text/template.
#include <algorithm>
#include <exception>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "textout/forked_frames.h"
#include "textout/template.h"
#include "textout/template_fmt.h"
#include "textout/template_funcs.h"
#include "textout/template_parse.h"

namespace tw::textout {

namespace tmpl {
namespace {

// Thrown by errorf and caught in Template::Execute, which turns it into an ordinary error. It
// doesn't derive from std::exception, so a handler for library exceptions can't swallow it.
struct ExecError {
  std::string message;
};
struct WriteFailed {};
// BreakSignal unwinds to the nearest walkRange and ContinueSignal to the nearest oneIteration. On
// the way, the Mark destructors of the blocks being left drop their variables.
struct BreakSignal {};
struct ContinueSignal {};

class Executor {
 public:
  Executor(const Tree& tree, std::ostream& w) : tree_(tree), w_(w) {}

  void Run(const Value& data) {
    // The whole data is the oldest entry under "$", so a lookup of that name finds it from any
    // depth, even where dot has changed.
    vars_.emplace_back("$", data);
    walk(data, *tree_.root);
  }

 private:
  // Restores the variable stack when a block ends.
  struct Mark {
    explicit Mark(Executor& e) : e(e), size(e.vars_.size()) {}
    // Runs on exceptions too, so break, continue and errors leave the stack as a normal exit does.
    // Entries are cut off, but values assigned to older variables stay.
    ~Mark() { e.vars_.resize(size); }
    Executor& e;
    size_t size;
  };

  // Throws an ExecError placed at node_, so callers must have set the right node with at() first.
  // Before the first at() there is no position to give, and the message holds only the template
  // name.
  [[noreturn]] void errorf(const std::string& what) {
    if (!node_) throw ExecError{fmt::format("template: {}: {}", tree_.name, what)};
    std::string_view before = std::string_view(tree_.text).substr(0, node_->pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? node_->pos : node_->pos - (nl + 1);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    std::string context = node_->String();
    // Long contexts are cut to 20 runes.
    size_t off = 0;
    int runes = 0;
    while (off < context.size() && runes < 20) {
      // Steps by at least one byte, so the loop moves on even if the decoder reports a size of 0.
      off += std::max<size_t>(1, DecodeRune(std::string_view(context).substr(off)).size);
      ++runes;
    }
    if (off < context.size()) context = context.substr(0, off) + "...";
    throw ExecError{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree_.name, line, col,
                                GoQuote(tree_.name), context, what)};
  }

  void at(const Node& n) { node_ = &n; }

  void write(std::string_view s) {
    w_.write(s.data(), static_cast<std::streamsize>(s.size()));
    if (!w_) throw WriteFailed{};
  }

  void walk(const Value& dot, const Node& node) {
    switch (node.type) {
      case NodeType::Action: {
        const auto& a = static_cast<const ActionNode&>(node);
        Value v = evalPipeline(dot, *a.pipe);
        // A pipeline that declares or assigns variables prints nothing; its value only goes into
        // the variables.
        if (a.pipe->decl.empty()) printValue(node, v);
        return;
      }
      case NodeType::Break:
        throw BreakSignal{};
      case NodeType::Continue:
        throw ContinueSignal{};
      case NodeType::If:
      case NodeType::With:
        return walkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::List:
        // A list opens no scope of its own: variables declared in it live until the enclosing if,
        // with or range restores the stack, or to the end of the run at the top level.
        for (const auto& n : static_cast<const ListNode&>(node).nodes) walk(dot, *n);
        return;
      case NodeType::Range:
        return walkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::Text:
        return write(static_cast<const TextNode&>(node).text);
      default:
        at(node);
        errorf("unknown node: " + node.String());
    }
  }

  void walkIfOrWith(const Value& dot, const BranchNode& n) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone after them.
    Mark mark(*this);
    Value v = evalPipeline(dot, *n.pipe);
    if (Truth(*v)) {
      // Only the main branch of a with gets the value as its dot; the else branch keeps the outer
      // one.
      walk(n.type == NodeType::With ? v : dot, *n.list);
    } else if (n.elseList) {
      walk(dot, *n.elseList);
    }
  }

  void oneIteration(const BranchNode& r, size_t mark, const Value& index, const Value& elem) {
    const auto& decl = r.pipe->decl;
    if (!decl.empty()) {
      if (r.pipe->isAssign) {
        setVar(decl[0]->ident[0], decl.size() > 1 ? index : elem);
        if (decl.size() > 1) setVar(decl[1]->ident[0], elem);
      } else {
        // evalPipeline pushed the declared variables in order, so they are the top entries when an
        // iteration starts. With two, the index lies below the element; with one, that variable
        // gets the element. The entries are overwritten in place and not pushed again.
        vars_[vars_.size() - 1].second = elem;
        if (decl.size() > 1) vars_[vars_.size() - 2].second = index;
      }
    }
    try {
      walk(elem, *r.list);
    } catch (const ContinueSignal&) {
    }
    // Drops what the body declared but keeps the loop variables, because mark was taken after they
    // were pushed. The next iteration relies on finding them on top.
    vars_.resize(mark);
  }

  // Arrays, objects and integers are iterated. An empty array or object, null, and an integer of
  // zero or less run the else list, and other values are errors. A break leaves the loop without
  // running the else list.
  void walkRange(const Value& dot, const BranchNode& r) {
    at(r);
    Mark outer(*this);
    Value val = evalPipeline(dot, *r.pipe);
    size_t mark = vars_.size();
    try {
      if (val->is_array() && !val->empty()) {
        for (size_t i = 0; i < val->size(); ++i) {
          oneIteration(r, mark, MakeValue(static_cast<int64_t>(i)), MemberValue(val, (*val)[i]));
        }
        return;
      }
      if (val->is_object() && !val->empty()) {
        std::vector<std::string> keys;
        for (auto it = val->begin(); it != val->end(); ++it) keys.push_back(it.key());
        // Visits keys in byte order, whatever order the JSON object keeps them in, so the output
        // is the same for equal data.
        std::sort(keys.begin(), keys.end());
        for (const std::string& k : keys) oneIteration(r, mark, MakeValue(k), MemberValue(val, (*val)[k]));
        return;
      }
      if (val->is_number_integer()) {
        // Checked before counting starts, so two variables over an integer fail even when the
        // count is 0.
        if (r.pipe->decl.size() > 1) {
          errorf("can't use " + FormatValue(*val) + " to iterate over more than one variable");
        }
        int64_t n = val->get<int64_t>();
        // Counts from 0 to n - 1 and passes the counter as the element, so a range over 3 sees 0,
        // 1 and 2.
        for (int64_t i = 0; i < n; ++i) oneIteration(r, mark, MakeValue(i), MakeValue(i));
        if (n > 0) return;
      } else if (!val->is_null() && !val->is_array() && !val->is_object()) {
        errorf("range can't iterate over " + FormatValue(*val));
      }
    } catch (const BreakSignal&) {
      return;
    }
    if (r.elseList) walk(dot, *r.elseList);
  }

  void printValue(const Node& n, const Value& v) {
    at(n);
    // A null result prints as "<no value>" only when it is the whole value; inside an array
    // FormatValue writes it as "<nil>", so [null] prints "[<nil>]".
    write(v->is_null() ? "<no value>" : FormatValue(*v));
  }

  Value evalPipeline(const Value& dot, const PipeNode& pipe) {
    at(pipe);
    // Starts as an empty Value, which means that nothing is piped in. That differs from a Value
    // holding JSON null, which does count as an argument for the next command.
    Value value;
    for (const auto& cmd : pipe.cmds) value = evalCommand(dot, *cmd, value);
    // Variables are set only after all commands have run, so the pipeline still sees an older
    // variable of the same name. Each declared variable gets the same value; for a range,
    // oneIteration then replaces it.
    for (const auto& v : pipe.decl) {
      if (pipe.isAssign) {
        setVar(v->ident[0], value);
      } else {
        vars_.emplace_back(v->ident[0], value);
      }
    }
    return value;
  }

  void notAFunction(const std::vector<NodePtr>& args, const Value& final) {
    // args[0] is the command itself, so real arguments begin at index 1. An empty args is allowed
    // only together with an empty final, as evalArg passes them, because otherwise args[0] would
    // be read.
    if (args.size() > 1 || final) errorf("can't give argument to non-function " + args[0]->String());
  }

  Value evalCommand(const Value& dot, const CommandNode& cmd, const Value& final) {
    const Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::Field:
        return evalFieldNode(dot, static_cast<const FieldNode&>(first), cmd.args, final);
      case NodeType::Chain:
        return evalChainNode(dot, static_cast<const ChainNode&>(first), cmd.args, final);
      case NodeType::Identifier:
        return evalFunction(dot, static_cast<const IdentifierNode&>(first), cmd.args, final);
      case NodeType::Pipe:
        notAFunction(cmd.args, final);
        return evalPipeline(dot, static_cast<const PipeNode&>(first));
      case NodeType::Variable:
        return evalVariableNode(dot, static_cast<const VariableNode&>(first), cmd.args, final);
      default:
        break;
    }
    at(first);
    notAFunction(cmd.args, final);
    // nil is refused only as a command by itself; as an argument it reaches constant() through
    // evalArg and becomes JSON null.
    if (first.type == NodeType::Nil) errorf("nil is not a command");
    return constant(dot, first);
  }

  Value constant(const Value& dot, const Node& n) {
    switch (n.type) {
      case NodeType::Bool:
        return MakeValue(static_cast<const BoolNode&>(n).value);
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        return MakeValue(nullptr);
      case NodeType::String:
        return MakeValue(static_cast<const StringNode&>(n).text);
      case NodeType::Number: {
        const auto& num = static_cast<const NumberNode&>(n);
        // asFloat wins over the integer form, and a number without an integer form falls through
        // to its float value.
        if (num.asFloat) return MakeValue(num.floatValue);
        if (num.isInt) return MakeValue(num.intValue);
        return MakeValue(num.floatValue);
      }
      default:
        at(n);
        errorf("can't handle " + n.String());
    }
  }

  Value evalFieldNode(const Value& dot, const FieldNode& field, const std::vector<NodePtr>& args, const Value& final) {
    at(field);
    return evalFieldChain(dot, field.ident, 0, args, final);
  }

  Value evalChainNode(const Value& dot, const ChainNode& chain, const std::vector<NodePtr>& args,
                      const Value& final) {
    at(chain);
    if (chain.node->type == NodeType::Nil) errorf("indirection through explicit nil in " + chain.String());
    Value receiver = evalArg(dot, *chain.node);
    // Evaluating the receiver moved node_ to an inner node; this sets it back so that field errors
    // point at the chain.
    at(chain);
    return evalFieldChain(receiver, chain.field, 0, args, final);
  }

  Value evalVariableNode(const Value& dot, const VariableNode& var, const std::vector<NodePtr>& args,
                         const Value& final) {
    at(var);
    Value value = varValue(var.ident[0]);
    if (var.ident.size() == 1) {
      notAFunction(args, final);
      return value;
    }
    // ident[0] is the variable's name, so the fields start at index 1.
    return evalFieldChain(value, var.ident, 1, args, final);
  }

  // Looks up each name in the result of the one before. Only the last name can be given arguments,
  // and the first one is flagged because a null receiver is worded differently there.
  Value evalFieldChain(Value receiver, const std::vector<std::string>& ident, size_t from,
                       const std::vector<NodePtr>& args, const Value& final) {
    for (size_t i = from; i < ident.size(); ++i) {
      bool last = i + 1 == ident.size();
      bool hasArgs = last && (args.size() > 1 || final);
      receiver = evalField(ident[i], i == from, hasArgs, receiver);
    }
    return receiver;
  }

  Value evalField(const std::string& name, bool first, bool hasArgs, const Value& receiver) {
    // A key that is present with a null value is no error by itself, but going further is. With
    // {"a": null}, .a yields null and .a.b fails with "nil pointer evaluating interface {}.b".
    if (receiver->is_null()) {
      if (first) errorf("nil data; no entry for key " + GoQuote(name));
      errorf("nil pointer evaluating interface {}." + name);
    }
    if (receiver->is_object()) {
      if (hasArgs) errorf(name + " is not a method but has arguments");
      auto it = receiver->find(name);
      if (it == receiver->end()) errorf("map has no entry for key " + GoQuote(name));
      return MemberValue(receiver, *it);
    }
    errorf("can't evaluate field " + name + " in type " + GoTypeName(*receiver));
  }

  Value evalFunction(const Value& dot, const IdentifierNode& id, const std::vector<NodePtr>& args,
                     const Value& final) {
    at(id);
    const Builtin* fn = FindBuiltin(id.ident);
    if (!fn) errorf(GoQuote(id.ident) + " is not a defined function");
    // Leaves out the function name in args[0] and counts the piped value as one more argument.
    // args must not be empty, or the unsigned subtraction would wrap.
    size_t given = args.size() - 1 + (final ? 1 : 0);
    if (fn->maxArgs < 0) {
      if (given < static_cast<size_t>(fn->minArgs)) {
        errorf(fmt::format("wrong number of args for {}: want at least {} got {}", id.ident, fn->minArgs, given));
      }
    } else if (given < static_cast<size_t>(fn->minArgs) || given > static_cast<size_t>(fn->maxArgs)) {
      errorf(fmt::format("wrong number of args for {}: want {} got {}", id.ident, fn->maxArgs, given));
    }
    if (fn->shortCircuit) {
      bool isOr = id.ident == "or";
      Value v;
      // Arguments are evaluated one at a time, and the first that decides the result is returned:
      // a true one for or, a false one for and. Those after it are not evaluated, so their errors
      // do not arise. The piped value comes last and is returned if none before it decided.
      for (size_t i = 1; i < args.size(); ++i) {
        v = evalArg(dot, *args[i]);
        if (Truth(*v) == isOr) return v;
      }
      return final ? final : v;
    }
    std::vector<Value> argv;
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(evalArg(dot, *args[i]));
    if (final) argv.push_back(final);
    // The arguments moved node_, so it is set back to the function for the errors below. The
    // argument count was checked above, and a stringFirst function must require at least one
    // argument for argv[0] to exist.
    at(id);
    if (fn->stringFirst && !argv[0]->is_string()) {
      errorf("wrong type for value; expected string; got " + GoTypeName(*argv[0]));
    }
    try {
      return fn->fn(argv);
    } catch (const FuncError& e) {
      at(id);
      errorf("error calling " + id.ident + ": " + e.message);
    } catch (const std::exception& e) {
      at(id);
      errorf("error calling " + id.ident + ": " + e.what());
    }
  }

  Value evalArg(const Value& dot, const Node& n) {
    at(n);
    static const std::vector<NodePtr> kNoArgs;
    switch (n.type) {
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(n);
        at(f);
        return evalFieldChain(dot, f.ident, 0, kNoArgs, nullptr);
      }
      case NodeType::Variable:
        return evalVariableNode(dot, static_cast<const VariableNode&>(n), kNoArgs, nullptr);
      case NodeType::Pipe:
        return evalPipeline(dot, static_cast<const PipeNode&>(n));
      case NodeType::Identifier: {
        // A function named as an argument is called without arguments.
        std::vector<NodePtr> self;
        const auto& id = static_cast<const IdentifierNode&>(n);
        self.push_back(std::make_unique<IdentifierNode>(id.pos, id.line, id.ident));
        return evalFunction(dot, id, self, nullptr);
      }
      case NodeType::Chain:
        return evalChainNode(dot, static_cast<const ChainNode&>(n), kNoArgs, nullptr);
      default:
        return constant(dot, n);
    }
  }

  Value varValue(const std::string& name) {
    // Searches from the newest entry, so an inner declaration hides an outer one of the same name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    errorf("undefined variable: " + name);
  }

  void setVar(const std::string& name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        // Changes the visible variable in place, wherever it was declared, so an assignment inside
        // a block is still seen after the block ends.
        it->second = v;
        return;
      }
    }
    errorf("undefined variable: " + name);
  }

  const Tree& tree_;
  std::ostream& w_;
  std::vector<std::pair<std::string, Value>> vars_;
  // The node that errors are reported at. It points into tree_, which must outlive the executor.
  const Node* node_ = nullptr;
};

}  // namespace
}  // namespace tmpl

Result<Template> Template::Parse(std::string name, std::string_view text) {
  // The parser asks the same function table that evalFunction uses at run time, so both agree on
  // which names are functions.
  auto tree = tmpl::Parse(std::move(name), text, [](std::string_view fn) { return tmpl::FindBuiltin(fn) != nullptr; });
  if (!tree) return tree.error();
  Template t;
  t.tree_ = std::move(*tree);
  return t;
}

Err Template::Execute(std::ostream& w, const Json& data) const {
  try {
    tmpl::Executor(*tree_, w).Run(tmpl::MakeValue(data));
  } catch (const tmpl::ExecError& e) {
    // Pushes out what was written before the error. The execution error is returned whether or not
    // this flush works.
    w.flush();
    return MakeError(e.message);
  } catch (const tmpl::WriteFailed&) {
    return TemplateWriteError{};
  }
  w.flush();
  // A buffering stream may fail only when flushed, so the state is checked again after the last
  // write.
  if (!w) return TemplateWriteError{};
  return {};
}

namespace {

// The copy's output, sent as 'o' frames when the buffer fills or on a flush.
class frameOutBuf : public std::streambuf {
 public:
  explicit frameOutBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type c) override {
    // Empties the buffer first, which leaves room for c. An eof argument only drains, and not_eof
    // then turns it into a success value.
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  void drain() {
    // An empty buffer sends no frame, so repeated flushes cost nothing.
    if (pptr() > pbase()) PutFrame(fd_, 'o', std::string_view(pbase(), static_cast<size_t>(pptr() - pbase())));
    setp(buf_, buf_ + sizeof buf_);
  }

  int fd_;
  char buf_[1 << 15];
};

}  // namespace

Err Template::ExecuteLimited(std::ostream& w, const Json& data, std::chrono::milliseconds timeLimit) const {
  FrameReader frames(w, nullptr, false);
  bool writeFailed = false;
  ForkedRunOptions run;
  // Runs in the forked copy, whose memory is separate, so results can return only as frames on
  // out. A template error goes as the text of an 'e' frame and the body still returns 0.
  run.body = [&](int out) {
    frameOutBuf buf(out);
    std::ostream os(&buf);
    Err e = Execute(os, data);
    // Must come before the 'e' frame, so that the output made before a failure is sent ahead of
    // its message.
    os.flush();
    if (e) PutFrame(out, 'e', e.Text());
    return 0;
  };
  run.onData = [&](std::string_view chunk) {
    Err e = frames.Feed(chunk);
    if (e) writeFailed = true;
    return e;
  };
  run.timeLimit = timeLimit;
  auto status = RunForked(run);
  // The most specific cause is tested first. A failed write made onData return an error to
  // RunForked, so it must be told apart before the run's own status is looked at.
  if (writeFailed) return TemplateWriteError{};
  if (!status) return status.error();
  if (frames.failure) return MakeError(*frames.failure);
  if (status->overTime) {
    // A limit of 2500 ms is shown as "2.5 s".
    return MakeError(fmt::format("template: the template ran longer than the {:g} s it may take (a loop without end?)",
                                 static_cast<double>(timeLimit.count()) / 1000));
  }
  if (!status->Success()) return MakeError("template: execution stopped: " + status->String());
  w.flush();
  if (!w) return TemplateWriteError{};
  return {};
}

}  // namespace tw::textout
