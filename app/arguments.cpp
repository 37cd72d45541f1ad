// The command line: options, the paths of the run, and what makes an
// argument bad.

#include <algorithm>
#include <charconv>
#include <thread>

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

// The options, as the user writes them: for naming the one a mistyped
// argument may have meant.
constexpr std::string_view kFlags[] = {"-s",     "--exact", "--keep-encoding", "--check", "--diff", "--restore",
                                       "--force", "--no-backup", "--help",        "--version", "--"};
constexpr std::string_view kValued[] = {"--ext",  "--exclude",    "--format",     "--jobs",
                                        "--stdin-name", "--backup-dir", "--files-from"};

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
  const std::string_view name = std::string_view(argument).substr(0, equals);
  for (std::string_view flag : kFlags) {
    if (name == flag) return start + std::string(flag) + " takes no value";
    if (SameIgnoringCase(name, flag))
      return start + "no such option; options are case-sensitive: " + std::string(flag);
  }
  for (std::string_view valued : kValued) {
    if (argument == valued) return start + std::string(valued) + " needs a value, as " + std::string(valued) + "=...";
    if (SameIgnoringCase(name, valued))
      return start + "no such option; options are case-sensitive: " + std::string(valued) + "=...";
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

bool StartsWithOption(const std::string& argument, std::string_view option) {
  return argument.size() >= option.size() &&
         platform::IsSameOption(std::string_view(argument).substr(0, option.size()), option);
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
  bool help = false;
  bool version = false;
  bool force = false;
  bool noBackup = false;
  bool backupDir = false;
  bool listFromInput = false;
  bool pathsOnly = false;  // after "--"
  std::vector<GivenPath> given;
  std::vector<RunMode> modes;
  for (const std::string& argument : arguments) {
    if (pathsOnly) {
      given.push_back(GivenPath{argument, true});
      continue;
    }
    // An argument of the tool's own: every path given counts.
    if (argument.starts_with("--")) OwnArguments = true;
    if (platform::IsSameOption(argument, "-s")) {
      ConvertEcho = false;
    } else if (platform::IsSameOption(argument, "--exact")) {
      Settings.Rules = TagRules::Php;
    } else if (platform::IsSameOption(argument, "--keep-encoding")) {
      Settings.Encoding = TextEncoding::AsItIs;
    } else if (platform::IsSameOption(argument, "--check")) {
      modes.push_back(RunMode::Check);
    } else if (platform::IsSameOption(argument, "--diff")) {
      modes.push_back(RunMode::Diff);
    } else if (platform::IsSameOption(argument, "--restore")) {
      modes.push_back(RunMode::Restore);
    } else if (platform::IsSameOption(argument, "--force")) {
      force = true;
      Settings.Restore = RestoreRule::Force;
    } else if (platform::IsSameOption(argument, "--no-backup")) {
      noBackup = true;
      Settings.Backup = BackupPlace::None;
    } else if (platform::IsSameOption(argument, "--help")) {
      help = true;
    } else if (platform::IsSameOption(argument, "--version")) {
      version = true;
    } else if (platform::IsSameOption(argument, "--")) {
      pathsOnly = true;
      PathList = true;
    } else if (StartsWithOption(argument, "--ext=")) {
      if (!ReadExtensions(std::string_view(argument).substr(6), Settings.Extensions))
        BadValue(argument, "extensions without dots, separated by commas, as --ext=php,inc");
    } else if (StartsWithOption(argument, "--exclude=")) {
      const std::string_view pattern = std::string_view(argument).substr(10);
      if (!Settings.Excludes.Add(pattern)) BadValue(argument, ExcludeCause(pattern));
    } else if (StartsWithOption(argument, "--format=")) {
      if (!ReadFormat(std::string_view(argument).substr(9), Settings.Format))
        BadValue(argument, "the formats are text, json, checkstyle and github");
    } else if (StartsWithOption(argument, "--jobs=")) {
      if (!ReadJobs(std::string_view(argument).substr(7), Settings.Jobs))
        BadValue(argument, "a number of threads from 1 to 256");
    } else if (StartsWithOption(argument, "--stdin-name=")) {
      Settings.StdinName = argument.substr(13);
      if (Settings.StdinName.empty()) BadValue(argument, "needs a value");
    } else if (StartsWithOption(argument, "--backup-dir=")) {
      backupDir = true;
      Settings.Backup = BackupPlace::InFolder;
      Settings.BackupDir = argument.substr(13);
      if (Settings.BackupDir.empty()) BadValue(argument, "needs a value");
    } else if (StartsWithOption(argument, "--files-from=")) {
      const std::string list = argument.substr(13);
      PathList = true;
      if (list.empty()) {
        BadValue(argument, "needs a value");
      } else {
        listFromInput |= list == "-";
        ReadList(list, given);
      }
    } else if (argument == "-" || platform::IsFile(argument) || platform::IsDirectory(argument)) {
      TargetPath = argument;
      given.push_back(GivenPath{argument, false});
    } else {
      Bad(Unknown(argument));
    }
  }
  if (help)
    Requested = Request::Help;
  else if (version)
    Requested = Request::Version;
  // Checking, showing a diff and restoring are each a run of its own.
  if (!modes.empty()) {
    Settings.Mode = modes.front();
    for (RunMode mode : modes)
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
  CheckCombinations(force, noBackup, backupDir, listFromInput);
}
