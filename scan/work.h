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
#include "scan/options.h"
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
  std::exception_ptr Failure;
  // With --restore.
  BackupState Backup = BackupState::None;
  platform::FileStamp BackupStamp;
  platform::Buffer BackupBytes;
  // The conversions that made the script of a backup Found, oldest first
  // (none when they hold the same bytes); nothing when no conversion makes
  // the script of it.
  std::optional<std::vector<Options>> Lineage;
  // Whether some conversion would rewrite the backup Found: whether it could
  // be a backup at all.
  bool BackupConvertible = false;
  // The file as it was read, kept for its rewrite (suspended meanwhile).
  std::unique_ptr<platform::SourceFile> File;
  // The old content a stopped run kept of the file while it wrote it in
  // place, which is then half new; empty when there is none.
  std::string Journal;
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
    Failure = nullptr;
    Backup = BackupState::None;
    BackupStamp = {};
    Lineage.reset();
    BackupConvertible = false;
    File.reset();
    Journal.clear();
    ReadAfter = 0;
  }
};

// Told the size of a file once it is open and before it is read, so that
// what is read ahead can be kept within bounds. It may raise ReadLater to
// leave the file unread for now.
using ReadBudget = std::function<void(uint64_t size)>;
struct ReadLater {
  uint64_t Size;  // of the file left unread
};

// Whether PHP with short_open_tag=On would have other tags rewritten in
// text than the textual rules found (edits).
bool FindsOtherTagsThanPhp(std::string_view text, const EditList& edits, bool convertEcho);

// Whether the entry is a script the run converts, by its extension.
bool IsScript(const WalkEntry& entry, const Options& options);

// Reads and scans the file of work.Entry as options ask, touching nothing:
// a failure is kept in work.Failure, while ReadLater from budget goes
// through to the caller. With --restore it also reads the backup and
// compares.
void ScanFile(FileWork& work, const Options& options, const ReadBudget& budget = {});

// Whether what work read is still what its file (and its backup) hold, as
// far as the file system's stamps tell.
bool IsStillCurrent(const FileWork& work, const Options& options);

// Reads and scans the file of work again, from the start.
void ScanAgain(FileWork& work, const Options& options);
// The same when what work read is no longer current; whether it did.
bool ScanAgainIfChanged(FileWork& work, const Options& options);

// Reads and scans the file open as file into work again.
void ScanOpenFile(FileWork& work, platform::SourceFile& file, const Options& options);

// Where the backup of the script goes as options say; empty for none.
std::string BackupPathOf(const WalkEntry& entry, const Options& options);

// Looks at what stands at backupPath for the script work read, and how the
// script came from it (see FileWork), touching nothing. Raises EInOutError
// when backupPath names the script itself, or when what stands there cannot
// be read.
void ReadBackup(FileWork& work, const std::string& backupPath, const Options& options,
                const ReadBudget& budget = {});

// Hands each edit of text to add in order: those work kept, or where it
// kept only their count, found again.
void ForEachEdit(std::string_view text, const EditList& edits, const Options& options,
                 const std::function<void(const Edit&)>& add);

// Whether a rewrite puts a byte order mark in front of text (what follows
// any mark the file has): when the encoding is not kept and there is none
// yet, unless the text starts with "#!", which must stay first for the
// system to run the script.
bool AddsByteOrderMark(std::string_view text, bool marked, const Options& options);

// Writes what a rewrite makes of the file of work to sink, a piece at a
// time: a byte order mark as AddsByteOrderMark says (one that was there
// stays), then the text with its edits made.
void WriteConverted(const FileWork& work, const Options& options, platform::ContentSink& sink);
// The same for the bytes whole, which start with a byte order mark when
// marked, and the edits of what follows it.
void WriteConvertedText(std::string_view whole, bool marked, const EditList& edits, const Options& options,
                        platform::ContentSink& sink);
