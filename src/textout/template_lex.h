// Lexer of the template language: text, {{ actions }}, trim markers and
// comments, turned into a list of items ending in EOF or an error item.
#ifndef TW_TEXTOUT_TEMPLATE_LEX_H_
#define TW_TEXTOUT_TEMPLATE_LEX_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::textout::tmpl {

enum class ItemType {
  Error,         // the value is the message
  Bool,          // true, false
  Char,          // a printable ASCII character such as ','
  CharConstant,  // 'a'
  Assign,        // =
  Declare,       // :=
  EOF_,
  Field,         // .name
  Identifier,    // a function name
  LeftDelim,     // {{
  LeftParen,
  Number,
  Pipe,          // |
  RawString,     // `text`
  RightDelim,    // }}
  RightParen,
  Space,         // a run of spaces
  String,        // "text" with its quotes
  Text,          // plain text outside actions
  Variable,      // $name or $
  // Keywords come after this marker.
  Keyword,
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type = ItemType::EOF_;
  size_t pos = 0;  // byte offset in the input
  std::string val;
  int line = 1;  // line of the item's start

  // As an error message shows it: EOF, <keyword>, or the quoted text.
  std::string String() const;
};

// Lexes the whole text. The last item is EOF or an error.
std::vector<Item> Lex(std::string_view input);

}  // namespace tw::textout::tmpl

#endif  // TW_TEXTOUT_TEMPLATE_LEX_H_
