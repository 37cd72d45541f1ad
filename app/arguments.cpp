// The command line: options, the paths of the run, and what makes an
// argument bad.

#include <algorithm>
#include <charconv>
#include <thread>

#include "app/option_table.h"
#include "app/run.h"
#include "sinks/sinks.h"
#include "platform/platform.h"

std::string TargetPath;
bool BadArgument = false;
int32_t ModifiedCount = 0;
bool ConvertEcho = true;

namespace {

constexpr unsigned kMaxJobs = 256;
constexpr unsigned kMaxDefaultJobs = 16;

void Bad(CommandLine& line, std::string why) {
  line.BadArgumentTexts.push_back(std::move(why));
  BadArgument = true;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Why an argument that is neither an option nor an existing path is bad.
std::string Unknown(const std::string& argument) {
  const std::string start = "Bad argument \"" + argument + "\": ";
  if (argument.size() < 2 || argument[0] != '-') return start + "no such file or folder";
  const size_t equals = argument.find('=');
  for (const OptionSpec& option : OptionTable()) {
    if (option.Id == OptionId::StandardInput) continue;
    const std::string name(option.Name);
    const std::string written = option.Value.empty() ? name : name + "=" + std::string(option.Value);
    if (name == argument && !option.Value.empty()) return start + name + " needs a value, as " + written;
    if (name == std::string_view(argument).substr(0, equals))
      return start + (option.Value.empty() ? name + " takes no value" : "no such option");
    if (SameIgnoringCase(std::string_view(argument).substr(0, equals), name) ||
        (!option.Value.empty() && SameIgnoringCase(argument, name)))
      return start + "no such option; options are case-sensitive: " + written;
  }
  return start + "no such option, nor an existing file or folder";
}

void BadValue(CommandLine& line, const std::string& argument, std::string_view why = "not a value it takes") {
  Bad(line, "Bad argument \"" + argument + "\": " + std::string(why));
}

// Why ExcludeList refused a pattern, in the words of its rules.
std::string_view ExcludeCause(std::string_view pattern) {
  if (pattern.empty()) return "an empty pattern";
  if (pattern.front() == '!') return "patterns cannot negate; write \\! for a name that starts with !";
  for (size_t at = 0; at <= pattern.size();) {
    size_t end = pattern.find('/', at);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view part = pattern.substr(at, end - at);
    if (part == "." || part == "..")
      return "a pattern matches paths below the folder given, as in .gitignore: no \".\" or \"..\" parts "
             "(for ./local write /local)";
    at = end + 1;
  }
  return "not a pattern as in .gitignore (no empty part, every [ closed, no / in a class)";
}

// "php,INC" gives ".php", ".inc". False for an empty list or item, or an
// item that could not be an extension.
bool ReadExtensions(std::string_view list, std::vector<std::string>& extensions) {
  extensions.clear();
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item.empty()) return false;
    std::string extension = ".";
    for (char c : item) {
      if (static_cast<unsigned char>(c) <= ' ' || std::string_view("./\\:*?\"<>|").find(c) != std::string_view::npos)
        return false;
      extension += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    extensions.push_back(std::move(extension));
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool ReadFormat(std::string_view name, std::string& format) {
  const std::vector<std::string_view> formats = ReportFormats();
  if (std::find(formats.begin(), formats.end(), name) == formats.end()) return false;
  format = name;
  return true;
}

// "the formats are text, json, checkstyle and github"
std::string FormatsText() {
  const std::vector<std::string_view> formats = ReportFormats();
  std::string text = "the formats are ";
  for (size_t i = 0; i < formats.size(); ++i)
    text.append(i == 0 ? "" : i + 1 == formats.size() ? " and " : ", ").append(formats[i]);
  return text;
}

bool ReadJobs(std::string_view text, unsigned& jobs) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxJobs) return false;
  jobs = value;
  return true;
}

// The paths of a list: separated by NUL bytes if it holds one, else by
// line ends; empty ones are passed over.
void ReadList(const std::string& listPath, std::vector<GivenPath>& paths) {
  platform::Buffer buffer;
  const std::string text = platform::ListText(listPath == "-" ? platform::ReadStandardInput(buffer)
                                                               : platform::SourceFile(listPath).Read(buffer));
  const char separator = text.find('\0') != std::string::npos ? '\0' : '\n';
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(at, end - at);
    if (separator == '\n' && path.ends_with('\r')) path.pop_back();
    if (!path.empty()) paths.push_back(GivenPath{std::move(path), true});
    at = end + 1;
  }
}

// Whether path lies in the folder tree, or is it.
bool IsInside(const std::string& path, const std::string& tree) {
  const std::string resolvedTree = platform::ResolvedPath(tree);
  const std::string resolved = platform::ResolvedPath(path);
  if (resolved == resolvedTree) return true;
  std::string prefix = resolvedTree;
  if (prefix.empty() || prefix.back() != platform::kSeparator) prefix += platform::kSeparator;
  return resolved.starts_with(prefix);
}

