#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "walk/exclude.h"
#include "platform/file_system.h"
#include "platform/platform.h"

// Where a path of the run comes from.
enum class Origin {
  Walked,         // found in a folder given
  Given,          // given itself, on the command line or in a list
  StandardInput,  // "-": one script read from standard input
  Unlisted,       // a folder that could not be listed: Failure says why
  NotFollowed,    // a link the run does not follow: Failure says whose
};

// A path of the run that is not a folder, as the walk meets it.
struct WalkEntry {
  std::string Path;
  Origin From = Origin::Given;
  // The folder given that Path was found in, with its separator: Path
  // starts with it. Empty unless walked.
  std::string Root;
  bool Listed = false;  // given after "--" or in a list: must exist
  std::string Failure;  // why an Unlisted folder could not be listed
  bool Folder = false;  // a NotFollowed link leads to a folder
  // False where its folder's listing showed no journal of a stopped
  // rewrite: none beside it needs looking for. (A run leaves one only
  // when it is stopped, so one left before this run shows in the listing.)
  bool MayHaveJournal = true;
};

// A path the run is given.
struct GivenPath {
  std::string Path;
  bool Listed = false;  // after "--" or in a "--files-from" list
};

// What the walk leaves out, and when it must wait before listing a folder.
struct WalkSettings {
  const ExcludeList* Excludes = nullptr;
  // A folder never walked into (where the backups go), however it is
  // reached; looked for afresh at every folder, since the run may make it.
  std::string SkipPath;
  // Called before a folder is listed that what the run has written so far
  // could have changed: one listed before in this run, or any folder when
  // EveryListingWaits. Returns once everything before it is done.
  std::function<void()> CatchUp;
  bool EveryListingWaits = false;
};

// Calls Visit for Path itself when it is not a directory, and otherwise for
// every entry below it that is not a directory, depth first, in the order
// the file system lists them. Each subdirectory is walked completely before
// the next entry; a directory that cannot be listed, or that is one of the
// directories being walked (reached again through a link), is passed over,
// and so is a link that platform::LinkRefusal does not let the run follow.
// A directory is listed once, as it stands when the walk reaches it. Every
// look goes through files.
void WalkPath(const std::string& Path, platform::FileSystem& files,
              const std::function<void(const std::string&)>& Visit);

// Walks each path in order as WalkPath does, leaving out what the
// exclusions name (a folder excluded is not listed at all): "-" stands for
// standard input, a path that is not a folder is handed on as it is, and
// so is, as Unlisted, a folder that cannot be listed, and as NotFollowed a
// link to a file or folder that the run may not follow. Folders below a
// folder given are entered from their parent, never through a link put in
// their place after they were listed unless the link may be followed.
void WalkPaths(const std::vector<GivenPath>& paths, const WalkSettings& settings, platform::FileSystem& files,
               const std::function<void(WalkEntry&&)>& visit);

// Whether the exclusions leave out a file given by this path: it is matched
// as written, and so is each folder in it, from below its last "..".
bool IsExcluded(std::string_view given, const ExcludeList& excludes);

// Whether a relative path has a ".." part (a name that only starts with
// two dots, such as "..old.php", is no such part).
bool ClimbsUp(std::string_view path);

// The path below the folder given, or for a path given itself, the path as
// written without a leading "./": what exclusions and backup folders go by.
std::string RelativePath(const WalkEntry& entry);
