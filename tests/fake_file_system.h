#pragma once
// A file system held in memory, for running a whole run in-process: it
// counts every operation the run makes, can fail any one of them with a
// chosen error or stop the process there, can let another process change a
// file at a chosen step, and shows what stands on disk at any moment, and
// what a power cut would leave of what was not yet flushed. One thread
// uses it at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace fake {

// Raised where the process is stopped, as a kill would stop it. No
// std::exception: the code under test catches none of it by type, and
// from then on the file system changes nothing.
struct ProcessStopped {};

// What happens at a chosen operation.
enum class Fault {
  None,
  Stop,     // the process is stopped there (ProcessStopped)
  NoSpace,  // it fails with ENOSPC
  IoError,  // it fails with EIO
};

// What stands at a path, as a test looks at it.
struct FileState {
  std::shared_ptr<const std::string> Data;
  const std::string& Content() const { return *Data; }
  uint32_t Mode = 0644;
  uint32_t Owner = 0;
  uint64_t Index = 0;
  uint32_t Links = 1;
  std::map<std::string, std::string> Attributes;
};

using Tree = std::map<std::string, FileState>;

class FakeFileSystem final : public platform::FileSystem {
 public:
  // What Linux's file system can do, and what Windows' can.
  static platform::Abilities LinuxLike();
  static platform::Abilities WindowsLike();

  explicit FakeFileSystem(platform::Abilities can = LinuxLike(), uint32_t user = 1000);
  ~FakeFileSystem() override;
  // Another file system holding the same tree, with no faults or changes
  // to come: what a test starts each run from.
  std::unique_ptr<FakeFileSystem> Clone() const;

  // --- Making the tree (no operation of the run's) ----------------------
  void MakeFolder(const std::string& path);
  void Put(const std::string& path, const std::string& content, uint32_t mode = 0644);
  void HardLink(const std::string& existing, const std::string& path);

  // --- Faults and other processes -----------------------------------------
  // The operation numbered call (from 1) meets fault. An error fails it as
  // the system's call would fail (an operation that changes nothing on disk
  // fails as that call fails for EIO).
  void FaultAt(uint64_t call, Fault fault);
  // Another process makes change just before the operation numbered call.
  void ChangeAt(uint64_t call, std::function<void(FakeFileSystem&)> change);
  // What another process does, at once and counted as none of the run's.
  // An append waits while the run holds a write lease on the file.
  void Append(const std::string& path, const std::string& bytes);
  void Chmod(const std::string& path, uint32_t mode);
  // A new file with content renamed over path.
  void Replace(const std::string& path, const std::string& content);
  // Forgets the faults and changes, and counts from 0 again; a stopped
  // process's file system is alive again for the next run.
  void Reset();

  // --- Looking ------------------------------------------------------------
  // The operations counted so far, and what each was.
  uint64_t Calls() const { return calls_; }
  const std::vector<std::string>& Log() const { return log_; }
  // Whether the operation numbered call changed what stands on disk.
  bool ChangesDisk(uint64_t call) const { return call >= 1 && call <= changing_.size() && changing_[call - 1]; }
  bool Stopped() const { return stopped_; }
  // Every file in the tree by path: as it stands, or as a power cut now
  // would leave it (what was not flushed is lost: a file keeps what it
  // held when last put on disk).
  Tree Files(bool afterPowerCut = false) const;
  // Whether path names one of the temporary files the run makes.
  bool IsTemporary(const std::string& path) const;

