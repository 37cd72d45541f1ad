// The command line: options, the paths of the run, and what makes an
// argument bad.

#include <algorithm>
#include <charconv>
#include <thread>

#include "app/option_table.h"
#include "app/run.h"
#include "platform/platform.h"

std::string TargetPath;
bool BadArgument = false;
int32_t ModifiedCount = 0;
Options Settings;
bool& ConvertEcho = Settings.ConvertEcho;
Request Requested = Request::Convert;
std::vector<GivenPath> Paths;
bool PathList = false;
std::string BadArgumentText;
std::vector<std::string> BadArgumentTexts;
bool OwnArguments = false;
std::vector<std::string> LeftOutPaths;

namespace {

constexpr unsigned kMaxJobs = 256;
constexpr unsigned kMaxDefaultJobs = 16;

void Bad(std::string why) {
  if (!BadArgument) BadArgumentText = why;
  BadArgumentTexts.push_back(std::move(why));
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

void BadValue(const std::string& argument, std::string_view why = "not a value it takes") {
  Bad("Bad argument \"" + argument + "\": " + std::string(why));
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

bool ReadFormat(std::string_view name, ReportFormat& format) {
  const std::pair<std::string_view, ReportFormat> formats[] = {{"text", ReportFormat::Text},
                                                               {"json", ReportFormat::Json},
                                                               {"checkstyle", ReportFormat::Checkstyle},
                                                               {"github", ReportFormat::Github}};
  for (const auto& [known, value] : formats)
    if (name == known) {
      format = value;
      return true;
    }
  return false;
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
void CheckCombinations(bool force, bool noBackup, bool backupDir, bool listFromInput) {
  const RunMode mode = Settings.Mode;
  const size_t fromInput = std::count_if(Paths.begin(), Paths.end(), [](const GivenPath& p) { return p.Path == "-"; });
  if (fromInput > 1 || (fromInput > 0 && listFromInput))
    Bad("Bad argument \"-\": standard input can be read once");
  else if (fromInput > 0 && mode == RunMode::Rewrite && Paths.size() > 1)
    Bad("Bad argument \"-\": a script from standard input is converted alone");
  else if (fromInput > 0 && mode == RunMode::Restore)
    Bad("Bad argument \"-\": nothing to restore from standard input");
  if (Settings.Format != ReportFormat::Text && mode != RunMode::Check)
    Bad("Bad argument \"--format\": only a check has a format; it needs --check");
  if (force && mode != RunMode::Restore) Bad("Bad argument \"--force\": only a restore is forced; it needs --restore");
  if (noBackup && backupDir) Bad("Bad argument \"--no-backup\": it does not go with --backup-dir");
  if (noBackup && mode == RunMode::Restore) Bad("Bad argument \"--no-backup\": a restore needs the backups");
  if (backupDir) {
    for (const GivenPath& path : Paths)
      if (path.Path != "-" && platform::IsDirectory(path.Path) && IsInside(Settings.BackupDir, path.Path))
        Bad("Bad argument \"--backup-dir=" + Settings.BackupDir + "\": it lies in \"" + path.Path +
            "\", which is converted");
  }
}

// What the options read so far ask for, beyond Settings.
struct Reading {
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
        ConvertEcho = false;
        break;
      case OptionId::Exact:
        Settings.Rules = TagRules::Php;
        break;
      case OptionId::KeepEncoding:
        Settings.Encoding = TextEncoding::AsItIs;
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
        Settings.Restore = RestoreRule::Force;
        break;
      case OptionId::NoBackup:
        NoBackup = true;
        Settings.Backup = BackupPlace::None;
        break;
      case OptionId::Help:
        Help = true;
        break;
      case OptionId::Version:
        Version = true;
        break;
      case OptionId::EndOfOptions:
        PathsOnly = true;
        PathList = true;
        break;
      case OptionId::Ext:
        if (!ReadExtensions(value, Settings.Extensions))
          BadValue(argument, "extensions without dots, separated by commas, as --ext=php,inc");
        break;
      case OptionId::Exclude:
        if (!Settings.Excludes.Add(value)) BadValue(argument, ExcludeCause(value));
        break;
      case OptionId::Format:
        if (!ReadFormat(value, Settings.Format)) BadValue(argument, "the formats are text, json, checkstyle and github");
        break;
      case OptionId::Jobs:
        if (!ReadJobs(value, Settings.Jobs)) BadValue(argument, "a number of threads from 1 to 256");
        break;
      case OptionId::StdinName:
        Settings.StdinName = value;
        if (value.empty()) BadValue(argument, "needs a value");
        break;
      case OptionId::BackupDir:
        BackupDir = true;
        Settings.Backup = BackupPlace::InFolder;
        Settings.BackupDir = value;
        if (value.empty()) BadValue(argument, "needs a value");
        break;
      case OptionId::FilesFrom:
        PathList = true;
        if (value.empty()) {
          BadValue(argument, "needs a value");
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

void ReadArguments(const std::vector<std::string>& arguments) {
  TargetPath.clear();
  BadArgument = false;
  BadArgumentText.clear();
  BadArgumentTexts.clear();
  OwnArguments = false;
  LeftOutPaths.clear();
  ModifiedCount = 0;
  Settings = Options();
  Requested = Request::Convert;
  Paths.clear();
  PathList = false;
  Reading reading;
  std::vector<GivenPath>& given = reading.Given;
  for (const std::string& argument : arguments) {
    if (reading.PathsOnly) {
      given.push_back(GivenPath{argument, true});
      continue;
    }
    // An argument of the tool's own: every path given counts.
    if (argument.starts_with("--")) OwnArguments = true;
    std::string_view value;
    if (const OptionSpec* option = FindOption(argument, value)) {
      reading.Take(*option, argument, value);
      continue;
    }
    if (argument == "-" || platform::IsFile(argument) || platform::IsDirectory(argument)) {
      TargetPath = argument;
      given.push_back(GivenPath{argument, false});
    } else {
      Bad(Unknown(argument));
    }
  }
  if (reading.Help)
    Requested = Request::Help;
  else if (reading.Version)
    Requested = Request::Version;
  // Checking, showing a diff and restoring are each a run of its own.
  if (!reading.Modes.empty()) {
    Settings.Mode = reading.Modes.front();
    for (RunMode mode : reading.Modes)
      if (mode != Settings.Mode) Bad("Bad argument: --check, --diff and --restore do not go together");
  }
  // A command line of nothing but "-s" and paths converts the last path
  // given, as it always did; the others are named as left out. With any
  // argument of the tool's own, every path given counts.
  if (PathList || OwnArguments) {
    Paths = std::move(given);
  } else if (!TargetPath.empty()) {
    Paths = {GivenPath{TargetPath, false}};
    for (size_t i = 0; i + 1 < given.size(); ++i) LeftOutPaths.push_back(given[i].Path);
  }
  if (Settings.Jobs == 0)
    Settings.Jobs = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDefaultJobs);
  CheckCombinations(reading.Force, reading.NoBackup, reading.BackupDir, reading.ListFromInput);
}
