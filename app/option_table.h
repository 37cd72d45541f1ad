#pragma once
// The options of the command line, each defined once: its name, its value,
// its help, its long description, what the bash completion offers for it
// and what it sets. The arguments are read by this table, and --help, the
// manual page's OPTIONS section, the bash completion and README's table of
// options are made from it (option_docs writes the last three, and a test
// holds the files in the tree to it).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"

// What the options read so far ask for: the command line's value, and what
// the checks of their combinations need.
struct Reading {
  explicit Reading(CommandLine& line) : Line(line) {}
  CommandLine& Line;
  bool Help = false;
  bool Version = false;
  bool Force = false;
  bool NoBackup = false;
  bool BackupDir = false;
  bool ListFromInput = false;
  bool PathsOnly = false;  // after "--"
  std::vector<GivenPath> Given;
  std::vector<RunMode> Modes;
  // The argument being read, as given.
  std::string Argument;

  // Names the argument being read as bad, for why.
  void BadValue(std::string_view why);
};

// What the bash completion offers for an option's value.
enum class Completion {
  None,    // nothing: the value is the user's
  File,    // file names
  Folder,  // folder names
  Words,   // the words Words gives
};

struct OptionSpec {
  std::string_view Name;  // as written, without "=" and value
  // What the value is called ("LIST" in "--ext=LIST"); empty for an option
  // that takes none.
  std::string_view Value;
  // The line or lines of --help, split by "\n".
  std::string_view Help;
  // What it does, at length, for the manual page and README's table: text
  // in which `code` is code, [text](target) a link, and [[...]] what only
  // README says. "{formats}" stands for the formats of the check.
  std::string_view About;
  Completion Completes = Completion::None;
  // The values the completion offers, with Completion::Words.
  std::vector<std::string_view> (*Words)() = nullptr;
  // Takes the option, with its value after "=".
  void (*Take)(Reading& reading, std::string_view value) = nullptr;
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

// The option's long description with "{formats}" filled in, still in the
// markup of OptionSpec::About.
std::string About(const OptionSpec& option);