  // --- platform::FileSystem ----------------------------------------------
  platform::Abilities Can() const override { return can_; }
  uint32_t User() const override { return user_; }
  uint32_t Group() const override { return user_; }
  int LastFailure() const override;
  platform::Error FailureOf(const std::string& shownPath, platform::Access access, int failure) override;
  void CheckPath(const std::string& path) override;
  bool Stamp(const std::string& path, platform::FileStamp& stamp) override;
  platform::EntryKind KindOf(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  std::string LinkRefusal(const std::string& path) override;
  bool DirectoryId(const std::string& path, platform::FileId& id) override;
  std::string ResolvedPath(const std::string& path) override;
  std::string PlaceOf(const std::string& path) override;
  std::string AbsolutePath(const std::string& path) override;
  void RequireExisting(const std::string& path) override;
  void CreateFolders(const std::string& path) override;
  bool RemoveFolderIfEmpty(const std::string& path) override;
  bool IsOwnTemporaryName(std::string_view name) override;
  std::unique_ptr<platform::Directory> OpenDirectory(const std::string& dirPath) override;
  std::unique_ptr<platform::Directory> OpenDirectory(const platform::Directory& parent, const std::string& name,
                                                     const std::string& dirPath) override;
  std::unique_ptr<platform::OpenFile> Open(const std::string& path) override;
  platform::Place PlaceIn(const std::string& path) override;
  bool Look(const platform::Place& place, platform::Entry& entry) override;
  std::unique_ptr<platform::OpenFile> OpenAt(const platform::Place& place) override;
  std::unique_ptr<platform::Writer> OpenToWrite(const platform::Place& place) override;
  std::unique_ptr<platform::Writer> Create(const platform::Place& beside, const platform::FileStamp& like) override;
  std::unique_ptr<platform::Writer> CopyOf(platform::OpenFile& from, const platform::Place& content,
                                           const platform::Place& beside) override;
  bool Name(const platform::Place& from, const platform::Place& to) override;
  platform::ExchangeResult Exchange(const platform::Place& one, const platform::Place& other) override;
  bool Rename(const platform::Place& from, const platform::Place& to, platform::RenameWay way) override;
  bool Remove(const platform::Place& place) override;
  void FlushFolder(const platform::Place& place) override;
  bool FlushVolume(const platform::Place& place) override;
  std::unique_ptr<platform::WritingTurn> BeginWriting(const std::vector<platform::FileStamp>& files) override;

  // What the handles share with it.
  struct Node;
  class File;
  class NewFile;
  class Folder;
  class Lease;

  // Starts an operation of the run's: counts it, lets another process's
  // change due there happen, and tells the fault it meets. Raises
  // ProcessStopped where the process stops, and once stopped, for every
  // operation not made while that unwinds (which changes nothing: Dead).
  enum class Outcome { Go, Fail, Dead };
  // changes: the operation changes what stands on disk.
  Outcome Step(const char* what, int& failure, bool changes = false);
  Node& NodeOf(uint64_t index);
  void Touch(Node& node, bool content);
  void ReleaseWriteLease(uint64_t index);

 private:
  uint64_t Resolve(const std::string& path) const;  // 0 for none
  uint64_t ParentOf(const std::string& path, std::string& name) const;
  uint64_t EntryIn(uint64_t folder, const std::string& name) const;
  void Link(uint64_t folder, const std::string& name, uint64_t index);
  void Unlink(uint64_t folder, const std::string& name);
  uint64_t NewNode(bool folder, uint32_t mode, uint32_t owner);
  platform::FileStamp StampOf(const Node& node) const;
  bool Failed(int failure);
  void Walk(uint64_t folder, const std::string& path, bool durable, Tree& tree) const;

  platform::Abilities can_;
  uint32_t user_;
  std::map<uint64_t, std::unique_ptr<Node>> nodes_;
  uint64_t nextIndex_ = 1;
  int64_t clock_ = 1000;
  uint64_t calls_ = 0;
  std::vector<std::string> log_;
  std::vector<bool> changing_;
  std::map<uint64_t, Fault> faults_;
  std::map<uint64_t, std::function<void(FakeFileSystem&)>> changes_;
  // Appends another process waits to make until a write lease goes.
  std::map<uint64_t, std::vector<std::string>> waiting_;
  bool stopped_ = false;
  unsigned temporaries_ = 0;
};

}  // namespace fake
