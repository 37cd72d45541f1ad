/*
 * Keeps a whole file system in memory for tests, as numbered nodes that folders list by name, so
 * hard links and renames work on indices rather than on paths. Operations of the run under test go
 * through Step, which counts and logs them, lets another process act, and then raises the fault
 * set for that call. Handles keep only an index and a reference to the file system, which must
 * outlive them. Each node holds its present content and the content last flushed, so a test can
 * see what a power cut leaves. Reset must come between a stopped run and the next.
 */
#include "tests/fake_file_system.h"

#include <cerrno>
#include <cstring>
#include <exception>

namespace fake {

using platform::Entry;
using platform::EntryKind;
using platform::FileStamp;
using platform::Place;

namespace {

constexpr std::string_view kTemporaryPrefix = ".larkspan-fake-";
// The value under this name carries the index of the node it was put on, so copying attributes to
// another node leaves it out.
constexpr std::string_view kMark = "user.larkspan.backup";

// Kept per thread like errno, and shared by the fakes used on that thread. The handles' Go methods
// set it to EIO even when the step succeeds, so it means something only right after a failure.
thread_local int t_failure = 0;

// A folder the run holds: its node, whatever its path becomes.
struct HeldNode final : platform::HeldFolder {
  explicit HeldNode(uint64_t index) : Index(index) {}
  uint64_t Index;
};

// The cast is unchecked: a place must hold a HeldNode, as those from PlaceIn, Open and Create do.
uint64_t FolderOf(const Place& place) { return static_cast<const HeldNode&>(*place.Folder).Index; }

// The path without "." parts, doubled separators or one at its end, ".."
// taking the part before it away.
std::string Normal(const std::string& path) {
  // "/a//b/./../c/" gives a, b, then loses b to "..", then gains c: "/a/c". A ".." at the root has
  // nothing to take away, and a relative "a/b" becomes "/a/b".
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string normal;
  for (const std::string& part : parts) normal += "/" + part;
  return normal.empty() ? "/" : normal;
}

// Expects a path from Normal: "/a/b" gives "/a", while "/a" and "/" both give "/", which ends the
// climbs that call this repeatedly.
std::string FolderPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Nodes stay in the table after their last name is gone, so an open handle can go on using an
// unlinked or replaced file by its index.
struct FakeFileSystem::Node {
  uint64_t Index = 0;
  bool IsFolder = false;
  // What it holds, and what it held when last put on disk; a tree a test
  // took shares them until either changes.
  std::shared_ptr<std::string> Content = std::make_shared<std::string>();
  // Must stay declared after Content, which it copies. A new file starts with both on the same
  // empty string, so until a flush a power cut leaves it empty.
  std::shared_ptr<std::string> Durable = Content;
  uint32_t Mode = 0644;
  uint32_t Owner = 0;
  int64_t Accessed = 0;
  int64_t Modified = 0;
  // The times are ticks of clock_, not real time, except where SetTimes or CopyOf puts in given
  // values.
  int64_t Changed = 0;
  std::map<std::string, std::string> Attributes;
  std::map<std::string, uint64_t> Entries;
  // The number of folder entries that lead here; Link and Unlink keep it in step. The root has 1
  // though no folder lists it.
  uint32_t Links = 0;
  // How often another process opened it to write: what breaks a read lease.
  uint64_t WriteOpens = 0;
  // While set, Append queues its bytes instead of writing them.
  bool WriteLease = false;
};

namespace {

// The content of node to change: its own, no longer shared with what was
// put on disk or with a tree a test took.
std::string& Writable(FakeFileSystem::Node& node) {
  // Flush makes Content and Durable one string. Without this copy the next write would change the
  // flushed bytes too, and any Tree or clone sharing them. Do not keep the returned reference
  // across a flush.
  if (node.Content.use_count() > 1) node.Content = std::make_shared<std::string>(*node.Content);
  return *node.Content;
}

}  // namespace

// --- Handles -------------------------------------------------------------------

class FakeFileSystem::Lease final : public platform::ReadLease {
 public:
  // Remembers the count of outside opens at this moment; Broken compares against it later, so only
  // opens after the lease was taken break it.
  Lease(FakeFileSystem& files, uint64_t index, bool held)
      : files_(files), index_(index), held_(held), opens_(files.NodeOf(index).WriteOpens) {}
  bool Busy() const override { return false; }
  bool Broken() const override {
    // A lease that was not granted, or was released, never reports broken and takes no step.
    if (!held_) return false;
    int failure = 0;
    // When the look itself fails nothing is known about writers, so the lease counts as broken.
    if (files_.Step("look at the lease", failure) != Outcome::Go) return true;
    return files_.NodeOf(index_).WriteOpens != opens_;
  }
  void Release() override { held_ = false; }

