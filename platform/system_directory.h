/*
 * Puts platform::Folder behind the Directory interface by forwarding to it: a subfolder is opened
 * from its parent's Folder, and a listing runs through a DirSearch that lives for one call.
 */
#pragma once
// A folder open for the walk, as the system's file system hands it out on
// every system: platform::Folder and its listing.

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/platform.h"

namespace platform {

class SystemDirectory final : public Directory {
 public:
  explicit SystemDirectory(const std::string& dirPath) : folder_(dirPath) {}
  SystemDirectory(const SystemDirectory& parent, const std::string& name, const std::string& dirPath)
      : folder_(parent.folder_, name, dirPath) {}
  bool IsOpen() const override { return folder_.IsOpen(); }
  const std::string& NotFollowed() const override { return folder_.NotFollowed(); }
  const std::string& Failure() const override { return folder_.Failure(); }
  FileId Id() const override { return folder_.Id(); }
  bool Suspend(const Directory& child) override {
    // The cast is unchecked, so child must be a SystemDirectory too; Resume needs the same child,
    // still open, to find the way back up.
    return folder_.Suspend(static_cast<const SystemDirectory&>(child).folder_);
  }
  bool Resume(const Directory& child) override {
    return folder_.Resume(static_cast<const SystemDirectory&>(child).folder_);
  }
  std::string List(std::vector<DirEntry>& entries) override {
    DirSearch search(folder_);
    // Entries are added after whatever the vector already holds. Moving from entry is fine, since
    // Next assigns its name again before the next use.
    for (DirEntry entry; search.Next(entry);)
      if (entry.Name != "." && entry.Name != "..") entries.push_back(std::move(entry));
    return search.Failure();
  }

 private:
  Folder folder_;
};

}  // namespace platform
