// Parser of the template language, following Go's text/template/parse.
#include "textout/template_parse.h"

#include <cmath>

#include <fmt/format.h>

#include "base/err.h"
#include "base/text.h"
#include "textout/template_lex.h"
#include "textout/template_literal.h"

namespace tw::textout::tmpl {

namespace {

// Turns template text into a tree of nodes by recursive descent over the item list that Lex()
// returns. Parse() at the end builds a Parser, whose loop calls textOrAction(); blocks go on
// through action() and control(), and what stands inside the braces through pipeline(), command(),
// operand() and term(). These methods share one cursor, i_, and one list of declared variable
// names. A failure at any depth throws ParseError, which Parse() catches and turns into an error
// result. The String() methods write nodes back as template text.
struct ParseError {
  std::string message;
};

bool containsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Parenthesized pipelines and if/range/with blocks nest by recursion, here
// and when the tree runs: deeper nesting is refused instead of running out
// of stack.
constexpr int kMaxNestingDepth = 1000;

// Good for one parse: an error leaves the cursor, counters and variable list as they were at the
// throw. Item references stay valid while reading on, because items_ never changes after
// construction.
class Parser {
 public:
  Parser(std::string name, std::string_view text, const std::function<bool(std::string_view)>& isFunction)
      : name_(std::move(name)), items_(Lex(text)), isFunction_(isFunction) {}

  std::unique_ptr<ListNode> Parse() {
    auto root = std::make_unique<ListNode>(peek().pos, peek().line);
    while (peek().type != ItemType::EOF_) {
      NodePtr n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    return root;
  }

 private:
  [[noreturn]] void errorf(const std::string& what) {
    throw ParseError{fmt::format("template: {}:{}: {}", name_, line_, what)};
  }

  [[noreturn]] void unexpected(const Item& item, const std::string& context) {
    if (item.type == ItemType::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != item.line) {
        extra = fmt::format(" in action started at {}:{}", name_, actionLine_);
        if (item.val.size() >= 7 && item.val.compare(item.val.size() - 7, 7, " action") == 0) {
          extra = extra.substr(std::string_view(" in action").size());
        }
      }
      errorf(item.String() + extra);
    }
    errorf("unexpected " + item.String() + " in " + context);
  }

  // Errors report the line of the furthest item read so far, as Go does.
  const Item& at(size_t k) {
    // Past the end the last item is returned again, so lookahead needs no bounds check.
    k = std::min(k, items_.size() - 1);
    // With >= item 0 also sets line_, as seen_ starts at 0.
    if (k >= seen_) {
      seen_ = k;
      line_ = items_[k].line;
    }
    return items_[k];
  }
  const Item& next() {
    const Item& it = at(i_);
    if (i_ < items_.size()) ++i_;
    return it;
  }
  // Undoes one next(). After nextNonSpace() it returns to the item just read, not to the spaces
  // before it.
  void backup() { --i_; }
  const Item& peek() { return at(i_); }
  const Item& nextNonSpace() {
    while (true) {
      const Item& it = next();
      if (it.type != ItemType::Space) return it;
    }
  }
  // Moves the cursor past the spaces for good; use peek() where a space matters, as operand()
  // does.
  const Item& peekNonSpace() {
    const Item& it = nextNonSpace();
    backup();
    return it;
  }
  const Item& expect(ItemType t, const std::string& context) {
    const Item& it = nextNonSpace();
    if (it.type != t) unexpected(it, context);
    return it;
  }

  NodePtr textOrAction() {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::Text:
        return std::make_unique<TextNode>(it.pos, it.line, it.val);
      case ItemType::LeftDelim: {
        actionLine_ = it.line;
        NodePtr n = action();
        actionLine_ = 0;
        return n;
      }
      default:
        unexpected(it, "input");
    }
  }

  NodePtr action() {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::Block:
      case ItemType::Define:
      case ItemType::Template:
        errorf("{{" + it.val + "}} is not supported");
      case ItemType::Break:
      case ItemType::Continue:
        return breakOrContinue(it);
      case ItemType::Else:
        return elseControl();
      case ItemType::End:
        return std::make_unique<SimpleNode>(NodeType::End, expect(ItemType::RightDelim, "end").pos, it.line);
      case ItemType::If:
        return control(NodeType::If, "if");
      case ItemType::Range:
        return control(NodeType::Range, "range");
      case ItemType::With:
        return control(NodeType::With, "with");
      default:
        break;
    }
    backup();
    const Item& start = peek();
    size_t pos = start.pos;
    int line = start.line;
    return std::make_unique<ActionNode>(pos, line, pipeline("command", ItemType::RightDelim));
  }

