// The files of other extensions a walk meets, looked at for short open tags
// that the run does not take: templates and includes (.phtml, .inc, .tpl)
// that PHP runs as well, which --ext would take in.

#include <algorithm>
#include <array>

#include "scan/scan.h"
#include "scan/search.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace {

// Larger files are no templates a person wrote.
constexpr uint64_t kLargestLookedAt = uint64_t{1} << 20;

// Extensions whose files hold no PHP code that a run should take: backups
// and the like, which hold old copies of scripts, text, and the usual
// assets of a site, which are large or never hold a short tag.
constexpr std::array<std::string_view, 50> kNeverPhp = {
    ".bak", ".old", ".orig", ".save", ".sav", ".swp", ".tmp", ".temp", ".backup", ".dist", ".rej", ".patch",
    ".diff", ".txt", ".md", ".log", ".csv", ".json", ".xml", ".svg", ".js", ".mjs", ".css", ".map", ".png",
    ".jpg", ".jpeg", ".gif", ".ico", ".webp", ".bmp", ".pdf", ".zip", ".gz", ".tgz", ".bz2", ".xz", ".7z",
    ".rar", ".jar", ".mp3", ".mp4", ".webm", ".woff", ".woff2", ".ttf", ".eot", ".otf", ".swf", ".sql"};

std::string LowerExtension(std::string_view path) {
  std::string extension(platform::Extension(path));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool IsLookedAt(const WalkEntry& entry, const ScanOptions& options) {
  if (IsScript(entry, options)) return true;
  if (!options.LookAtOtherFiles || entry.From != Origin::Walked) return false;
  const std::string extension = LowerExtension(entry.Path);
  // A name that is all extension (".htaccess") or has none: no --ext takes it.
  const size_t name = entry.Path.find_last_of(platform::kSeparator == '/' ? "/" : "/\\") + 1;
  if (extension.size() < 2 || extension.size() > 12 || entry.Path.size() - name == extension.size()) return false;
  return std::find(kNeverPhp.begin(), kNeverPhp.end(), extension) == kNeverPhp.end();
}

bool HoldsShortOpenTag(std::string_view text) {
  PairFinder opens(text, '<', '?');
  for (size_t at = opens.Next(0); at != std::string_view::npos; at = opens.Next(at + 2)) {
    if (at + 2 >= text.size()) return false;
    const char follower = text[at + 2];
    if (!IsBlank(follower) && follower != '\r' && follower != '\n' && follower != '=') continue;
    size_t before = at;
    while (before > 0 && IsBlank(text[before - 1])) --before;
    if (before == 0 || text[before - 1] == '\n' || text[before - 1] == '\r' || text[before - 1] == '>') return true;
  }
  return false;
}

bool LookAtOtherFile(FileWork& work, platform::FileSystem& files, const ReadBudget& budget) {
  try {
    const auto file = files.Open(work.Entry.Path);
    if (file->Size() > kLargestLookedAt) return true;
    if (budget && !budget(file->Size())) return false;
    work.Stamp = file->Stamp();
    work.OtherHoldsShortTag = HoldsShortOpenTag(file->Read(work.Bytes, false));
  } catch (const platform::Error&) {
    // Not ours to read: it goes unsaid.
  }
  return true;
}
