#include "walk/walk.h"

#include <algorithm>
#include <vector>

#include "convert/convert.h"
#include "platform/platform.h"

namespace {

using Visitor = std::function<void(const std::string&)>;

void WalkDirectory(const std::string& dirPath, const Visitor& visit,
                   std::vector<platform::FileId>& ancestors) {
  platform::FileId id;
  if (!platform::GetDirectoryId(dirPath, id)) return;
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return;
  ancestors.push_back(id);

  // The listing is read whole and closed before anything below it is
  // walked: an open listing per level would run out of open files in a
  // deep tree, and a listing read while the conversion adds backups and
  // replaces files could show those again.
  std::vector<platform::DirEntry> entries;
  {
    platform::DirSearch search(dirPath);
    for (platform::DirEntry entry; search.Next(entry);)
      if (entry.Name != "." && entry.Name != "..") entries.push_back(std::move(entry));
  }
  for (const platform::DirEntry& entry : entries) {
    std::string path = dirPath + entry.Name;
    if (entry.IsDirectory) {
      path += platform::kSeparator;
      WalkDirectory(path, visit, ancestors);
    } else {
      visit(path);
    }
  }
  ancestors.pop_back();
}

}  // namespace

void WalkPath(const std::string& Path, const Visitor& Visit) {
  std::string dirPath = Path;
  if (dirPath.empty() || dirPath.back() != platform::kSeparator) dirPath += platform::kSeparator;
  if (!platform::IsDirectory(dirPath)) {
    Visit(Path);
    return;
  }
  std::vector<platform::FileId> ancestors;
  WalkDirectory(dirPath, Visit, ancestors);
}

void ProcessPath(const std::string& Path, int32_t& ModifiedCount, const Options& options) {
  WalkPath(Path, [&](const std::string& file) { ConvertFile(file, ModifiedCount, options); });
}