  NodePtr breakOrContinue(const Item& kw) {
    bool isBreak = kw.type == ItemType::Break;
    size_t pos = kw.pos;
    int line = kw.line;
    const Item& it = nextNonSpace();
    if (it.type != ItemType::RightDelim) unexpected(it, isBreak ? "{{break}}" : "{{continue}}");
    // rangeDepth_ also counts ranges further out, so a {{break}} in an {{if}} within a range
    // passes.
    if (rangeDepth_ == 0) errorf(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
    return std::make_unique<SimpleNode>(isBreak ? NodeType::Break : NodeType::Continue, pos, line);
  }

  // Leaves an if or with keyword unread, because control() peeks at it to tell {{else if b}} from
  // {{else}}. After a plain {{else}} the closing delimiter is consumed.
  NodePtr elseControl() {
    const Item& p = peekNonSpace();
    // "else if" and "else with" continue as a nested if/with.
    if (p.type == ItemType::If || p.type == ItemType::With) {
      return std::make_unique<SimpleNode>(NodeType::Else, p.pos, p.line);
    }
    const Item& it = expect(ItemType::RightDelim, "else");
    return std::make_unique<SimpleNode>(NodeType::Else, it.pos, it.line);
  }

  // Collects nodes up to the first {{end}} or {{else}} of this level and hands that marker back
  // separately, for the caller to judge. Markers of inner blocks do not show up here, as the inner
  // control() consumes them.
  std::pair<std::unique_ptr<ListNode>, NodePtr> itemList() {
    auto list = std::make_unique<ListNode>(peekNonSpace().pos, peekNonSpace().line);
    while (peekNonSpace().type != ItemType::EOF_) {
      NodePtr n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  // Counts one level of nesting while it lives.
  class Nesting {
   public:
    // Level 1000 passes, level 1001 throws. Blocks and parentheses share the counter, and each
    // {{else if}} adds a level, since control() calls itself while its own Nesting is alive.
    explicit Nesting(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNestingDepth) p_.errorf("max expression depth exceeded");
    }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  // Called with the keyword consumed; reads on through the matching {{end}}. Names declared in the
  // pipeline or the bodies go out of scope when vars_ is cut back to mark.
  NodePtr control(NodeType type, const std::string& context) {
    Nesting nesting(*this);
    size_t mark = vars_.size();
    auto pipe = pipeline(context, ItemType::RightDelim);
    auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    // Raised after the pipeline and lowered before the else part, so {{break}} in a range's
    // {{else}} needs another range around it.
    if (type == NodeType::Range) ++rangeDepth_;
    auto [list, next] = itemList();
    if (type == NodeType::Range) --rangeDepth_;
    node->list = std::move(list);
    if (next->type == NodeType::Else) {
      // Only the same keyword joins up. For {{if a}}{{else with b}} the with stays unread,
      // itemList() below meets it where text or an action must start, and the parse fails.
      NodeType nested = peek().type == ItemType::If ? NodeType::If : peek().type == ItemType::With ? NodeType::With
                                                                                                   : NodeType::Else;
      if ((type == NodeType::If && nested == NodeType::If) || (type == NodeType::With && nested == NodeType::With)) {
        // {{else if b}}…{{end}} reads as {{else}}{{if b}}…{{end}}{{end}}.
        next_();
        node->elseList = std::make_unique<ListNode>(next->pos, next->line);
        node->elseList->nodes.push_back(control(nested, context));
      } else {
        auto [elseList, end] = itemList();
        if (end->type != NodeType::End) errorf("expected end; found " + end->String());
        node->elseList = std::move(elseList);
      }
    }
    node->pipe = std::move(pipe);
    vars_.resize(mark);
    return node;
  }
  void next_() { next(); }

  std::unique_ptr<PipeNode> pipeline(const std::string& context, ItemType end) {
    const Item& start = peekNonSpace();
    auto pipe = std::make_unique<PipeNode>(start.pos, start.line);
  decls:
    if (const Item& v = peekNonSpace(); v.type == ItemType::Variable) {
      nextNonSpace();
      // "$x foo" uses $x as an argument; "$x :=" declares it.
      size_t afterVar = i_;
      const Item& nx = peekNonSpace();
      if (nx.type == ItemType::Assign || nx.type == ItemType::Declare) {
        pipe->isAssign = nx.type == ItemType::Assign;
        nextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.line, std::vector<std::string>{v.val}));
        // Known from here on, even to this pipeline's own commands, until the enclosing control()
        // drops it; outside blocks it lasts to the end of the template.
        vars_.push_back(v.val);
      } else if (nx.type == ItemType::Char && nx.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.line, std::vector<std::string>{v.val}));
        vars_.push_back(v.val);
        // Only range takes two: in "range $i, $e := .x" the comma finds one declaration and goes
        // back for $e, while a comma after $e finds two and is refused.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType t = peekNonSpace().type;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) goto decls;
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in " + context);
      } else {
        // peekNonSpace() may have skipped a space, so in "$x foo" one backup() would stop at that
        // space; afterVar - 1 is $x itself.
        i_ = afterVar - 1;  // put the variable back
      }
    }
    while (true) {
      const Item& it = nextNonSpace();
      if (it.type == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (it.type) {
        case ItemType::Bool: case ItemType::CharConstant: case ItemType::Dot: case ItemType::Field:
        case ItemType::Identifier: case ItemType::Number: case ItemType::Nil: case ItemType::RawString:
        case ItemType::String: case ItemType::Variable: case ItemType::LeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          // Also catches the wrong closer: command() stops at both }} and ), and the one that is
          // not `end` arrives here.
          unexpected(it, context);
      }
    }
  }

