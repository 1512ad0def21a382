// Description and title flags.
#include "changesets/flags.h"

#include <istream>
#include <iterator>

#include "base/coded_error.h"
#include "base/files.h"
#include "cli/command.h"
#include "cli/text_args.h"

namespace tw::changesets {

std::unique_ptr<cli::Command> leaf(const char* use, const char* shortHelp, cli::Command::ArgsFunc rule) {
  auto c = std::make_unique<cli::Command>(use, shortHelp);
  c->Args = std::move(rule);
  // Ids, titles and messages go to the server as text; a description file is
  // read here and checked once read.
  cli::SendsText(c.get(), {"description-file"});
  return c;
}

std::string arg0(const std::vector<std::string>& args) { return args.empty() ? std::string() : args[0]; }

Result<std::string> changesetDescriptionFlag(std::istream* in, const std::string& description,
                                             const std::string& file) {
  // The test is on the text, not on whether the flag was typed, so an explicit empty --description
  // beside a file is accepted and the file is read.
  if (!description.empty() && !file.empty())
    return UserError("invalid_args", "pass --description or --description-file, not both");
  if (file.empty()) return description;
  if (file == "-") {
    if (!in) return UserError("invalid_args", "--description-file - needs standard input");
    // Reading through the buffer iterator skips no blanks, so leading spaces and the last newline
    // survive.
    std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    if (in->bad()) return UserError("description_unreadable", "cannot read the description: read error");
    if (Err e = cli::RequireUTF8("--description-file", text)) return e;
    return text;
  }
  Result<std::string> text = ReadFile(file);
  // Whatever stopped the read, the caller sees one code, with the cause kept in the message.
  if (!text) return UserError("description_unreadable", "cannot read the description: " + text.error().Text());
  if (Err e = cli::RequireUTF8("--description-file", *text)) return e;
  return std::move(text).value();
}

Result<std::string> reconcileTitleMessageFlags(const cli::Command& cmd, const std::string& firstName,
                                               const std::string& firstValue, const std::string& secondName,
                                               const std::string& secondValue) {
  bool first = cmd.Changed(firstName);
  bool second = cmd.Changed(secondName);
  // An empty value given on the command line still counts as given: -m "" with --title b is
  // refused, while -m same with --title same passes.
  if (first && second && firstValue != secondValue)
    return UserError("invalid_args", "pass --" + firstName + " or --" + secondName + ", not both with different values");
  if (second && !first) return secondValue;
  // With neither flag given this is the first flag's default; the second's default is dropped.
  return firstValue;
}

}  // namespace tw::changesets
