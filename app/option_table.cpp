/*
 * Defines the command line's options as one table, whose rows hold both the words that describe an
 * option and the function that carries it out. ReadArguments passes each argument to FindOption,
 * which picks the row and cuts out the value, and then calls the row's Take; Take writes into the
 * shared Reading and its CommandLine, and reports a refused value through BadValue instead of
 * stopping. Whether options go together is judged only after the last argument, from the flags
 * that Take left behind. HelpLines and About turn the same rows into text, filling in the report
 * formats from ReportFormats, so that a new format needs no edit here.
 */
#include "app/option_table.h"

#include <algorithm>
#include <charconv>

#include "platform/platform.h"
#include "sinks/sinks.h"

namespace {

// The row of --jobs spells this limit out as 256 in its description and in its refusal, so those
// texts have to change with it.
constexpr unsigned kMaxJobs = 256;

// Why ExcludeList refused a pattern, in the words of its rules.
std::string_view ExcludeCause(std::string_view pattern) {
  // Called once the pattern has been refused, so there is always a cause to give: the causes that
  // can be told apart come first, and the last return covers the rest.
  if (pattern.empty()) return "an empty pattern";
  if (pattern.front() == '!') return "patterns cannot negate; write \\! for a name that starts with !";
  // Walks the parts between slashes. With "a/../b" the parts are "a" and then "..", which returns.
  // A trailing slash leaves at equal to the size, giving one empty part that matches nothing here;
  // the next at is past the size and ends the loop.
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
  // The list replaces the default extensions and those of an earlier --ext, it does not add to
  // them. On a refusal the items read before the bad one stay in extensions, so the result has to
  // be checked before they are used.
  extensions.clear();
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // Also catches a comma at the end: after "php," the rest of the list is empty, and the loop
    // comes round once more to refuse it.
    if (item.empty()) return false;
    std::string extension = ".";
    for (char c : item) {
      // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative where char
      // is signed, which would refuse them as control characters. The dot is among the refused
      // characters, so ".php" and "tar.gz" are both bad items.
      if (static_cast<unsigned char>(c) <= ' ' || std::string_view("./\\:*?\"<>|").find(c) != std::string_view::npos)
        return false;
      // Only ASCII letters are lowered; other bytes pass through as they are.
      extension += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    extensions.push_back(std::move(extension));
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// "text, json, checkstyle and github", or with last "or"; with the default
// (the first) marked "text (the default), ...".
std::string FormatNames(std::string_view last, bool markDefault = false) {
  const std::vector<std::string_view> formats = ReportFormats();
  std::string text;
  for (size_t i = 0; i < formats.size(); ++i) {
    // Before the last name comes a blank and the word last, before the others a comma and a blank.
    // For four names and "and" this gives "a, b, c and d"; a single name gets no separator at all.
    if (i > 0) text.append(i + 1 == formats.size() ? " " : ", ").append(i + 1 == formats.size() ? last : "");
    if (i > 0 && i + 1 == formats.size()) text.append(" ");
    text.append(formats[i]);
    if (i == 0 && markDefault) text.append(" (the default)");
  }
  return text;
}

bool ReadJobs(std::string_view text, unsigned& jobs) {
  unsigned value = 0;
  // For an unsigned value from_chars takes no sign, no leading blank and no overflow. It stops
  // quietly at the first character that is no digit, so "8x" is refused only because end falls
  // short of the text's end.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxJobs) return false;
  // Set only on success. Zero never gets here, which matters because ReadArguments takes 0 to mean
  // that no number was given and picks its own.
  jobs = value;
  return true;
}

// The paths of a list: separated by NUL bytes if it holds one, else by
// line ends; empty ones are passed over.
void ReadList(const std::string& listPath, std::vector<GivenPath>& paths) {
  platform::Buffer buffer;
  const std::string text = platform::ListText(listPath == "-" ? platform::ReadStandardInput(buffer)
                                                               : platform::SourceFile(listPath).Read(buffer, false));
  // One NUL anywhere settles it for the whole list: line ends are then part of the paths, which
  // lets a name contain them.
  const char separator = text.find('\0') != std::string::npos ? '\0' : '\n';
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(separator, at);
    // The last path needs no separator after it.
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(at, end - at);
    // Drops the CR of a CR LF line end. In a NUL-separated list a final CR belongs to the name and
    // stays.
    if (separator == '\n' && path.ends_with('\r')) path.pop_back();
    // Paths from a list are taken without asking whether they exist, as are those after "--";
    // ReadArguments does ask for the others.
    if (!path.empty()) paths.push_back(GivenPath{std::move(path), true});
    at = end + 1;
  }
}

// A row reads: name, placeholder of the value (empty when the option takes none), short help, long
// description, kind of completion, source of the words to complete, and Take. A line feed in the
// short help starts a new help line. The long description is markup that option_docs renders for
// README and the manual page, in the order of the rows, so after a change here those files have to
// be written again or its check fails.
const OptionSpec kOptions[] = {
    {"-s", "", "Leave the echo shortcut <?= alone",
     "leaves the echo shortcut `<?=` alone (and does not count it); since PHP 5.4 it works without "
     "`short_open_tag`",
     Completion::None, nullptr, [](Reading& r, std::string_view) { r.Line.Settings.ConvertEcho = false; }},
    {"--exact", "",
     "Find tags as PHP does with short_open_tag=On: every \"<?\" outside\n"
     "PHP code, none inside strings or comments",
     "finds tags as PHP does with `short_open_tag=On`: every `<?` outside PHP code is a tag, whatever follows it, "
     "and nothing inside strings, comments, heredocs or after `__halt_compiler` is; `<?` followed by a blank gains "
     "`php`, by anything else `php ` (a space added); an echo shortcut is written as a person would write it, its "
     "own blanks kept: `<?= $x ?>` becomes `<?php echo $x; ?>`, `<?=X; ?>` `<?php echo X; ?>`"
     "[[ (see [docs/exact.md](docs/exact.md#how---exact-writes-an-echo-shortcut))]]. `<?php` and `<?xml` are left "
     "alone",
     Completion::None, nullptr, [](Reading& r, std::string_view) { r.Line.Settings.Rules = TagRules::Php; }},
    {"--check", "",
     "Change nothing; list each tag to rewrite as PATH:LINE:COLUMN,\n"
     "and every file that cannot be checked",
     "changes nothing (no backup, no temporary file) and prints one line per tag a run with the same options would "
     "rewrite, `PATH:LINE:COLUMN: what`, lines counted in line feeds and columns in bytes from 1 (a byte order mark "
     "not counted), and `PATH: error: <cause>` for each script (or folder) it cannot read, then goes on; a folder "
     "given with no script below it is such an error too (a wrong path, or a missing `--ext`); a summary follows on "
     "standard error (`3 tags to rewrite in 2 files (40 files checked)`); no banner",
     Completion::None, nullptr, [](Reading& r, std::string_view) { r.Modes.push_back(RunMode::Check); }},
    {"--format", "FORMAT", "How --check lists what it finds:\n{formats}",
     "how `--check` reports: {formats}[[; see [In a team](#in-a-team-ci-and-commit-hooks)]]", Completion::Words,
     ReportFormats,
     [](Reading& r, std::string_view value) {
       // The name has to match exactly, letter case included. A refused value leaves the format as
       // it was.
       const std::vector<std::string_view> formats = ReportFormats();
       if (std::find(formats.begin(), formats.end(), value) != formats.end())
         r.Line.Settings.Format = value;
       else
         r.BadValue("the formats are " + FormatNames("and"));
     }},
    {"--diff", "", "Change nothing; show the rewrite as a unified diff",
     "changes nothing and prints, for each file a run with the same options would rewrite, a unified diff of its old "
     "and new bytes as `git diff` prints one; `patch -p1` or `git apply`, run from the current folder, make the "
     "rewrite (files are named by the path as given, without `./`), byte order mark included; no banner; its status "
     "is that of `--check`[[; see [Preview and undo](#preview-and-undo)]]",
     Completion::None, nullptr, [](Reading& r, std::string_view) { r.Modes.push_back(RunMode::Diff); }},
    {"--keep-encoding", "",
     "Add no byte order mark and accept any encoding but UTF-16 and\n"
     "UTF-32: only the tags change",
     "adds no byte order mark (one that is there stays) and reads any encoding byte by byte: Latin-1, Windows-125x, "
     "Shift_JIS, GBK, Big5, EUC; only the tags change. A file starting with a UTF-16 or UTF-32 mark is still left "
     "as it is, named",
     Completion::None, nullptr,
     [](Reading& r, std::string_view) { r.Line.Settings.Encoding = TextEncoding::AsItIs; }},
    {"--ext", "LIST",
     "Convert the files with these extensions, comma-separated\n"
     "(default: php,php3)",
     "converts the files with these extensions instead of `php,php3`, comma-separated, without dots, in any letter "
     "case (`--ext=php,inc,phtml`); a run that walks a tree names the other extensions of the files in it that hold "
     "short open tags, with the `--ext` that takes them in",
     Completion::None, nullptr,
     [](Reading& r, std::string_view value) {
       if (!ReadExtensions(value, r.Line.Settings.Extensions))
         r.BadValue("extensions without dots, separated by commas, as --ext=php,inc");
     }},
    {"--exclude", "PATTERN",
     "Leave out the files and folders that match, as in .gitignore\n"
     "(repeatable)",
     "leaves out the files and folders that match, written as in a `.gitignore` file (`*`, `?`, `[...]`, `**`; "
     "without a slash a name at any depth, with a leading or inner slash a path below the path given, with a "
     "trailing slash folders only); a folder left out is not even listed. Repeatable",
     Completion::None, nullptr,
     [](Reading& r, std::string_view value) {
       if (!r.Line.Settings.Excludes.Add(value)) r.BadValue(ExcludeCause(value));
     }},
    {"--", "", "Every argument after it is a path; all of them are converted",
     "every argument after it is a path, even one that starts with `-`; all of them are converted, in order, as one "
     "run",
     Completion::None, nullptr,
     [](Reading& r, std::string_view) {
       // Two effects: PathsOnly makes ReadArguments take what follows as paths without looking for
       // options, and PathList makes every path given count, not just the last.
       r.PathsOnly = true;
       r.Line.PathList = true;
     }},
    {"--files-from", "LIST",
     "Convert the paths listed in LIST (- for standard input), one a\n"
     "line or separated by NUL bytes",
     "converts the paths listed in the file LIST (`-`: standard input), separated by NUL bytes if it holds one, else "
     "one a line (LF or CR LF)",
     Completion::File, nullptr,
     [](Reading& r, std::string_view value) {
       r.Line.PathList = true;
       // Returns before ReadList, which would otherwise try to open a file with an empty name.
       if (value.empty()) return r.BadValue("needs a value");
       r.ListFromInput |= value == "-";
       // The list is read here, while arguments are still being taken, so its paths stand in Given
       // at the place of this option, between those given before and after it.
       ReadList(std::string(value), r.Given);
     }},
    {"-", "",
     "Read one script from standard input: converted to standard\n"
     "output, or checked with --check or --diff",
     "reads one script from standard input and writes it, converted, to standard output, and nothing else (a filter "
     "for editors); with `--check` or `--diff` it is reported under `--stdin-name`",
     Completion::None, nullptr, nullptr},
    {"--stdin-name", "PATH", "The name that script is reported under (default: -)",
     "the name of the script read from standard input (default `-`); its extension decides whether it is a script",
     Completion::File, nullptr,
     [](Reading& r, std::string_view value) {
       r.Line.Settings.StdinName = value;
       if (value.empty()) r.BadValue("needs a value");
     }},
    {"--no-backup", "", "Keep no backup",
     "keeps no backup; the new text still replaces each script in one step", Completion::None, nullptr,
     [](Reading& r, std::string_view) {
       // The flag is for CheckCombinations, the setting for the run. With --backup-dir given too,
       // the later option decides the setting, but the two flags together still get the command
       // line refused.
       r.NoBackup = true;
       r.Line.Settings.Backup = BackupPlace::None;
     }},
    {"--backup-dir", "DIR", "Keep the backups in DIR, at the scripts' relative paths",
     "keeps each backup in DIR, at the script's path below the path given (folders made as needed), instead of "
     "beside the script; DIR inside a tree being converted is refused, and is never walked",
     Completion::Folder, nullptr,
     [](Reading& r, std::string_view value) {
       r.BackupDir = true;
       r.Line.Settings.Backup = BackupPlace::InFolder;
       r.Line.Settings.BackupDir = value;
       if (value.empty()) r.BadValue("needs a value");
     }},
    {"--restore", "", "Put each script's backup back in its place",
     "puts each script's backup back in its place (with `--backup-dir`, from there), reports `PATH(restored)` and "
     "ends with a summary on standard error; a script that is no longer what a conversion made of its backup is left "
     "alone, with the reason, and the status is 1[[; see [Preview and undo](#preview-and-undo)]]",
     Completion::None, nullptr, [](Reading& r, std::string_view) { r.Modes.push_back(RunMode::Restore); }},
    {"--force", "", "With --restore, also for scripts changed since",
     "with `--restore`, also restores the scripts changed since their conversion", Completion::None, nullptr,
     [](Reading& r, std::string_view) {
       // The flag lets CheckCombinations refuse --force without a restore; the setting alone is
       // what the restore goes by.
       r.Force = true;
       r.Line.Settings.Restore = RestoreRule::Force;
     }},
    {"--jobs", "N", "Read and scan with N threads (default: the processors, up to 16)",
     "reads and scans with N threads, 1 to 256 (default: the number of processors, at most 16); what a run prints "
     "and writes is the same for every N[[, see [docs/design.md](docs/design.md#threads-and-what-stays-in-order)]]",
     Completion::None, nullptr,
     [](Reading& r, std::string_view value) {
       if (!ReadJobs(value, r.Line.Settings.Jobs)) r.BadValue("a number of threads from 1 to 256");
     }},
    {"--help", "", "Show this text", "prints the synopsis, every option and the exit statuses", Completion::None,
     nullptr, [](Reading& r, std::string_view) { r.Help = true; }},
    {"--version", "", "Show the version", "prints the banner line alone", Completion::None, nullptr,
     [](Reading& r, std::string_view) { r.Version = true; }},
};

// Where the help of an option starts: after its name when that leaves a
// blank, else on the next line.
constexpr size_t kHelpColumn = 13;

// text with "{formats}" replaced by formats.
std::string Filled(std::string_view text, const std::string& formats) {
  std::string filled(text);
  // Replaces the first "{formats}" only; 9 is its length. A text without it comes back unchanged.
  if (const size_t at = filled.find("{formats}"); at != std::string::npos) filled.replace(at, 9, formats);
  return filled;
}

}  // namespace

// The table has static storage, so the span and pointers to its rows stay valid for the whole run.
std::span<const OptionSpec> OptionTable() { return kOptions; }

// On a match with a value, value points into argument and lives no longer than it does. For an
// option without one it is left untouched, so the caller starts with an empty view for each
// argument.
const OptionSpec* FindOption(std::string_view argument, std::string_view& value) {
  for (const OptionSpec& option : kOptions) {
    // The row of "-" is there for the help and the documents. ReadArguments treats "-" as a path,
    // and the row's Take is null, so returning it would lead to a call through a null pointer.
    if (option.Name == "-") continue;
    if (option.Value.empty()) {
      if (platform::IsSameOption(argument, option.Name)) return &option;
      continue;
    }
    const size_t prefix = option.Name.size() + 1;
    // The size is tested first so that the index stays in range. For "--ext=php" the name has 5
    // characters, the "=" is at index 5 and the value starts at 6. "--ext=" matches with an empty
    // value, left to Take to judge; "--ext" alone does not match, and ReadArguments goes on to try
    // it as a path.
    if (argument.size() >= prefix && argument[option.Name.size()] == '=' &&
        platform::IsSameOption(argument.substr(0, option.Name.size()), option.Name)) {
      value = argument.substr(prefix);
      return &option;
    }
  }
  return nullptr;
}

std::vector<std::string> HelpLines(const OptionSpec& option) {
  std::string head(1, ' ');
  head.append(option.Name);
  if (!option.Value.empty()) head.append(1, '=').append(option.Value);
  std::vector<std::string> lines;
  // Kept in a variable of its own because help is a view into it throughout the loop below.
  const std::string filled = Filled(option.Help, FormatNames("or", true));
  std::string_view help = filled;
  const std::string indent(kHelpColumn, ' ');
  // " --no-backup" has 12 characters and is padded to 13, leaving one blank before the help. "
  // --format=FORMAT" has 16, so it gets a line to itself and the help starts on the next,
  // indented.
  if (head.size() < kHelpColumn) {
    head.resize(kHelpColumn, ' ');
  } else {
    lines.push_back(head);
    head = indent;
  }
  // Only the first line of help can carry the name; those after it get the indent. The test for
  // the end comes after the push, so an empty help would still give one line.
  for (;;) {
    const size_t end = help.find('\n');
    lines.push_back(head + std::string(help.substr(0, end)));
    if (end == std::string_view::npos) break;
    help.remove_prefix(end + 1);
    head = indent;
  }
  return lines;
}

std::string About(const OptionSpec& option) {
  const std::vector<std::string_view> names = ReportFormats();
  std::string formats;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last format is joined with " or ", the others with a comma. The names stand in
    // backquotes because the result is still markup, which option_docs turns into bold for the
    // manual page.
    if (i > 0) formats += i + 1 == names.size() ? " or " : ", ";
    formats.append("`").append(names[i]).append("` (").append(ReportFormatAbout(names[i])).append(")");
  }
  return Filled(option.About, formats);
}