 private:
  FakeFileSystem& files_;
  uint64_t index_;
  bool held_;
  uint64_t opens_;
};

class FakeFileSystem::File final : public platform::OpenFile {
 public:
  // Stamp and times are taken once, at opening, and stay as they were; StampNow asks the node
  // again. Comparing the two shows whether the file changed in between.
  File(FakeFileSystem& files, uint64_t index, Place entry, std::string path)
      : files_(files), index_(index), entry_(std::move(entry)), path_(std::move(path)) {
    const Node& node = files_.NodeOf(index_);
    stamp_ = files_.StampOf(node);
    times_ = {node.Accessed, node.Modified};
  }
  uint64_t Index() const { return index_; }
  const std::string& Path() const override { return path_; }
  FileStamp Stamp() const override { return stamp_; }
  platform::FileTimes Times() const override { return times_; }
  // The bytes are copied out because ReadBytes gives a view into the node, which a later write may
  // change. The result points into buffer and lasts only as long as that does.
  std::string_view Read(platform::Buffer& buffer, bool) override {
    const std::string_view bytes = ReadBytes();
    buffer.Reserve(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    return {buffer.Data(), bytes.size()};
  }
  std::string_view Read(std::string& buffer) override {
    const std::string_view bytes = ReadBytes();
    // The buffer only grows, so it may be longer than the file with old bytes behind; the returned
    // view, not buffer.size(), tells what was read.
    if (buffer.size() < bytes.size()) buffer.resize(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return {buffer.data(), bytes.size()};
  }
  void Suspend() override {}
  bool Resume() override { return true; }
  void Close() override {}
  Place Entry() const override { return entry_; }
  Place Content() override { return entry_; }
  bool StampNow(FileStamp& stamp) override {
    if (!Go("look at the open file")) return false;
    stamp = files_.StampOf(files_.NodeOf(index_));
    return true;
  }
  platform::BackupMark Mark() override {
    platform::BackupMark mark;
    if (!Go("read the mark")) {
      // A failed read sets Kept just as a system with marks does; only a system without marks
      // returns the mark as it was constructed.
      mark.Kept = true;
      return mark;
    }
    if (!files_.Can().Marks) return mark;
    mark.Kept = true;
    const auto& attributes = files_.NodeOf(index_).Attributes;
    const auto found = attributes.find(std::string(kMark));
    if (found == attributes.end() || !found->second.starts_with("1 ")) return mark;
    // With "1 7 /a/b" the search from 2 finds the space at 3, so the index is "7" and the rest
    // from 4 is "/a/b". Only this first space counts, so the rest may hold spaces itself.
    const size_t space = found->second.find(' ', 2);
    if (space == std::string::npos) return mark;
    mark.Index = std::stoull(found->second.substr(2, space - 2));
    mark.Present = true;
    mark.Of = found->second.substr(space + 1);
    return mark;
  }
  platform::MarkResult PutMark(const std::string& of) override {
    if (!Go("mark", true)) return platform::MarkResult::Refused;
    if (!files_.Can().Marks) return platform::MarkResult::Unsupported;
    Node& node = files_.NodeOf(index_);
    // Writes the form Mark reads back. The index is included so that a mark which reached another
    // node can be told from one put on this node.
    node.Attributes[std::string(kMark)] = "1 " + std::to_string(index_) + " " + of;
    files_.Touch(node, false);
    return platform::MarkResult::Put;
  }
  void TakeMarkOff() override {
    if (!Go("take the mark off", true)) return;
    Node& node = files_.NodeOf(index_);
    // The change time moves only if there was a mark to take off, so a needless call leaves the
    // stamp alone.
    if (node.Attributes.erase(std::string(kMark))) files_.Touch(node, false);
  }
  platform::LinkResult LinkAs(const Place&, const Place& at, const std::string& shownPath) override {
    if (!Go("link " + at.Shown, true)) files_.Fail(shownPath, platform::Access::Create);
    // Link would silently replace the name, so an existing entry has to be refused first. The code
    // here counts on Fail not returning.
    if (files_.EntryIn(FolderOf(at), at.Name)) files_.Fail(shownPath, platform::Access::Create, EEXIST);
    files_.Link(FolderOf(at), at.Name, index_);
    files_.Touch(files_.NodeOf(index_), false);
    return platform::LinkResult::Linked;
  }
  std::unique_ptr<platform::ReadLease> TakeLease() override {
    // A failed step still gives a lease object, one that is not held, so the caller never gets
    // null.
    const bool held = Go("take a lease");
    return std::make_unique<Lease>(files_, index_, held && files_.Can().Leases);
  }

 private:
  // Passes one operation through Step and keeps its failure for LastFailure. A stopped process
  // usually leaves as an exception from Step, so false means a fault, or a call made during
  // unwinding.
  bool Go(const std::string& what, bool changes = false) {
    int failure = 0;
    const Outcome outcome = files_.Step(what.c_str(), failure, changes);
    t_failure = outcome == Outcome::Fail ? failure : EIO;
    return outcome == Outcome::Go;
  }
  // What a read of the size it was opened with gets.
  std::string_view ReadBytes() {
    if (!Go("read " + path_)) throw platform::Error("EReadError", "Stream read error");
    const std::string& now = *files_.NodeOf(index_).Content;
    // Opened at 10 bytes, a file now 6 long is an error, while one now 14 long gives its first 10:
    // what was added later is not seen.
    if (now.size() < stamp_.Size) throw platform::Error("EReadError", "Stream read error");
    return std::string_view(now).substr(0, stamp_.Size);
  }

  FakeFileSystem& files_;
  uint64_t index_;
  Place entry_;
  std::string path_;
  FileStamp stamp_;
  platform::FileTimes times_;
};

class FakeFileSystem::NewFile final : public platform::Writer {
 public:
  // Made is the stamp at construction: before any write for Create, after the content is in place
  // for CopyOf.
  NewFile(FakeFileSystem& files, uint64_t index, Place at)
      : files_(files), index_(index), at_(std::move(at)), made_(files.StampOf(files.NodeOf(index))) {}
  ~NewFile() override {
    // Runs when a stopped run unwinds too, so it lets go without a step. Appends that waited for
    // the lease land now.
    if (lease_) files_.ReleaseWriteLease(index_);
  }
  const Place& At() const override { return at_; }
  const FileStamp& Made() const override { return made_; }
  bool Write(std::string_view bytes) override {
    // A fault comes before any byte is stored, so a write happens whole or not at all.
    if (!Go("write " + at_.Shown, true)) return false;
    Node& node = files_.NodeOf(index_);
    std::string& content = Writable(node);
    // Grows but never shrinks: 4 bytes at offset 8 of a 10-byte file make it 12, while 4 bytes at
    // offset 0 leave the last 6 in place. A gap past the end fills with zero bytes.
    if (content.size() < offset_ + bytes.size()) content.resize(offset_ + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ += bytes.size();
    files_.Touch(node, true);
    return true;
  }
  bool WriteAt(uint64_t offset, std::string_view bytes) override {
    // Write moves the offset, so it is put back afterwards and the next plain Write goes on where
    // the last one ended.
    const uint64_t was = offset_;
    offset_ = offset;
    const bool written = Write(bytes);
    offset_ = was;
    return written;
  }
  bool Rewind() override {
    if (!Go("seek")) return false;
    offset_ = 0;
    return true;
  }
  bool Truncate(uint64_t size) override {
    if (!Go("truncate " + at_.Shown, true)) return false;
    Node& node = files_.NodeOf(index_);
    // The offset stays where it was. A size above the present one extends the file with zero
    // bytes.
    Writable(node).resize(size);
    files_.Touch(node, true);
    return true;
  }
  // Changes nothing in the node; it is a step so that a test can make the reservation fail.
  bool Reserve(uint64_t) override { return Go("take room", true); }
  bool Flush() override {
    if (!Go("flush " + at_.Shown, true)) return false;
    Node& node = files_.NodeOf(index_);
    // Shares the string instead of copying it; Writable separates the two at the next change.
    node.Durable = node.Content;
    return true;
  }
  bool Close() override {
    // A second close fails without taking a step, so it does not shift the numbers of later calls.
    if (closed_) {
      t_failure = EBADF;
      return false;
    }
    // Set before the step, so a close that fails still counts as done and is not tried again. The
    // lease goes in both cases; if the step throws, lease_ is still set and the destructor
    // releases it.
    closed_ = true;
    const bool closed = Go("close " + at_.Shown, true);
    if (lease_) files_.ReleaseWriteLease(index_);
    lease_ = false;
    return closed;
  }
  bool SetTimes(const platform::FileTimes& times) override {
    if (!Go("set times", true)) return false;
    Node& node = files_.NodeOf(index_);
    // The change time cannot be chosen: it takes a new tick even when the old modification time is
    // restored.
    files_.Touch(node, false);
    node.Accessed = times.Accessed;
    node.Modified = times.Modified;
    return true;
  }
  bool StampNow(FileStamp& stamp) override {
    if (!Go("look at the open file")) return false;
    stamp = files_.StampOf(files_.NodeOf(index_));
    return true;
  }
  platform::MarkResult PutMark(const std::string& of) override {
    if (!Go("mark", true)) return platform::MarkResult::Refused;
    if (!files_.Can().Marks) return platform::MarkResult::Unsupported;
    Node& node = files_.NodeOf(index_);
    node.Attributes[std::string(kMark)] = "1 " + std::to_string(index_) + " " + of;
    files_.Touch(node, false);
    return platform::MarkResult::Put;
  }
  // Adds to the attributes already here, overwriting equal names, and leaves the mark out because
  // it carries the other node's index. A failed step copies nothing and reports nothing but
  // LastFailure. The source must be a File of this fake.
  void TakeAttributesOf(platform::OpenFile& from) override {
    if (!Go("copy attributes", true)) return;
    Node& node = files_.NodeOf(index_);
    for (const auto& [name, value] : files_.NodeOf(static_cast<File&>(from).Index()).Attributes)
      if (name != kMark) node.Attributes[name] = value;
  }
  // A refused or unsupported lease is not reported; the writer goes on without one. Once taken,
  // Close or the destructor gives it back.
  void TryWriteLease() override {
    if (!Go("take a write lease") || !files_.Can().Leases) return;
    files_.NodeOf(index_).WriteLease = true;
    lease_ = true;
  }

 private:
  bool Go(const std::string& what, bool changes = false) {
    int failure = 0;
    const Outcome outcome = files_.Step(what.c_str(), failure, changes);
    t_failure = outcome == Outcome::Fail ? failure : EIO;
    return outcome == Outcome::Go;
  }

  FakeFileSystem& files_;
  uint64_t index_;
  Place at_;
  FileStamp made_;
  // Starts at 0, so a writer on an existing file overwrites from its beginning. Each writer has
  // its own.
  uint64_t offset_ = 0;
  bool closed_ = false;
  bool lease_ = false;
};

class FakeFileSystem::Folder final : public platform::Directory {
 public:
  Folder(FakeFileSystem& files, uint64_t index, std::string failure)
      : files_(files), index_(index), failure_(std::move(failure)) {}
  // No node has index 0, so 0 stands for a folder that could not be opened, with the reason in
  // failure_. List needs an open one, as NodeOf throws for 0.
  bool IsOpen() const override { return index_ != 0; }
  const std::string& NotFollowed() const override { return none_; }
  const std::string& Failure() const override { return failure_; }
  platform::FileId Id() const override { return {1, index_}; }
  bool Suspend(const Directory&) override { return false; }
  bool Resume(const Directory&) override { return true; }
  uint64_t Index() const { return index_; }
  // Appends to entries in name order, without clearing them. An empty result means success;
  // otherwise it is the text of the failure.
  std::string List(std::vector<platform::DirEntry>& entries) override {
    int failure = 0;
    const Outcome outcome = files_.Step("list a folder", failure);
    if (outcome != Outcome::Go) return std::strerror(outcome == Outcome::Fail ? failure : EIO);
    for (const auto& [name, index] : files_.NodeOf(index_).Entries)
      entries.push_back(platform::DirEntry{name, files_.NodeOf(index).IsFolder, {}});
    return {};
  }

 private:
  FakeFileSystem& files_;
  uint64_t index_;
  std::string failure_;
  std::string none_;
};

// --- The tree ------------------------------------------------------------------

platform::Abilities FakeFileSystem::LinuxLike() {
  platform::Abilities can;
  can.Exchange = can.Leases = can.Journal = can.Batches = can.Marks = true;
  return can;
}

platform::Abilities FakeFileSystem::WindowsLike() {
  platform::Abilities can;
  // Name and Rename also read this flag, to choose Windows' rules for an existing target.
  can.ReadersBlockWriters = true;
  return can;
}

FakeFileSystem::FakeFileSystem(platform::Abilities can, uint32_t user) : can_(can), user_(user) {
  // The root must get index 1, where Resolve and Files start; this counts on nextIndex_ starting
  // at 1.
  NewNode(true, 0755, user_);
  nodes_.at(1)->Links = 1;
}

// Defined here because destroying the nodes needs Node complete, which it is only in this file.
FakeFileSystem::~FakeFileSystem() = default;

// Copies the nodes but shares their strings until either side writes. Faults, changes and the log
// are not taken over, so the copy counts its own calls.
std::unique_ptr<FakeFileSystem> FakeFileSystem::Clone() const {
  auto copy = std::make_unique<FakeFileSystem>(can_, user_);
  // The constructor made a root of its own, which has to give way to the copied one.
  copy->nodes_.clear();
  for (const auto& [index, node] : nodes_) {
    copy->nodes_[index] = std::make_unique<Node>(*node);
    // The writer that would release the lease belongs to the original; kept here, it would make
    // appends wait for good.
    copy->nodes_[index]->WriteLease = false;
  }
  // Without the counters, new nodes and temporaries in the copy would take indices and names
  // already in use.
  copy->nextIndex_ = nextIndex_;
  copy->clock_ = clock_;
  copy->temporaries_ = temporaries_;
  return copy;
}

// Throws std::out_of_range for an unknown index, 0 included, so callers check the results of
// Resolve and EntryIn first.
FakeFileSystem::Node& FakeFileSystem::NodeOf(uint64_t index) { return *nodes_.at(index); }

// The node has no name and no links until Link enters it in a folder.
uint64_t FakeFileSystem::NewNode(bool folder, uint32_t mode, uint32_t owner) {
  auto node = std::make_unique<Node>();
  node->Index = nextIndex_++;
  node->IsFolder = folder;
  node->Mode = mode;
  node->Owner = owner;
  node->Accessed = node->Modified = node->Changed = ++clock_;
  const uint64_t index = node->Index;
  nodes_[index] = std::move(node);
  return index;
}

void FakeFileSystem::Touch(Node& node, bool content) {
  // Each touch takes a fresh tick, so two changes never share a time. From clock 7, a content
  // change sets both times to 8; any other sets only Changed.
  node.Changed = ++clock_;
  if (content) node.Modified = clock_;
}

// 0 means no such entry.
uint64_t FakeFileSystem::EntryIn(uint64_t folder, const std::string& name) const {
  const auto& entries = nodes_.at(folder)->Entries;
  const auto found = entries.find(name);
  return found == entries.end() ? 0 : found->second;
}

void FakeFileSystem::Link(uint64_t folder, const std::string& name, uint64_t index) {
  // A node that loses its name here stays in the table for handles open on it. Relinking a name to
  // its own node takes one off and puts one on, leaving the count as it was.
  if (const uint64_t there = EntryIn(folder, name)) --NodeOf(there).Links;
  NodeOf(folder).Entries[name] = index;
  ++NodeOf(index).Links;
}

void FakeFileSystem::Unlink(uint64_t folder, const std::string& name) {
  if (const uint64_t there = EntryIn(folder, name)) {
    --NodeOf(there).Links;
    Touch(NodeOf(there), false);
  }
  NodeOf(folder).Entries.erase(name);
}

// Returns the node's index, or 0 if a part is missing or a file stands where a folder is needed.
// For "/a/b" it looks up a in node 1, then b in what that gave; "/" skips the loop and gives 1.
uint64_t FakeFileSystem::Resolve(const std::string& path) const {
  const std::string normal = Normal(path);
  uint64_t at = 1;
  size_t from = 1;
  while (from < normal.size()) {
    size_t end = normal.find('/', from);
    if (end == std::string::npos) end = normal.size();
    if (!nodes_.at(at)->IsFolder) return 0;
    at = EntryIn(at, normal.substr(from, end - from));
    if (at == 0) return 0;
    from = end + 1;
  }
  return at;
}

// Sets name even when the folder is missing and 0 comes back. The last part itself need not exist.
uint64_t FakeFileSystem::ParentOf(const std::string& path, std::string& name) const {
  const std::string normal = Normal(path);
  name = normal.substr(normal.find_last_of('/') + 1);
  const uint64_t folder = Resolve(FolderPath(normal));
  return folder && nodes_.at(folder)->IsFolder ? folder : 0;
}

// Used to set up a test: no step, so it is neither counted nor open to faults. The recursion makes
// the outer folders first and ends at one that exists, at the latest the root.
void FakeFileSystem::MakeFolder(const std::string& path) {
  const std::string normal = Normal(path);
  if (normal == "/" || Resolve(normal)) return;
  MakeFolder(FolderPath(normal));
  std::string name;
  const uint64_t parent = ParentOf(normal, name);
  Link(parent, name, NewNode(true, 0755, user_));
}

void FakeFileSystem::Put(const std::string& path, const std::string& content, uint32_t mode) {
  MakeFolder(FolderPath(Normal(path)));
  std::string name;
  const uint64_t parent = ParentOf(path, name);
  const uint64_t index = NewNode(false, mode, user_);
  Node& node = NodeOf(index);
  // Counts as flushed from the start, so a power cut keeps it. Over an existing path the name
  // moves to a new node, and other links keep the old one.
  node.Content = node.Durable = std::make_shared<std::string>(content);
  Link(parent, name, index);
}

// The existing path must resolve, as Link throws for index 0.
void FakeFileSystem::HardLink(const std::string& existing, const std::string& path) {
  MakeFolder(FolderPath(Normal(path)));
  std::string name;
  const uint64_t parent = ParentOf(path, name);
  Link(parent, name, Resolve(existing));
}

// --- Faults and other processes ----------------------------------------------------

void FakeFileSystem::FaultAt(uint64_t call, Fault fault) { faults_[call] = fault; }

// Calls are numbered from 1 after a Reset. The change runs once, just before that call acts; a
// second one for the same number replaces the first.
void FakeFileSystem::ChangeAt(uint64_t call, std::function<void(FakeFileSystem&)> change) {
  changes_[call] = std::move(change);
}

void FakeFileSystem::Append(const std::string& path, const std::string& bytes) {
  const uint64_t index = Resolve(path);
  if (!index) return;
  Node& node = NodeOf(index);
  // The open waits while the run holds a write lease.
  if (node.WriteLease) {
    waiting_[index].push_back(bytes);
    return;
  }
  // This is what Broken notices. The run's own writers do not count here, so they do not break its
  // leases.
  ++node.WriteOpens;
  Writable(node) += bytes;
  Touch(node, true);
}

void FakeFileSystem::ReleaseWriteLease(uint64_t index) {
  Node& node = NodeOf(index);
  node.WriteLease = false;
  // Taken out before the erase, which would destroy the list. The bytes then land in the order
  // they came, each as an open of its own.
  const std::vector<std::string> waiting = std::move(waiting_[index]);
  waiting_.erase(index);
  for (const std::string& bytes : waiting) {
    ++node.WriteOpens;
    Writable(node) += bytes;
    Touch(node, true);
  }
}

void FakeFileSystem::Chmod(const std::string& path, uint32_t mode) {
  if (const uint64_t index = Resolve(path)) {
    NodeOf(index).Mode = mode;
    Touch(NodeOf(index), false);
  }
}

// Acts as a program that saves by renaming over the file: same mode and owner, but a new index and
// no attributes. Handles already open keep seeing the old content.
void FakeFileSystem::Replace(const std::string& path, const std::string& content) {
  std::string name;
  const uint64_t parent = ParentOf(path, name);
  const uint64_t old = Resolve(path);
  if (!parent || !old) return;
  const uint64_t index = NewNode(false, NodeOf(old).Mode, NodeOf(old).Owner);
  NodeOf(index).Content = NodeOf(index).Durable = std::make_shared<std::string>(content);
  Link(parent, name, index);
}

// Readies the same tree for another run. Nodes, clock_ and temporaries_ stay; write leases go,
// since the stopped process can hold none.
void FakeFileSystem::Reset() {
  faults_.clear();
  changes_.clear();
  calls_ = 0;
  log_.clear();
  changing_.clear();
  stopped_ = false;
  for (auto& [index, node] : nodes_) node->WriteLease = false;
}

// Go means carry on, Fail means failure holds the error, and Dead means the process has stopped
// but cannot throw here.
FakeFileSystem::Outcome FakeFileSystem::Step(const char* what, int& failure, bool changes) {
  if (stopped_) {
    // Destructors make steps too, and throwing from one while an exception unwinds would end the
    // test program.
    if (std::uncaught_exceptions() > 0) return Outcome::Dead;
    throw ProcessStopped{};
  }
  // Counted before the lookups, so the first call is 1. log_ and changing_ grow together: call 3
  // is at position 2 in both.
  ++calls_;
  log_.emplace_back(what);
  changing_.push_back(changes);
  if (const auto change = changes_.find(calls_); change != changes_.end()) {
    // Moved out and erased before it runs, so it happens once and may itself set another change.
    const auto made = std::move(change->second);
    changes_.erase(change);
    made(*this);
  }
  // Looked up after the change has run, so one call can meet both: the other process acts and then
  // the operation fails.
  const auto fault = faults_.find(calls_);
  if (fault == faults_.end()) return Outcome::Go;
  switch (fault->second) {
    case Fault::None:
      return Outcome::Go;
    case Fault::Stop:
      stopped_ = true;
      // A step made while something else unwinds cannot raise.
      if (std::uncaught_exceptions() > 0) return Outcome::Dead;
      throw ProcessStopped{};
    case Fault::NoSpace:
      failure = ENOSPC;
      return Outcome::Fail;
    case Fault::IoError:
      failure = EIO;
      return Outcome::Fail;
  }
  return Outcome::Go;
}

// Keeps the failure of an operation that fails, for LastFailure: false.
bool FakeFileSystem::Failed(int failure) {
  // Returns false so that callers can fail and keep the reason in one statement.
  t_failure = failure;
  return false;
}

FileStamp FakeFileSystem::StampOf(const Node& node) const {
  FileStamp stamp;
  stamp.Volume = 1;
  stamp.Index = node.Index;
  // The present content, not the flushed one.
  stamp.Size = node.Content->size();
  stamp.Modified = node.Modified;
  stamp.Changed = node.Changed;
  stamp.Mode = node.Mode & 07777;
  stamp.Owner = node.Owner;
  stamp.Group = node.Owner;
  stamp.Links = node.Links;
  return stamp;
}

// Lists files only, so empty folders do not show, and a file with two links appears under both
// names.
void FakeFileSystem::Walk(uint64_t folder, const std::string& path, bool durable, Tree& tree) const {
  for (const auto& [name, index] : nodes_.at(folder)->Entries) {
    const Node& node = *nodes_.at(index);
    const std::string at = path + "/" + name;
    if (node.IsFolder) {
      Walk(index, at, durable, tree);
      continue;
    }
    FileState& state = tree[at];
    // Only the data goes back to the last flush; names, modes and attributes count as on disk at
    // once.
    state.Data = durable ? node.Durable : node.Content;
    state.Mode = node.Mode;
    state.Owner = node.Owner;
    state.Index = node.Index;
    state.Links = node.Links;
    state.Attributes = node.Attributes;
  }
}

Tree FakeFileSystem::Files(bool afterPowerCut) const {
  Tree tree;
  Walk(1, "", afterPowerCut, tree);
  return tree;
}

bool FakeFileSystem::IsTemporary(const std::string& path) const {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  return path.substr(path.find_last_of('/') + 1).starts_with(kTemporaryPrefix);
}

// --- platform::FileSystem ---------------------------------------------------------

#define FAKE_STEP(what, changes, onFailure)                    \
  int failure = 0;                                             \
  switch (Step(std::string(what).c_str(), failure, changes)) { \
    case Outcome::Go:                                          \
      break;                                                   \
    case Outcome::Fail:                                        \
      Failed(failure);                                         \
      onFailure;                                               \
    case Outcome::Dead:                                        \
      Failed(EIO);                                             \
      onFailure;                                               \
  }

int FakeFileSystem::LastFailure() const { return t_failure; }

platform::Error FakeFileSystem::FailureOf(const std::string& shownPath, platform::Access access, int failure) {
  // A failure without a code is reported as EIO rather than as success.
  if (failure == 0) failure = EIO;
  if (failure == ENOENT && access == platform::Access::Open)
    return platform::Error("EFileNotFoundException", "The specified file was not found");
  std::string text = std::strerror(failure);
  // These errors concern the disk or file system rather than one file, so the error is flagged as
  // ending the whole run.
  const bool wholeRun = failure == ENOSPC || failure == EIO || failure == EROFS || failure == EDQUOT;
  return platform::Error("EInOutError",
                         std::string(access == platform::Access::Open ? "Cannot open file \"" : "Cannot create file \"") +
                             Normal(shownPath) + "\". " + text,
                         wholeRun);
}

void FakeFileSystem::CheckPath(const std::string& path) {
  // An empty path counts as blank too. Open calls this before its step, so a refused path uses up
  // no call number.
  if (path.find_first_not_of(" \t\r\n") == std::string::npos)
    throw platform::Error("EArgumentException", "Invalid characters in path");
}

bool FakeFileSystem::Stamp(const std::string& path, FileStamp& stamp) {
  // FAKE_STEP declares failure, so it fits once in a function. Its last argument must leave the
  // function, or a failed step would run on into the next case. On success LastFailure is left
  // alone.
  FAKE_STEP("look at " + path, false, return false);
  const uint64_t index = Resolve(path);
  if (!index) return Failed(ENOENT);
  stamp = StampOf(NodeOf(index));
  return true;
}

EntryKind FakeFileSystem::KindOf(const std::string& path) {
  FAKE_STEP("look at " + path, false, return EntryKind::None);
  const uint64_t index = Resolve(path);
  // A missing file and a failed step both give None, and a missing one does not set LastFailure.
  if (!index) return EntryKind::None;
  return NodeOf(index).IsFolder ? EntryKind::Other : EntryKind::File;
}

bool FakeFileSystem::IsDirectory(const std::string& path) {
  FAKE_STEP("look at " + path, false, return false);
  const uint64_t index = Resolve(path);
  return index && NodeOf(index).IsFolder;
}

// The tree has only files and folders, no symbolic links, so there is nothing to refuse and paths
// resolve by Normal alone.
std::string FakeFileSystem::LinkRefusal(const std::string&) { return {}; }

bool FakeFileSystem::DirectoryId(const std::string& path, platform::FileId& id) {
  FAKE_STEP("look at " + path, false, return false);
  const uint64_t index = Resolve(path);
  if (!index) return false;
  id = {1, index};
  return true;
}

std::string FakeFileSystem::ResolvedPath(const std::string& path) { return Normal(path); }

std::string FakeFileSystem::PlaceOf(const std::string& path) {
  const std::string normal = Normal(path);
  const std::string folder = FolderPath(normal);
  // The root becomes an empty string here, so that "/a" does not turn into "//a".
  return (folder == "/" ? "" : folder) + "/" + normal.substr(normal.find_last_of('/') + 1);
}

std::string FakeFileSystem::AbsolutePath(const std::string& path) { return Normal(path); }

void FakeFileSystem::RequireExisting(const std::string& path) {
  FAKE_STEP("look at " + path, false, Fail(path, platform::Access::Open));
  if (!Resolve(path))
    throw platform::Error("EInOutError", "Cannot open file \"" + Normal(path) + "\". " + std::strerror(ENOENT));
}

void FakeFileSystem::CreateFolders(const std::string& path) {
  FAKE_STEP("make folders " + path, true, Fail(path, platform::Access::Create));
  const std::string normal = Normal(path);
  std::vector<std::string> missing;
  // Climbs to the nearest path that exists. With only /a there, "/a/b/c" collects "/a/b/c" and
  // "/a/b"; the loop below goes backwards, so each parent exists before its child.
  for (std::string at = normal; at != "/" && !Resolve(at); at = FolderPath(at)) missing.push_back(at);
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    std::string name;
    const uint64_t parent = ParentOf(*made, name);
    // Happens when the climb ended at a file: for "/f/x" with f a file, f resolves but cannot hold
    // x.
    if (!parent) Fail(path, platform::Access::Create, ENOTDIR);
    Link(parent, name, NewNode(true, 0700, user_));
  }
}

bool FakeFileSystem::RemoveFolderIfEmpty(const std::string& path) {
  FAKE_STEP("remove folder " + path, true, return false);
  std::string name;
  const uint64_t parent = ParentOf(path, name);
  const uint64_t index = Resolve(path);
  // These refusals leave LastFailure as it was; only a failed step sets it.
  if (!parent || !index || !NodeOf(index).IsFolder || !NodeOf(index).Entries.empty()) return false;
  Unlink(parent, name);
  return true;
}

bool FakeFileSystem::IsOwnTemporaryName(std::string_view name) {
  // Wider than IsTemporary, which does not take in journals.
  return name.starts_with(kTemporaryPrefix) || name.ends_with(platform::kJournalSuffix);
}

std::unique_ptr<platform::Directory> FakeFileSystem::OpenDirectory(const std::string& dirPath) {
  // Never returns null: a failure gives a Folder that is not open and carries its text.
  FAKE_STEP("open folder " + dirPath, false, return std::make_unique<Folder>(*this, 0, std::strerror(t_failure)));
  const uint64_t index = Resolve(dirPath);
  if (!index || !NodeOf(index).IsFolder) return std::make_unique<Folder>(*this, 0, std::strerror(ENOENT));
  return std::make_unique<Folder>(*this, index, "");
}

std::unique_ptr<platform::Directory> FakeFileSystem::OpenDirectory(const platform::Directory& parent,
                                                                   const std::string& name,
                                                                   const std::string& dirPath) {
  FAKE_STEP("open folder " + dirPath, false, return std::make_unique<Folder>(*this, 0, std::strerror(t_failure)));
  // Looks in the parent's node, not along dirPath, so it still finds the folder if the parent has
  // been renamed. dirPath only appears in the log.
  const uint64_t index = EntryIn(static_cast<const Folder&>(parent).Index(), name);
  if (!index || !NodeOf(index).IsFolder) return std::make_unique<Folder>(*this, 0, std::strerror(ENOENT));
  return std::make_unique<Folder>(*this, index, "");
}

std::unique_ptr<platform::OpenFile> FakeFileSystem::Open(const std::string& path) {
  CheckPath(path);
  FAKE_STEP("open " + path, false, Fail(path, platform::Access::Open));
  std::string name;
  const uint64_t parent = ParentOf(path, name);
  const uint64_t index = parent ? EntryIn(parent, name) : 0;
  if (!index) Fail(path, platform::Access::Open, ENOENT);
  if (NodeOf(index).IsFolder)
    throw platform::Error("EInOutError", "Cannot open file \"" + Normal(path) + "\". Not a regular file");
  // The entry holds the parent's node, so later calls through it work in that folder even if its
  // path changes.
  return std::make_unique<File>(*this, index, Place{std::make_shared<HeldNode>(parent), name, path}, path);
}

Place FakeFileSystem::PlaceIn(const std::string& path) {
  FAKE_STEP("open folder of " + path, false, Fail(path, platform::Access::Create));
  std::string name;
  const uint64_t parent = ParentOf(path, name);
  // Only the folder has to exist; the file named may still be missing.
  if (!parent) Fail(path, platform::Access::Create, ENOENT);
  return Place{std::make_shared<HeldNode>(parent), name, path};
}

bool FakeFileSystem::Look(const Place& place, Entry& entry) {
  FAKE_STEP("look at " + place.Shown, false, return false);
  const uint64_t index = EntryIn(FolderOf(place), place.Name);
  if (!index) return Failed(ENOENT);
  const Node& node = NodeOf(index);
  entry.Kind = node.IsFolder ? EntryKind::Other : EntryKind::File;
  entry.Stamp = StampOf(node);
  return true;
}

// Unlike Open it does not throw for a missing file: it returns null and leaves the reason in
// LastFailure.
std::unique_ptr<platform::OpenFile> FakeFileSystem::OpenAt(const Place& place) {
  FAKE_STEP("open " + place.Shown, false, return nullptr);
  const uint64_t index = EntryIn(FolderOf(place), place.Name);
  if (!index) {
    Failed(ENOENT);
    return nullptr;
  }
  return std::make_unique<File>(*this, index, place, place.Shown);
}

std::unique_ptr<platform::Writer> FakeFileSystem::OpenToWrite(const Place& place) {
  FAKE_STEP("open to write " + place.Shown, false, return nullptr);
  const uint64_t index = EntryIn(FolderOf(place), place.Name);
  if (!index) {
    Failed(ENOENT);
    return nullptr;
  }
  return std::make_unique<NewFile>(*this, index, place);
}

std::unique_ptr<platform::Writer> FakeFileSystem::Create(const Place& beside, const FileStamp& like) {
  FAKE_STEP("create beside " + beside.Shown, true, return nullptr);
  // The counter moves only after the step, so a failed create uses up no name. The first is
  // ".larkspan-fake-1".
  const std::string name = std::string(kTemporaryPrefix) + std::to_string(++temporaries_);
  // Only user 0 can give a file to another owner; for anyone else it belongs to the user of the
  // run.
  const uint64_t index = NewNode(false, like.Mode & 07777, user_ == 0 ? like.Owner : user_);
  Link(FolderOf(beside), name, index);
  return std::make_unique<NewFile>(*this, index, Place{beside.Folder, name, FolderPath(beside.Shown) + "/" + name});
}

std::unique_ptr<platform::Writer> FakeFileSystem::CopyOf(platform::OpenFile& from, const Place&, const Place& beside) {
  std::unique_ptr<platform::Writer> copy = Create(beside, from.Stamp());
  if (!copy) return nullptr;
  const Place at = copy->At();
  // The second step of a copy, after the one in Create. A failure here removes the temporary again
  // and keeps its code; a stop throws instead and leaves the empty temporary behind, as a killed
  // process would.
  FAKE_STEP("copy into " + at.Shown, true, {
    const int code = t_failure;
    Unlink(FolderOf(at), at.Name);
    t_failure = code;
    return nullptr;
  });
  const Node& source = NodeOf(static_cast<File&>(from).Index());
  Node& node = NodeOf(EntryIn(FolderOf(at), at.Name));
  // Takes at most the size seen at opening, leaving out what was appended since. Durable is not
  // set, so the copy needs a flush to survive a power cut.
  node.Content = std::make_shared<std::string>(source.Content->substr(0, from.Stamp().Size));
  for (const auto& [attribute, value] : source.Attributes)
    if (attribute != kMark) node.Attributes[attribute] = value;
  // Must come before the times are set, as it overwrites Modified.
  Touch(node, true);
  node.Accessed = from.Times().Accessed;
  node.Modified = from.Times().Modified;
  // A new writer is made so that its Made stamp covers the copied content and times.
  return std::make_unique<NewFile>(*this, node.Index, at);
}

bool FakeFileSystem::Name(const Place& from, const Place& to) {
  FAKE_STEP("rename " + from.Shown + " to " + to.Shown, true, return false);
  const uint64_t index = EntryIn(FolderOf(from), from.Name);
  if (!index) return Failed(ENOENT);
  // Windows' MoveFileExW replaces what stands there.
  if (!can_.ReadersBlockWriters && EntryIn(FolderOf(to), to.Name)) return Failed(EEXIST);
  // Linking first and unlinking after ends with the same link count, and Unlink also moves the
  // change time.
  Link(FolderOf(to), to.Name, index);
  Unlink(FolderOf(from), from.Name);
  return true;
}

platform::ExchangeResult FakeFileSystem::Exchange(const Place& one, const Place& other) {
  // Answered before the step, so an unsupported exchange does not count as a call.
  if (!can_.Exchange) return platform::ExchangeResult::Unsupported;
  FAKE_STEP("exchange " + one.Shown + " and " + other.Shown, true, return platform::ExchangeResult::Failed);
  const uint64_t first = EntryIn(FolderOf(one), one.Name);
  const uint64_t second = EntryIn(FolderOf(other), other.Name);
  if (!first || !second) {
    Failed(ENOENT);
    return platform::ExchangeResult::Failed;
  }
  // Set directly rather than through Link: each node loses one name and gains one, so the link
  // counts stay right.
  NodeOf(FolderOf(one)).Entries[one.Name] = second;
  NodeOf(FolderOf(other)).Entries[other.Name] = first;
  Touch(NodeOf(first), false);
  Touch(NodeOf(second), false);
  return platform::ExchangeResult::Exchanged;
}

bool FakeFileSystem::Rename(const Place& from, const Place& to, platform::RenameWay way) {
  FAKE_STEP("rename " + from.Shown + " over " + to.Shown, true, return false);
  const uint64_t index = EntryIn(FolderOf(from), from.Name);
  if (!index) return Failed(ENOENT);
  const uint64_t replaced = EntryIn(FolderOf(to), to.Name);
  // ReplaceFileW keeps the attributes of the file it replaces.
  if (can_.ReadersBlockWriters && way == platform::RenameWay::Replace && replaced) {
    // The index and the owner stay those of the new file; its own attributes are dropped for the
    // old ones, the mark included.
    NodeOf(index).Mode = NodeOf(replaced).Mode;
    NodeOf(index).Attributes = NodeOf(replaced).Attributes;
  }
  // Takes the name from the replaced file, which lives on for its other links and open handles.
  Link(FolderOf(to), to.Name, index);
  Unlink(FolderOf(from), from.Name);
  Touch(NodeOf(index), false);
  return true;
}

bool FakeFileSystem::Remove(const Place& place) {
  FAKE_STEP("remove " + place.Shown, true, return false);
  if (!EntryIn(FolderOf(place), place.Name)) return Failed(ENOENT);
  // Takes away one name only; other links and open handles still reach the content.
  Unlink(FolderOf(place), place.Name);
  return true;
}

// Only a step to count or make fail: names are never lost in a power cut here, so there is nothing
// to store.
void FakeFileSystem::FlushFolder(const Place& place) { FAKE_STEP("flush the folder of " + place.Shown, true, return); }

bool FakeFileSystem::FlushVolume(const Place&) {
  FAKE_STEP("flush the file system", true, return false);
  // Covers files whose own writer never flushed them.
  for (auto& [index, node] : nodes_) node->Durable = node->Content;
  return true;
}

std::unique_ptr<platform::WritingTurn> FakeFileSystem::BeginWriting(const std::vector<FileStamp>&) { return nullptr; }

}  // namespace fake
