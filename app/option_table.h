#pragma once
// The one list of the command line's options: the arguments are read by it,
// and --help is made from it. The manual page, the bash completion and
// README's table are held to it by a test.

#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class OptionId {
  IgnoreEcho,
  Exact,
  Check,
  Format,
  Diff,
  KeepEncoding,
  Ext,
  Exclude,
  EndOfOptions,
  FilesFrom,
  StandardInput,
  StdinName,
  NoBackup,
  BackupDir,
  Restore,
  Force,
  Jobs,
  Help,
  Version,
};

struct OptionSpec {
  OptionId Id;
  std::string_view Name;  // as written, without "=" and value
  // What the value is called in the help ("LIST" in "--ext=LIST"); empty
  // for an option that takes none.
  std::string_view Value;
  // The help text, lines split by "\n".
  std::string_view Help;
  // What the bash completion offers for the value: "file", "dir", a list of
  // words split by spaces, or nothing.
  std::string_view Completion;
};

// In the order of the help text. "-" is a path, not an option, but listed
// with them: it reads standard input.
std::span<const OptionSpec> OptionTable();

// The option an argument is, and after "=" its value; null when it is none
// (and for "-", which is a path). Compared as the platform compares options.
const OptionSpec* FindOption(std::string_view argument, std::string_view& value);

// The option's lines of the help text: its name (and value), then the help,
// each continued line indented under the first.
std::vector<std::string> HelpLines(const OptionSpec& option);
