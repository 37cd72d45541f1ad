// The command line: options, the paths of the run, and what makes an
// argument bad.

#include <algorithm>
#include <thread>

#include "app/option_table.h"
#include "app/run.h"
#include "sinks/sinks.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kMaxDefaultJobs = 16;

void Bad(CommandLine& line, std::string why) {
  line.BadArgumentTexts.push_back(std::move(why));
  line.BadArgument = true;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The edits that make a into b: one character added, dropped, changed, or
// two next to each other swapped.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The option a misspelt one was meant to be, as written with its value
// ("--exact", "--backup-dir=DIR"); empty when none is close enough. Only
// options of our own ("--") are guessed at: "-x" is too short to tell.
std::string Meant(std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  if (!name.starts_with("--") || name.size() < 4) return {};
  const OptionSpec* best = nullptr;
  size_t bestDistance = name.size() <= 7 ? 2 : 3;  // more than this is no slip of the hand
  for (const OptionSpec& option : OptionTable()) {
    if (!option.Name.starts_with("--") || option.Name == "--") continue;
    // "--keep" for "--keep-encoding": a start that names one option.
    const size_t distance = option.Name.starts_with(name) && name.size() >= 5 ? 1 : Distance(name, option.Name);
    if (distance < bestDistance) {
      best = &option;
      bestDistance = distance;
    }
  }
  if (!best) return {};
  std::string written(best->Name);
  if (!best->Value.empty()) written.append("=").append(best->Value);
  return written;
}

// Why an argument that is neither an option nor an existing path is bad.
std::string Unknown(const std::string& argument) {
  const std::string start = "Bad argument \"" + argument + "\": ";
  if (argument.size() < 2 || argument[0] != '-') return start + "no such file or folder";
  const size_t equals = argument.find('=');
  for (const OptionSpec& option : OptionTable()) {
    if (option.Name == "-") continue;
    const std::string name(option.Name);
    const std::string written = option.Value.empty() ? name : name + "=" + std::string(option.Value);
    if (name == argument && !option.Value.empty()) return start + name + " needs a value, as " + written;
    if (name == std::string_view(argument).substr(0, equals))
      return start + (option.Value.empty() ? name + " takes no value" : "no such option");
    if (SameIgnoringCase(std::string_view(argument).substr(0, equals), name) ||
        (!option.Value.empty() && SameIgnoringCase(argument, name)))
      return start + "no such option; options are case-sensitive: " + written;
  }
  if (const std::string meant = Meant(argument); !meant.empty())
    return start + "no such option; did you mean " + meant + "?";
  return start + "no such option, nor an existing file or folder";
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
  const SinkTraits traits = TraitsOf(line.Settings, line.Paths);
  const size_t fromInput = std::count_if(line.Paths.begin(), line.Paths.end(), [](const GivenPath& p) { return p.Path == "-"; });
  if (fromInput > 1 || (fromInput > 0 && listFromInput))
    Bad(line, "Bad argument \"-\": standard input can be read once");
  else if (fromInput > 0 && (traits.StandardInput == SinkTraits::Input::Never ||
                             (traits.StandardInput == SinkTraits::Input::Alone && line.Paths.size() > 1)))
    Bad(line, std::string("Bad argument \"-\": ") + traits.InputRefused);
  if (line.Settings.Format != ReportFormats().front() && !traits.TakesFormat)
    Bad(line, "Bad argument \"--format\": only a check has a format; it needs --check");
  if (force && !traits.TakesForce) Bad(line, "Bad argument \"--force\": only a restore is forced; it needs --restore");
  if (noBackup && backupDir) Bad(line, "Bad argument \"--no-backup\": it does not go with --backup-dir");
  if (noBackup && traits.NeedsBackups) Bad(line, "Bad argument \"--no-backup\": a restore needs the backups");
  if (backupDir) {
    for (const GivenPath& path : line.Paths)
      if (path.Path != "-" && platform::IsDirectory(path.Path) && IsInside(line.Settings.BackupDir, path.Path))
        Bad(line, "Bad argument \"--backup-dir=" + line.Settings.BackupDir + "\": it lies in \"" + path.Path +
            "\", which is converted");
  }
}

}  // namespace

void Reading::BadValue(std::string_view why) { Bad(Line, "Bad argument \"" + Argument + "\": " + std::string(why)); }

CommandLine ReadArguments(const std::vector<std::string>& arguments) {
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
      reading.Argument = argument;
      option->Take(reading, value);
      continue;
    }
    if (argument == "-" || platform::IsFile(argument) || platform::IsDirectory(argument)) {
      line.TargetPath = argument;
      given.push_back(GivenPath{argument, false});
    } else {
      Bad(line, Unknown(argument));
    }
  }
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
  } else if (!line.TargetPath.empty()) {
    line.Paths = {GivenPath{line.TargetPath, false}};
    for (size_t i = 0; i + 1 < given.size(); ++i) line.LeftOutPaths.push_back(given[i].Path);
  }
  if (line.Settings.Jobs == 0)
    line.Settings.Jobs = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDefaultJobs);
  CheckCombinations(line, reading.Force, reading.NoBackup, reading.BackupDir, reading.ListFromInput);
  return line;
}
