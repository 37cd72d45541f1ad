#pragma once
// Rewriting a script: its backup first, then the new text in a new file
// beside it, which takes its place after a last look; without a backup,
// new texts that wait in a batch to be flushed together. A script with
// other names is written in place instead (see in_place.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commit/steps.h"

// New texts written without a backup, waiting to take their scripts' names
// together after one flush of the file systems they are on: without a
// backup the new text must be on disk before it replaces the old, and one
// flush for many files costs little more than one for each. Each script is
// looked at again just before its new text takes its name. Where files
// cannot wait (Abilities::Batches), none is ever added.
//
// Two batches are in hand at once: a full one is sealed and flushed while
// the next fills, and takes its names when the next is sealed in turn, so
// that the run writes while the disk catches up. Where the file system may
// be used on two threads and the run may, the flush runs on a thread of
// its own from the moment a batch is sealed; elsewhere just before the
// batch takes its names. Either way what a run reports, and where a failed
// flush stops it, is the same.
class Remover;
class Flusher;

class ReplaceBatch {
 public:
  // oneThread: every step on the run's own thread.
  ReplaceBatch(platform::FileSystem& files, bool oneThread);
  // Removes what is still pending: nothing of it has replaced a file. Waits
  // until the old files replaced are removed.
  ~ReplaceBatch();
  ReplaceBatch(const ReplaceBatch&) = delete;
  ReplaceBatch& operator=(const ReplaceBatch&) = delete;
  struct Result {
    WriteOutcome Outcome = WriteOutcome::Done;  // Done or Changed
    // Why it could not be replaced, as the error report says it; empty when
    // it was, or was left because it changed.
    std::string FailureClass;
    std::string Failure;
  };
  // Gives the sealed batch's new texts, once flushed, their scripts' names,
  // in order, where each script is still what was read; then seals the one
  // filling and starts its flush. Returns what came of each file of the
  // sealed batch, in the order they were added: called again, the batch
  // sealed now. Raises EWriteError when the flush fails: then no script of
  // either batch is replaced and every new text of both is removed.
  std::vector<Result> Complete();
  // How many wait, sealed or not.
  size_t Pending() const { return sealed_.size() + pending_.size(); }
  // Whether the file with this identity waits to be replaced.
  bool Holds(uint64_t volume, uint64_t index) const;
  // Whether enough fills the batch to seal it now.
  bool Full() const { return pending_.size() >= 256 || bytes_ >= (uint64_t{64} << 20); }
  // Takes the new file made as replacement, closed, to replace the script
  // at target where that is still what expected says.
  void Add(Temporary& replacement, const platform::Place& target, const platform::FileStamp& expected,
           const std::string& shownPath, uint64_t size);

 private:
  struct Waiting {
    platform::Place Temporary;
    platform::FileStamp Made;
    platform::Place Target;
    platform::FileStamp Expected;
    std::string ShownPath;
  };
  void RemoveAll();
  void Seal();
  void Finish(std::vector<Result>& results);
  WriteOutcome Replace(const Waiting& file);

  platform::FileSystem& files_;
  std::vector<Waiting> sealed_;  // flushed, or being flushed
  std::vector<Waiting> pending_;
  uint64_t bytes_ = 0;
  std::unique_ptr<Flusher> flusher_;
  // Removes the old files the new ones replaced.
  std::unique_ptr<Remover> replaced_;
};

// Keeps the content read (old) of the script open as file as backupPath,
// marked as the backup of the script at place markOf, and makes what
// contents writes the script's. The backup comes first and is the file
// itself under a second name (a hard link), or where no link can be made a
// complete copy; nothing may stand at backupPath (the caller keeps a backup
// found there or stops). The new text goes to a new file beside the script,
// which takes its place only after a last look at it: when it is no longer
// what was read (written, replaced, chmod-ed), or another program has it
// open to write, nothing is changed and the backup made is taken away
// (Changed). The new file keeps the permissions, owner and extended
// attributes. A script with other names is written in place instead (see
// WriteInPlace), so that every name sees the new text. A link is written
// through. Raises EInOutError "Cannot create file ..." naming the backup or
// the script, EWriteError, or Interruption; whatever it raises, the script
// is whole and old. Closes the file.
// Without a backup, and given a batch, the new text waits there to take
// the script's name (Pending).
WriteOutcome Rewrite(platform::FileSystem& files, platform::OpenFile& file, std::string_view old,
                     const platform::ContentWriter& contents, const std::string& backupPath, const std::string& markOf,
                     ReplaceBatch* batch = nullptr);
