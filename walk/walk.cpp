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

  platform::DirSearch search(dirPath);
  platform::DirEntry entry;
  while (search.Next(entry)) {
    if (entry.Name == "." || entry.Name == "..") continue;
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

void ProcessPath(const std::string& Path, int32_t& ModifiedCount, bool ConvertEcho) {
  WalkPath(Path, [&](const std::string& file) { ConvertFile(file, ModifiedCount, ConvertEcho); });
}