// The options that do not go together, and the paths that do not go with
// the mode.
void CheckCombinations(CommandLine& line, bool force, bool noBackup, bool backupDir, bool listFromInput) {
  const RunMode mode = line.Settings.Mode;
  const size_t fromInput = std::count_if(line.Paths.begin(), line.Paths.end(), [](const GivenPath& p) { return p.Path == "-"; });
  if (fromInput > 1 || (fromInput > 0 && listFromInput))
    Bad(line, "Bad argument \"-\": standard input can be read once");
  else if (fromInput > 0 && mode == RunMode::Rewrite && line.Paths.size() > 1)
    Bad(line, "Bad argument \"-\": a script from standard input is converted alone");
  else if (fromInput > 0 && mode == RunMode::Restore)
    Bad(line, "Bad argument \"-\": nothing to restore from standard input");
  if (line.Settings.Format != ReportFormats().front() && mode != RunMode::Check)
    Bad(line, "Bad argument \"--format\": only a check has a format; it needs --check");
  if (force && mode != RunMode::Restore) Bad(line, "Bad argument \"--force\": only a restore is forced; it needs --restore");
  if (noBackup && backupDir) Bad(line, "Bad argument \"--no-backup\": it does not go with --backup-dir");
  if (noBackup && mode == RunMode::Restore) Bad(line, "Bad argument \"--no-backup\": a restore needs the backups");
  if (backupDir) {
    for (const GivenPath& path : line.Paths)
      if (path.Path != "-" && platform::IsDirectory(path.Path) && IsInside(line.Settings.BackupDir, path.Path))
        Bad(line, "Bad argument \"--backup-dir=" + line.Settings.BackupDir + "\": it lies in \"" + path.Path +
            "\", which is converted");
  }
}

// What the options read so far ask for, beyond the command line's value.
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

  // Takes one option of the table, with its value after "=".
  void Take(const OptionSpec& option, const std::string& argument, std::string_view value) {
    switch (option.Id) {
      case OptionId::IgnoreEcho:
        Line.Settings.ConvertEcho = false;
        break;
      case OptionId::Exact:
        Line.Settings.Rules = TagRules::Php;
        break;
      case OptionId::KeepEncoding:
        Line.Settings.Encoding = TextEncoding::AsItIs;
        break;
      case OptionId::Check:
        Modes.push_back(RunMode::Check);
        break;
      case OptionId::Diff:
        Modes.push_back(RunMode::Diff);
        break;
      case OptionId::Restore:
        Modes.push_back(RunMode::Restore);
        break;
      case OptionId::Force:
        Force = true;
        Line.Settings.Restore = RestoreRule::Force;
        break;
      case OptionId::NoBackup:
        NoBackup = true;
        Line.Settings.Backup = BackupPlace::None;
        break;
      case OptionId::Help:
        Help = true;
        break;
      case OptionId::Version:
        Version = true;
        break;
      case OptionId::EndOfOptions:
        PathsOnly = true;
        Line.PathList = true;
        break;
      case OptionId::Ext:
        if (!ReadExtensions(value, Line.Settings.Extensions))
          BadValue(Line, argument, "extensions without dots, separated by commas, as --ext=php,inc");
        break;
      case OptionId::Exclude:
        if (!Line.Settings.Excludes.Add(value)) BadValue(Line, argument, ExcludeCause(value));
        break;
      case OptionId::Format:
        if (!ReadFormat(value, Line.Settings.Format)) BadValue(Line, argument, FormatsText());
        break;
      case OptionId::Jobs:
        if (!ReadJobs(value, Line.Settings.Jobs)) BadValue(Line, argument, "a number of threads from 1 to 256");
        break;
      case OptionId::StdinName:
        Line.Settings.StdinName = value;
        if (value.empty()) BadValue(Line, argument, "needs a value");
        break;
      case OptionId::BackupDir:
        BackupDir = true;
        Line.Settings.Backup = BackupPlace::InFolder;
        Line.Settings.BackupDir = value;
        if (value.empty()) BadValue(Line, argument, "needs a value");
        break;
      case OptionId::FilesFrom:
        Line.PathList = true;
        if (value.empty()) {
          BadValue(Line, argument, "needs a value");
        } else {
          ListFromInput |= value == "-";
          ReadList(std::string(value), Given);
        }
        break;
      case OptionId::StandardInput:
        break;  // a path
    }
  }
};

}  // namespace

CommandLine ReadArguments(const std::vector<std::string>& arguments) {
  TargetPath.clear();
  BadArgument = false;
  ModifiedCount = 0;
  CommandLine line;
  Reading reading{line};
  std::vector<GivenPath>& given = reading.Given;
  for (const std::string& argument : arguments) {
    if (reading.PathsOnly) {
      given.push_back(GivenPath{argument, true});
      continue;
    }
    // An argument of the tool's own: every path given counts.
    if (argument.starts_with("--")) line.OwnArguments = true;
    std::string_view value;
    if (const OptionSpec* option = FindOption(argument, value)) {
      reading.Take(*option, argument, value);
      continue;
    }
    if (argument == "-" || platform::IsFile(argument) || platform::IsDirectory(argument)) {
      TargetPath = argument;
      given.push_back(GivenPath{argument, false});
    } else {
      Bad(line, Unknown(argument));
    }
  }
  ConvertEcho = line.Settings.ConvertEcho;
  if (reading.Help)
    line.Requested = Request::Help;
  else if (reading.Version)
    line.Requested = Request::Version;
  // Checking, showing a diff and restoring are each a run of its own.
  if (!reading.Modes.empty()) {
    line.Settings.Mode = reading.Modes.front();
    for (RunMode mode : reading.Modes)
      if (mode != line.Settings.Mode) Bad(line, "Bad argument: --check, --diff and --restore do not go together");
  }
  // A command line of nothing but "-s" and paths converts the last path
  // given, as it always did; the others are named as left out. With any
  // argument of the tool's own, every path given counts.
  if (line.PathList || line.OwnArguments) {
    line.Paths = std::move(given);
  } else if (!TargetPath.empty()) {
    line.Paths = {GivenPath{TargetPath, false}};
    for (size_t i = 0; i + 1 < given.size(); ++i) line.LeftOutPaths.push_back(given[i].Path);
  }
  if (line.Settings.Jobs == 0)
    line.Settings.Jobs = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDefaultJobs);
  CheckCombinations(line, reading.Force, reading.NoBackup, reading.BackupDir, reading.ListFromInput);
  return line;
}
