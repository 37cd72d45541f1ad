#include "app/run.h"

#include <span>

#include "platform/platform.h"
#include "version.h"
#include "walk/walk.h"

std::string TargetPath;
bool BadArgument = false;
int32_t ModifiedCount = 0;
Options Settings;
bool& ConvertEcho = Settings.ConvertEcho;
Request Requested = Request::Convert;

namespace {

constexpr std::string_view kBanner = "Larkspan version " LARKSPAN_VERSION " Copyright (c) 2026 the Larkspan authors";
constexpr std::string_view kExtOption = "--ext=";

constexpr std::string_view kUsage[] = {
    "Usage: Larkmend [option] {FileName or Directory}",
    " -s          Ignore Echo shortcut(<?=)",
};

constexpr std::string_view kOptionHelp[] = {
    " --exact     Find tags as PHP does with short_open_tag=On: every \"<?\" outside",
    "             PHP code, none inside strings or comments",
    " --check     Change nothing; list each tag to rewrite as PATH:LINE:COLUMN",
    " --keep-encoding",
    "             Add no byte order mark and accept any encoding but UTF-16 and",
    "             UTF-32: only the tags change",
    " --ext=LIST  Convert the files with these extensions, comma-separated",
    "             (default: php,php3)",
    " --help      Show this text",
    " --version   Show the version",
    "",
    "Exit status: 0 when the run ends (with --check: nothing to rewrite),",
    "2 with --check when a tag would be rewritten, 1 after an error or,",
    "with --check, a bad argument.",
};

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

void WriteLines(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) platform::WriteLine(line);
}

}  // namespace

void ReadArguments(const std::vector<std::string>& arguments) {
  TargetPath.clear();
  BadArgument = false;
  ModifiedCount = 0;
  Settings = Options();
  Requested = Request::Convert;
  bool help = false;
  bool version = false;
  for (const std::string& argument : arguments) {
    if (platform::IsSameOption(argument, "-s"))
      ConvertEcho = false;
    else if (platform::IsSameOption(argument, "--exact"))
      Settings.Rules = TagRules::Php;
    else if (platform::IsSameOption(argument, "--keep-encoding"))
      Settings.Encoding = TextEncoding::AsItIs;
    else if (platform::IsSameOption(argument, "--check"))
      Settings.Mode = RunMode::Check;
    else if (platform::IsSameOption(argument, "--help"))
      help = true;
    else if (platform::IsSameOption(argument, "--version"))
      version = true;
    else if (argument.size() >= kExtOption.size() &&
             platform::IsSameOption(std::string_view(argument).substr(0, kExtOption.size()), kExtOption))
      BadArgument |= !ReadExtensions(std::string_view(argument).substr(kExtOption.size()), Settings.Extensions);
    else if (platform::IsFile(argument) || platform::IsDirectory(argument))
      TargetPath = argument;
    else
      BadArgument = true;
  }
  if (help)
    Requested = Request::Help;
  else if (version)
    Requested = Request::Version;
}

int Run() {
  ReadArguments(platform::Arguments());
  const bool check = Settings.Mode == RunMode::Check;
  if (Requested == Request::Version) {
    platform::WriteLine(kBanner);
    return 0;
  }
  // A check lists tags and nothing else, for editors and CI to read.
  if (!check || Requested == Request::Help) {
    platform::WriteLine(kBanner);
    platform::WriteLine("");
  }
  if (Requested == Request::Help) {
    WriteLines(kUsage);
    WriteLines(kOptionHelp);
    return 0;
  }
  if (TargetPath.empty() || BadArgument) {
    WriteLines(kUsage);
    // A check that checked nothing must not pass.
    return check ? 1 : 0;
  }
  ProcessPath(TargetPath, ModifiedCount, Settings);
  if (check) return ModifiedCount == 0 ? 0 : 2;
  if (ModifiedCount == 0) platform::WriteLine("No files have been modified.");
  return 0;
}
