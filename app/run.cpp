#include "app/run.h"

#include <memory>
#include <span>

#include "app/pipeline.h"
#include "app/consumers.h"
#include "platform/platform.h"
#include "version.h"

namespace {

constexpr std::string_view kBanner = "Larkspan version " LARKSPAN_VERSION " Copyright (c) 2026 the Larkspan authors";

constexpr std::string_view kUsage[] = {
    "Usage: Larkmend [option] {FileName or Directory}",
    " -s          Ignore Echo shortcut(<?=)",
};

constexpr std::string_view kOptionHelp[] = {
    " --exact     Find tags as PHP does with short_open_tag=On: every \"<?\" outside",
    "             PHP code, none inside strings or comments",
    " --check     Change nothing; list each tag to rewrite as PATH:LINE:COLUMN,",
    "             and every file that cannot be checked",
    " --format=FORMAT",
    "             How --check lists what it finds: text (the default), json,",
    "             checkstyle or github",
    " --diff      Change nothing; show the rewrite as a unified diff",
    " --keep-encoding",
    "             Add no byte order mark and accept any encoding but UTF-16 and",
    "             UTF-32: only the tags change",
    " --ext=LIST  Convert the files with these extensions, comma-separated",
    "             (default: php,php3)",
    " --exclude=PATTERN",
    "             Leave out the files and folders that match, as in .gitignore",
    "             (repeatable)",
    " --          Every argument after it is a path; all of them are converted",
    " --files-from=FILE",
    "             Convert the paths listed in FILE (- for standard input), one a",
    "             line or separated by NUL bytes",
    " -           Read one script from standard input: converted to standard",
    "             output, or checked with --check or --diff",
    " --stdin-name=PATH",
    "             The name that script is reported under (default: -)",
    " --no-backup Keep no backup",
    " --backup-dir=DIR",
    "             Keep the backups in DIR, at the scripts' relative paths",
    " --restore   Put each script's backup back in its place",
    " --force     With --restore, also for scripts changed since",
    " --jobs=N    Read and scan with N threads (default: the processors, up to 16)",
    " --help      Show this text",
    " --version   Show the version",
    "",
    "Exit status: 0 when the run ends (with --check or --diff: nothing to",
    "rewrite), 2 with --check or --diff when a tag would be rewritten, 1 after",
    "an error, after a restore that left a script alone or, with --check or",
    "--diff, a bad argument or a file that could not be checked.",
};

void WriteLines(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) platform::WriteLine(line);
}

}  // namespace

int Run() {
  ReadArguments(platform::Arguments());
  const RunMode mode = Settings.Mode;
  // A check and a diff print what they find and nothing else, for editors
  // and CI to read; so does a script converted from standard input.
  const bool filter = mode == RunMode::Rewrite && Paths.size() == 1 && Paths.front().Path == "-";
  const bool quiet = mode == RunMode::Check || mode == RunMode::Diff || filter;
  if (Requested == Request::Version) {
    platform::WriteLine(kBanner);
    return 0;
  }
  if (!quiet || Requested == Request::Help) {
    platform::WriteLine(kBanner);
    platform::WriteLine("");
  }
  if (Requested == Request::Help) {
    WriteLines(kUsage);
    WriteLines(kOptionHelp);
    return 0;
  }
  if ((Paths.empty() && !PathList) || BadArgument) {
    const bool lists = mode == RunMode::Check || mode == RunMode::Diff;
    if (lists && BadArgument) platform::WriteErrorLine(BadArgumentText);
    WriteLines(kUsage);
    // A check that checked nothing must not pass.
    return lists ? 1 : 0;
  }
  std::unique_ptr<Consumer> consumer = filter ? MakeFilter(Settings) : MakeConsumer(Settings, ModifiedCount, Paths);
  ProcessPaths(Paths, Settings, *consumer);
  return consumer->Finish();
}
