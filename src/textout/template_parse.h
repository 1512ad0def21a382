// Parse tree of the template language and the parser that builds it.
#ifndef TW_TEXTOUT_TEMPLATE_PARSE_H_
#define TW_TEXTOUT_TEMPLATE_PARSE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::textout::tmpl {

enum class NodeType {
  Text, Action, List, If, Range, With, Break, Continue, Pipe, Command,
  Field, Variable, Chain, Identifier, Dot, Nil, Bool, Number, String, End, Else,
};

struct Node {
  NodeType type;
  size_t pos;  // byte offset in the template text
  int line;
  Node(NodeType t, size_t p, int l) : type(t), pos(p), line(l) {}
  virtual ~Node() = default;
  // The node written back as template text, for error messages.
  virtual std::string String() const = 0;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  std::vector<NodePtr> nodes;
  ListNode(size_t p, int l) : Node(NodeType::List, p, l) {}
  std::string String() const override;
};

struct TextNode : Node {
  std::string text;
  TextNode(size_t p, int l, std::string t) : Node(NodeType::Text, p, l), text(std::move(t)) {}
  std::string String() const override;
};

struct CommandNode;

struct VariableNode : Node {
  std::vector<std::string> ident;  // "$x", then field names
  VariableNode(size_t p, int l, std::vector<std::string> i) : Node(NodeType::Variable, p, l), ident(std::move(i)) {}
  std::string String() const override;
};

struct PipeNode : Node {
  bool isAssign = false;  // "=" rather than ":="
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode(size_t p, int l) : Node(NodeType::Pipe, p, l) {}
  std::string String() const override;
};

struct CommandNode : Node {
  std::vector<NodePtr> args;  // the operands; the first may name a function
  CommandNode(size_t p, int l) : Node(NodeType::Command, p, l) {}
  std::string String() const override;
};

struct ActionNode : Node {
  std::unique_ptr<PipeNode> pipe;
  ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p, l), pipe(std::move(pp)) {}
  std::string String() const override;
};

// if, range and with.
struct BranchNode : Node {
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
  BranchNode(NodeType t, size_t p, int l) : Node(t, p, l) {}
  std::string String() const override;
};

struct FieldNode : Node {
  std::vector<std::string> ident;  // field names without dots
  FieldNode(size_t p, int l, std::vector<std::string> i) : Node(NodeType::Field, p, l), ident(std::move(i)) {}
  std::string String() const override;
};

// (pipeline).a.b
struct ChainNode : Node {
  NodePtr node;
  std::vector<std::string> field;
  ChainNode(size_t p, int l, NodePtr n) : Node(NodeType::Chain, p, l), node(std::move(n)) {}
  std::string String() const override;
};

struct IdentifierNode : Node {
  std::string ident;
  IdentifierNode(size_t p, int l, std::string i) : Node(NodeType::Identifier, p, l), ident(std::move(i)) {}
  std::string String() const override { return ident; }
};

struct NumberNode : Node {
  bool isInt = false;    // the value fits an int64
  bool isFloat = false;  // the value is a float
  bool asFloat = false;  // an untyped use takes the float (the text has . e E p P)
  int64_t intValue = 0;
  double floatValue = 0;
  std::string text;
  NumberNode(size_t p, int l, std::string t) : Node(NodeType::Number, p, l), text(std::move(t)) {}
  std::string String() const override { return text; }
};

struct StringNode : Node {
  std::string quoted;
  std::string text;
  StringNode(size_t p, int l, std::string q, std::string t)
      : Node(NodeType::String, p, l), quoted(std::move(q)), text(std::move(t)) {}
  std::string String() const override { return quoted; }
};

struct BoolNode : Node {
  bool value;
  BoolNode(size_t p, int l, bool v) : Node(NodeType::Bool, p, l), value(v) {}
  std::string String() const override { return value ? "true" : "false"; }
};

// ., nil, {{break}}, {{continue}}, and the {{end}} and {{else}} markers that
// only live during parsing.
struct SimpleNode : Node {
  SimpleNode(NodeType t, size_t p, int l) : Node(t, p, l) {}
  std::string String() const override;
};

struct Tree {
  std::string name;
  std::string text;
  std::unique_ptr<ListNode> root;
};

// Parses the text; errors read "template: <name>:<line>: <what>". A function
// name is accepted when `isFunction` says it exists.
Result<std::shared_ptr<const Tree>> Parse(std::string name, std::string_view text,
                                          const std::function<bool(std::string_view)>& isFunction);

}  // namespace tw::textout::tmpl

#endif  // TW_TEXTOUT_TEMPLATE_PARSE_H_