  // Constants may only stand in the first stage: ".x | 3" fails naming stage 2. args[0] exists
  // because command() refuses an empty command.
  void checkPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
          errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
  }

  // Reads operands separated by spaces. A space before }} leads to one more round, where operand()
  // returns null and the }} is put back for pipeline(). A | is consumed, so pipeline() goes on
  // with the next command.
  std::unique_ptr<CommandNode> command() {
    const Item& start = peekNonSpace();
    auto cmd = std::make_unique<CommandNode>(start.pos, start.line);
    while (true) {
      peekNonSpace();
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      const Item& it = next();
      if (it.type == ItemType::Space) continue;
      if (it.type == ItemType::RightDelim || it.type == ItemType::RightParen) {
        backup();
      } else if (it.type != ItemType::Pipe) {
        unexpected(it, "operand");
      }
      break;
    }
    if (cmd->args.empty()) errorf("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    // peek() keeps spaces visible: .a.b is one operand, .a .b are two.
    if (peek().type == ItemType::Field) {
      auto chain = std::make_unique<ChainNode>(peek().pos, peek().line, nullptr);
      std::vector<std::string> fields;
      while (peek().type == ItemType::Field) fields.push_back(next().val.substr(1));
      switch (node->type) {
        // Field and variable nodes hold a list of names already, so .a.b becomes one FieldNode
        // with a and b, and the chain made above is dropped.
        case NodeType::Field: {
          auto* f = static_cast<FieldNode*>(node.get());
          f->ident.insert(f->ident.end(), fields.begin(), fields.end());
          return node;
        }
        case NodeType::Variable: {
          auto* v = static_cast<VariableNode*>(node.get());
          v->ident.insert(v->ident.end(), fields.begin(), fields.end());
          return node;
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          errorf("unexpected . after term " + GoQuote(node->String()));
        // What is left is a parenthesized pipeline or a function name, which has no name list to
        // extend.
        default:
          chain->node = std::move(node);
          chain->field = std::move(fields);
          return chain;
      }
    }
    return node;
  }

  // Returns null, with the item put back, when the item cannot start an operand; command() then
  // judges it.
  NodePtr term() {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case ItemType::Identifier:
        if (!isFunction_(it.val)) errorf("function " + GoQuote(it.val) + " not defined");
        return std::make_unique<IdentifierNode>(it.pos, it.line, it.val);
      case ItemType::Dot:
        return std::make_unique<SimpleNode>(NodeType::Dot, it.pos, it.line);
      case ItemType::Nil:
        return std::make_unique<SimpleNode>(NodeType::Nil, it.pos, it.line);
      case ItemType::Variable:
        return useVar(it);
      case ItemType::Field:
        return std::make_unique<FieldNode>(it.pos, it.line, std::vector<std::string>{it.val.substr(1)});
      case ItemType::Bool:
        return std::make_unique<BoolNode>(it.pos, it.line, it.val == "true");
      case ItemType::CharConstant:
      case ItemType::Number:
        return number(it);
      case ItemType::LeftParen: {
        Nesting nesting(*this);
        return pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String:
      case ItemType::RawString: {
        std::string text;
        if (!Unquote(it.val, text)) errorf("invalid syntax");
        return std::make_unique<StringNode>(it.pos, it.line, it.val, std::move(text));
      }
      default:
        backup();
        return nullptr;
    }
  }

  // vars_ starts with "$", so $ is known everywhere. operand() adds field names to the node
  // afterwards.
  NodePtr useVar(const Item& it) {
    for (const std::string& v : vars_) {
      if (v == it.val) return std::make_unique<VariableNode>(it.pos, it.line, std::vector<std::string>{it.val});
    }
    errorf("undefined variable " + GoQuote(it.val));
  }

  NodePtr number(const Item& it) {
    auto n = std::make_unique<NumberNode>(it.pos, it.line, it.val);
    if (it.type == ItemType::CharConstant) {
      std::string_view s = std::string_view(it.val).substr(1);
      std::string ignored;
      char32_t r = 0;
      // UnquoteChar() takes one character off the front of s, so only the closing quote may
      // remain: 'ab' leaves b' and is refused.
      if (!UnquoteChar(s, '\'', ignored, &r) || s != "'") errorf("malformed character constant: " + it.val);
      n->isInt = n->isFloat = true;
      n->intValue = r;
      n->floatValue = r;
      // Returns before asFloat is worked out, so the letter in 'e' does not make it a float.
      return n;
    }
    const std::string& text = it.val;
    // Tried first, so integers keep their exact value. What only ParseFloat() accepts, without any
    // float mark, is an integer too big for int64, such as 9223372036854775808.
    if (ParseInt(text, n->intValue)) {
      n->isInt = n->isFloat = true;
      n->floatValue = static_cast<double>(n->intValue);
    } else if (double f; ParseFloat(text, f)) {
      if (!containsAny(text, ".eEpP")) errorf("integer overflow: " + text);
      n->isFloat = true;
      n->floatValue = f;
      // Whole floats count as integers too: 1e3 gets intValue 1000. The limit sits just under the
      // int64 maximum, about 9.22e18, because casting a double beyond the range is undefined.
      if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < 9.2e18) {
        n->isInt = true;
        n->intValue = static_cast<int64_t>(f);
      }
    } else {
      errorf("illegal number syntax: " + GoQuote(text));
    }
    // In hexadecimal e is a digit, so 0x1E is the integer 30 and asFloat stays false. A p marks a
    // hexadecimal float, so 0x1p4 sets it.
    bool hexInt = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
    hexInt = hexInt && !containsAny(text, "pP");
    n->asFloat = n->isFloat && !hexInt && containsAny(text, ".eEpP");
    return n;
  }

  std::string name_;
  std::vector<Item> items_;
  const std::function<bool(std::string_view)>& isFunction_;
  size_t i_ = 0;
  // The highest index handed out so far, which backup() does not lower; i_ is the cursor.
  size_t seen_ = 0;
  int line_ = 1;
  int actionLine_ = 0;
  int rangeDepth_ = 0;
  int depth_ = 0;
  std::vector<std::string> vars_{"$"};
};

