#pragma once
// One file's work: what reading and scanning it found, made without side
// effects, for the one consumer of the run to act on in walk order.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/edits.h"
#include "scan/scan_options.h"
#include "platform/platform.h"
#include "walk/walk.h"

enum class WorkKind {
  Skipped,  // not a script: nothing was read
  Scanned,  // read and scanned
  Failed,   // reading or checking it failed: Failure says how
};

// What stands at the place of a script's backup.
enum class BackupState {
  None,   // nothing
  Same,   // the script itself under a second name: a stopped run's backup
  Found,  // a file of its own: Lineage tells how the script came from it
};

// What ReadBackup found where a script's backup stands.
struct BackupLook {
  std::string Path;  // where it looked; empty when it did not
  BackupState State = BackupState::None;
  platform::FileStamp Stamp;
  platform::Buffer Bytes;
  // The conversions that made the script of a backup Found, oldest first
  // (none when they hold the same bytes); nothing when no conversion makes
  // the script of it.
  std::optional<std::vector<ScanOptions>> Lineage;
  // Whether some conversion would rewrite the backup Found: whether it could
  // be a backup at all.
  bool Convertible = false;
  // The mark of a backup Found: whether a run made it, for which script.
  platform::BackupMark Mark;

  // Made ready for another file, keeping the memory it holds.
  void Reset() {
    Path.clear();
    State = BackupState::None;
    Stamp = {};
    Lineage.reset();
    Convertible = false;
    Mark = {};
  }
};

struct FileWork {
  WalkEntry Entry;
  WorkKind Kind = WorkKind::Skipped;
  platform::FileStamp Stamp;  // of the file as it was read
  platform::Buffer Bytes;     // the whole file as read
  size_t Size = 0;
  bool Marked = false;  // it starts with a UTF-8 byte order mark
  EditList Edits;
  // With Options::CompareWithPhp: PHP's rules find other tags than Edits.
  bool UnlikePhp = false;
  // With Options::LookAtOtherFiles, for a file of another extension: it
  // holds a short open tag (see HoldsShortOpenTag).
  bool OtherHoldsShortTag = false;
  std::exception_ptr Failure;
  // The backup looked at with the script, where one was.
  BackupLook Backup;
  // The file as it was read, kept for its rewrite (suspended meanwhile).
  std::unique_ptr<platform::SourceFile> File;
  // The journal a stopped run left beside the file while it wrote it in
  // place, as found against what was read.
  platform::StoppedRewrite Journal;
  // How many files the run had committed when the read began: a read made
  // before the latest commit may no longer be what the file holds.
  uint64_t ReadAfter = 0;

  std::string_view Whole() const { return {Bytes.Data(), Size}; }
  // The text after a byte order mark.
  std::string_view Text() const { return Whole().substr(Marked ? 3 : 0); }
  // Made ready for another file, keeping the memory it holds.
  void Reset(WalkEntry entry) {
    Entry = std::move(entry);
    Kind = WorkKind::Skipped;
    Stamp = {};
    Size = 0;
    Marked = false;
    Edits.Clear();
    UnlikePhp = false;
    OtherHoldsShortTag = false;
    Failure = nullptr;
    Backup.Reset();
    File.reset();
    Journal = {};
    ReadAfter = 0;
  }
};

// What the sink of a run needs read of each file: the scan itself knows
// nothing of what comes after it.
struct ReadPlan {
  // Find the tags to rewrite; without it a script is only read.
  bool FindEdits = true;
  // Keep a script with a tag to rewrite open (suspended) for its rewrite,
  // where that costs nothing.
  bool KeepOpen = false;
  // A folder the walk could not list is handed on as a failure; otherwise
  // it is passed over.
  bool FailUnlisted = false;
  // Where a script's backup stands, to be looked at with it (ReadBackup);
  // unset for none.
  std::function<std::string(const WalkEntry&)> BackupOf;
};

// Told the size of a file once it is open and before it is read, so that
// what is read ahead can be kept within bounds. False leaves the file
// unread for now.
using ReadBudget = std::function<bool(uint64_t size)>;

// Whether PHP with short_open_tag=On would have other tags rewritten in
// text than the textual rules found (edits).
bool FindsOtherTagsThanPhp(std::string_view text, const EditList& edits, bool convertEcho);

// Checks the encoding of whole (a file's bytes) and finds the edits of its
// text, what follows a byte order mark (marked tells whether one is there).
// Raises EEncodingError when the encoding is not as options want it.
void ScanText(std::string_view whole, const ScanOptions& options, EditList& edits, bool& marked);

// Whether the entry is a script the run converts, by its extension.
bool IsScript(const WalkEntry& entry, const ScanOptions& options);
// Whether the scan reads the entry: a script, or with
// Options::LookAtOtherFiles a file the walk found whose extension could be
// one PHP runs (not a backup, text or an asset of a site).
bool IsLookedAt(const WalkEntry& entry, const ScanOptions& options);

// Reads the file of work.Entry and what plan asks for besides, and scans
// it by options, touching nothing: a failure is kept in work.Failure. A
// file of another extension stays Skipped (see LookAtOtherFile).
// False when budget left it unread (work holds nothing read then).
bool ScanFile(FileWork& work, const ReadPlan& plan, const ScanOptions& options, const ReadBudget& budget = {});

// Whether what work read is still what its file (and the backup looked at)
// hold, as far as the file system's stamps tell.
bool IsStillCurrent(const FileWork& work);

// Reads and scans the file of work again, from the start.
void ScanAgain(FileWork& work, const ReadPlan& plan, const ScanOptions& options);
// The same when what work read is no longer current; whether it did.
bool ScanAgainIfChanged(FileWork& work, const ReadPlan& plan, const ScanOptions& options);

// Reads and scans the file open as file into work again.
void ScanOpenFile(FileWork& work, platform::SourceFile& file, const ReadPlan& plan, const ScanOptions& options);

// Looks at what stands at backupPath for the script work read, and how the
// script came from it (see FileWork), touching nothing. Raises EInOutError
// when backupPath names the script itself, or when what stands there cannot
// be read. False when budget left it unread.
bool ReadBackup(FileWork& work, const std::string& backupPath, const ScanOptions& options,
                const ReadBudget& budget = {});

// Hands each edit of text to add in order: those work kept, or where it
// kept only their count, found again.
void ForEachEdit(std::string_view text, const EditList& edits, const ScanOptions& options,
                 const std::function<void(const Edit&)>& add);

// Whether a rewrite puts a byte order mark in front of text (what follows
// any mark the file has): when the encoding is not kept and there is none
// yet, unless the text starts with "#!", which must stay first for the
// system to run the script.
bool AddsByteOrderMark(std::string_view text, bool marked, const ScanOptions& options);

// Writes what a rewrite makes of the file of work to sink, a piece at a
// time: a byte order mark as AddsByteOrderMark says (one that was there
// stays), then the text with its edits made.
void WriteConverted(const FileWork& work, const ScanOptions& options, platform::ContentSink& sink);
// The same for the bytes whole, which start with a byte order mark when
// marked, and the edits of what follows it.
void WriteConvertedText(std::string_view whole, bool marked, const EditList& edits, const ScanOptions& options,
                        platform::ContentSink& sink);
