#include "walk/walk.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace {

using Visitor = std::function<void(WalkEntry&&)>;

// Folders this deep and less stay open while the walk is below them.
constexpr size_t kOpenLevels = 64;

// "a/./b//c" as "a/b/c", with the platform's separator; "./" in front is
// dropped.
std::string WithoutDotParts(std::string_view path) {
  std::string out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of(std::string_view("/\\", platform::kSeparator == '\\' ? 2 : 1), at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += platform::kSeparator;
      out += part;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

bool ClimbsUp(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(platform::kSeparator, at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

bool IsExcluded(std::string_view given, const ExcludeList& excludes) {
  if (excludes.Empty()) return false;
  std::string path = WithoutDotParts(given);
  // What lies above a ".." is outside the folder it is written from.
  size_t below = 0;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find(platform::kSeparator, at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) below = end + 1;
    at = end + 1;
  }
  path.erase(0, std::min(below, path.size()));
  for (size_t end = path.find(platform::kSeparator); end != std::string::npos;
       end = path.find(platform::kSeparator, end + 1))
    if (excludes.Excludes(std::string_view(path).substr(0, end), true, platform::kSeparator)) return true;
  return !path.empty() && excludes.Excludes(path, false, platform::kSeparator);
}

namespace {

class Walk {
 public:
  Walk(const WalkSettings& settings, platform::FileSystem& files, const Visitor& visit)
      : settings_(settings), files_(files), visit_(visit) {}

  void Path(const GivenPath& given) {
    if (given.Path == "-") {
      visit_(WalkEntry{given.Path, Origin::StandardInput, {}, false, {}});
      return;
    }
    if (Excluded(given.Path)) return;
    std::string dirPath = given.Path;
    if (dirPath.empty() || dirPath.back() != platform::kSeparator) dirPath += platform::kSeparator;
    if (!files_.IsDirectory(dirPath)) {
      if (std::string refusal = files_.LinkRefusal(given.Path); !refusal.empty())
        visit_(WalkEntry{given.Path, Origin::NotFollowed, {}, given.Listed, std::move(refusal), false});
      else
        visit_(WalkEntry{given.Path, Origin::Given, {}, given.Listed, {}});
      return;
    }
    root_ = dirPath;
    const std::unique_ptr<platform::Directory> folder = files_.OpenDirectory(dirPath);
    if (!folder->NotFollowed().empty()) {
      visit_(WalkEntry{given.Path, Origin::NotFollowed, {}, given.Listed, folder->NotFollowed(), true});
      return;
    }
    Directory(*folder, dirPath);
  }

 private:
  // A file given is matched as written, and so is each folder in it, from
  // below the last ".."; a folder given is not: what lies below it is.
  bool Excluded(const std::string& given) const {
    if (!settings_.Excludes || settings_.Excludes->Empty() || files_.IsDirectory(given)) return false;
    return IsExcluded(given, *settings_.Excludes);
  }

  bool ExcludedBelowRoot(const std::string& path, bool isDirectory) const {
    if (!settings_.Excludes || settings_.Excludes->Empty()) return false;
    return settings_.Excludes->Excludes(std::string_view(path).substr(root_.size()), isDirectory,
                                        platform::kSeparator);
  }

  void Directory(platform::Directory& folder, const std::string& dirPath) {
    if (!folder.IsOpen()) {
      // Gone since it was listed, or it cannot be entered at all.
      if (!folder.Failure().empty()) visit_(WalkEntry{dirPath, Origin::Unlisted, root_, false, folder.Failure()});
      return;
    }
    const platform::FileId id = folder.Id();
    if (platform::FileId skip; !settings_.SkipPath.empty() && files_.DirectoryId(settings_.SkipPath, skip) &&
                               id == skip)
      return;
    if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) return;
    // What the run wrote so far shows in a folder listed a second time,
    // as it would to a walk that lists each folder only when it gets there.
    const bool listedBefore = !listed_.insert({id.Volume, id.Index}).second;
    if (settings_.CatchUp && (listedBefore || settings_.EveryListingWaits)) settings_.CatchUp();
    ancestors_.push_back(id);

    // The listing is read whole and closed before anything below it is
    // walked: an open listing per level would run out of open files in a
    // deep tree, and a listing read while the conversion adds backups and
    // replaces files could show those again.
    std::vector<platform::DirEntry> entries;
    if (std::string failure = folder.List(entries); !failure.empty())
      visit_(WalkEntry{dirPath, Origin::Unlisted, root_, false, std::move(failure)});
    const bool journals = std::any_of(entries.begin(), entries.end(), [](const platform::DirEntry& entry) {
      return std::string_view(entry.Name).ends_with(platform::kJournalSuffix);
    });
    std::erase_if(entries, [&](const platform::DirEntry& entry) { return files_.IsOwnTemporaryName(entry.Name); });
    for (const platform::DirEntry& entry : entries) {
      std::string path = dirPath + entry.Name;
      if (ExcludedBelowRoot(path, entry.IsDirectory)) continue;
      if (!entry.NotFollowed.empty()) {
        visit_(WalkEntry{std::move(path), Origin::NotFollowed, root_, false, entry.NotFollowed, entry.IsDirectory});
      } else if (entry.IsDirectory) {
        // Opened from this folder: a link put in its place since it was
        // listed is followed only as a link in the listing would be.
        const std::unique_ptr<platform::Directory> child =
            files_.OpenDirectory(folder, entry.Name, path + platform::kSeparator);
        if (!child->NotFollowed().empty()) {
          visit_(WalkEntry{std::move(path), Origin::NotFollowed, root_, false, child->NotFollowed(), true});
          continue;
        }
        // Deep down a folder is let go while the walk is below it: a tree
        // can be deeper than the files a process may have open.
        const bool suspended = ancestors_.size() >= kOpenLevels && folder.Suspend(*child);
        Directory(*child, path + platform::kSeparator);
        if (suspended && !folder.Resume(*child)) {
          visit_(WalkEntry{dirPath, Origin::Unlisted, root_, false, "Moved while it was walked"});
          break;
        }
      } else {
        WalkEntry walked{std::move(path), Origin::Walked, root_, false, {}};
        walked.MayHaveJournal = journals;
        visit_(std::move(walked));
      }
    }
    ancestors_.pop_back();
  }

  const WalkSettings& settings_;
  platform::FileSystem& files_;
  const Visitor& visit_;
  std::string root_;
  std::vector<platform::FileId> ancestors_;
  std::set<std::pair<uint64_t, uint64_t>> listed_;
};

}  // namespace

void WalkPaths(const std::vector<GivenPath>& paths, const WalkSettings& settings, platform::FileSystem& files,
               const Visitor& visit) {
  Walk walk(settings, files, visit);
  for (const GivenPath& path : paths) walk.Path(path);
}

void WalkPath(const std::string& Path, platform::FileSystem& files,
              const std::function<void(const std::string&)>& Visit) {
  // The one path of the plain command line is never "-".
  std::string dirPath = Path;
  if (dirPath.empty() || dirPath.back() != platform::kSeparator) dirPath += platform::kSeparator;
  if (!files.IsDirectory(dirPath)) {
    Visit(Path);
    return;
  }
  WalkPaths({GivenPath{Path, false}}, WalkSettings(), files, [&](WalkEntry&& entry) { Visit(entry.Path); });
}

std::string RelativePath(const WalkEntry& entry) {
  if (entry.From == Origin::Walked) return entry.Path.substr(entry.Root.size());
  return WithoutDotParts(entry.Path);
}