std::string joinCommands(const PipeNode& p) {
  std::string out;
  for (size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    out += p.cmds[i]->String();
  }
  return out;
}

}  // namespace

std::string ListNode::String() const {
  std::string out;
  for (const auto& n : nodes) out += n->String();
  return out;
}

std::string TextNode::String() const { return text; }

std::string VariableNode::String() const {
  std::string out;
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += ".";
    out += ident[i];
  }
  return out;
}

// Writes no parentheses or braces; the node that holds the pipe adds what its place needs.
std::string PipeNode::String() const {
  std::string out;
  for (size_t i = 0; i < decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += decl[i]->String();
  }
  if (!decl.empty()) out += isAssign ? " = " : " := ";
  return out + joinCommands(*this);
}

std::string CommandNode::String() const {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    if (args[i]->type == NodeType::Pipe) {
      out += "(" + args[i]->String() + ")";
    } else {
      out += args[i]->String();
    }
  }
  return out;
}

std::string ActionNode::String() const { return "{{" + pipe->String() + "}}"; }

// An {{else if b}} comes back in its stored form, as an if nested in the else part with an {{end}}
// of its own.
std::string BranchNode::String() const {
  std::string name = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  std::string out = "{{" + name + " " + pipe->String() + "}}" + list->String();
  if (elseList) out += "{{else}}" + elseList->String();
  return out + "{{end}}";
}

std::string FieldNode::String() const {
  std::string out;
  for (const std::string& f : ident) out += "." + f;
  return out;
}

std::string ChainNode::String() const {
  std::string out = node->type == NodeType::Pipe ? "(" + node->String() + ")" : node->String();
  for (const std::string& f : field) out += "." + f;
  return out;
}

std::string SimpleNode::String() const {
  switch (type) {
    case NodeType::Dot: return ".";
    case NodeType::Nil: return "nil";
    case NodeType::Break: return "{{break}}";
    case NodeType::Continue: return "{{continue}}";
    case NodeType::End: return "{{end}}";
    case NodeType::Else: return "{{else}}";
    default: return "";
  }
}

Result<std::shared_ptr<const Tree>> Parse(std::string name, std::string_view text,
                                          const std::function<bool(std::string_view)>& isFunction) {
  auto tree = std::make_shared<Tree>();
  // Copied before the Parser takes `name` by move.
  tree->name = name;
  tree->text = std::string(text);
  try {
    tree->root = Parser(std::move(name), tree->text, isFunction).Parse();
  } catch (const ParseError& e) {
    // Only ParseError becomes a result; other exceptions pass through. Nodes built so far are
    // freed as the stack unwinds.
    return MakeError(e.message);
  }
  return std::shared_ptr<const Tree>(std::move(tree));
}

}  // namespace tw::textout::tmpl
