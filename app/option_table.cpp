#include "app/option_table.h"

#include "platform/platform.h"

namespace {

constexpr OptionSpec kOptions[] = {
    {OptionId::IgnoreEcho, "-s", "", "Ignore Echo shortcut(<?=)", ""},
    {OptionId::Exact, "--exact", "",
     "Find tags as PHP does with short_open_tag=On: every \"<?\" outside\n"
     "PHP code, none inside strings or comments",
     ""},
    {OptionId::Check, "--check", "",
     "Change nothing; list each tag to rewrite as PATH:LINE:COLUMN,\n"
     "and every file that cannot be checked",
     ""},
    {OptionId::Format, "--format", "FORMAT",
     "How --check lists what it finds: text (the default), json,\n"
     "checkstyle or github",
     "text json checkstyle github"},
    {OptionId::Diff, "--diff", "", "Change nothing; show the rewrite as a unified diff", ""},
    {OptionId::KeepEncoding, "--keep-encoding", "",
     "Add no byte order mark and accept any encoding but UTF-16 and\n"
     "UTF-32: only the tags change",
     ""},
    {OptionId::Ext, "--ext", "LIST",
     "Convert the files with these extensions, comma-separated\n"
     "(default: php,php3)",
     ""},
    {OptionId::Exclude, "--exclude", "PATTERN",
     "Leave out the files and folders that match, as in .gitignore\n"
     "(repeatable)",
     ""},
    {OptionId::EndOfOptions, "--", "", "Every argument after it is a path; all of them are converted", ""},
    {OptionId::FilesFrom, "--files-from", "FILE",
     "Convert the paths listed in FILE (- for standard input), one a\n"
     "line or separated by NUL bytes",
     "file"},
    {OptionId::StandardInput, "-", "",
     "Read one script from standard input: converted to standard\n"
     "output, or checked with --check or --diff",
     ""},
    {OptionId::StdinName, "--stdin-name", "PATH", "The name that script is reported under (default: -)", ""},
    {OptionId::NoBackup, "--no-backup", "", "Keep no backup", ""},
    {OptionId::BackupDir, "--backup-dir", "DIR", "Keep the backups in DIR, at the scripts' relative paths", "dir"},
    {OptionId::Restore, "--restore", "", "Put each script's backup back in its place", ""},
    {OptionId::Force, "--force", "", "With --restore, also for scripts changed since", ""},
    {OptionId::Jobs, "--jobs", "N", "Read and scan with N threads (default: the processors, up to 16)", ""},
    {OptionId::Help, "--help", "", "Show this text", ""},
    {OptionId::Version, "--version", "", "Show the version", ""},
};

// Where the help of an option starts: after its name when that leaves a
// blank, else on the next line.
constexpr size_t kHelpColumn = 13;

}  // namespace

std::span<const OptionSpec> OptionTable() { return kOptions; }

const OptionSpec* FindOption(std::string_view argument, std::string_view& value) {
  for (const OptionSpec& option : kOptions) {
    if (option.Id == OptionId::StandardInput) continue;
    if (option.Value.empty()) {
      if (platform::IsSameOption(argument, option.Name)) return &option;
      continue;
    }
    const size_t prefix = option.Name.size() + 1;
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
  std::string_view help = option.Help;
  const std::string indent(kHelpColumn, ' ');
  if (head.size() < kHelpColumn) {
    head.resize(kHelpColumn, ' ');
  } else {
    lines.push_back(head);
    head = indent;
  }
  for (;;) {
    const size_t end = help.find('\n');
    lines.push_back(head + std::string(help.substr(0, end)));
    if (end == std::string_view::npos) break;
    help.remove_prefix(end + 1);
    head = indent;
  }
  return lines;
}
