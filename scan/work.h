#pragma once
// One file's work: what reading and scanning it found, made without side
// effects, for the one consumer of the run to act on in walk order.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/edits.h"
#include "scan/scan_options.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "walk/walk.h"

enum class WorkKind {
  Skipped,  // not a script: nothing was read
  Scanned,  // read and scanned
  Failed,   // reading or checking it failed: Failure says how
};

// What a sink reads with a script besides the script itself (its backup,
// the journal a stopped run left beside it): the layers above the scan say
// what it is; the scan and the pipeline only keep it with the script's work.
class Companions {
 public:
  virtual ~Companions() = default;
  // The files it read, by identity.
  virtual void Identities(std::vector<platform::FileId>& ids) const = 0;
  // Whether what it read is still what those files hold, as far as the
  // file system's stamps tell.
  virtual bool IsStillCurrent(platform::FileSystem& files) const = 0;
  // Made ready for another file, keeping the memory it holds.
  virtual void Reset() = 0;
  // Lets go of buffers larger than keep.
  virtual void Trim(size_t keep) = 0;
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
  // What was read with the script, where the plan asked for more.
  std::unique_ptr<Companions> Also;
  // The file as it was read, kept for its rewrite (suspended meanwhile).
  std::unique_ptr<platform::OpenFile> File;
  // How many files the run had committed when the read began: a read made
  // before the latest commit may no longer be what the file holds.
  uint64_t ReadAfter = 0;

  std::string_view Whole() const { return {Bytes.Data(), Size}; }
  // Which files were read for it: the script and what was read with it.
  std::vector<platform::FileId> Identities() const {
    std::vector<platform::FileId> ids{{Stamp.Volume, Stamp.Index}};
    if (Also) Also->Identities(ids);
    return ids;
  }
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
    if (Also) Also->Reset();
    File.reset();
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
  // What is read with each script besides, once the script is read from
  // file (into work.Also); unset for nothing. False when budget left it
  // unread.
  std::function<bool(FileWork& work, platform::OpenFile& file, const ScanOptions& options,
                     platform::FileSystem& files, const std::function<bool(uint64_t size)>& budget)>
      ReadBeside;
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

// Reads the file of work.Entry from files, and what plan asks for besides,
// and scans it by options, touching nothing: a failure is kept in
// work.Failure. A file of another extension stays Skipped (see
// LookAtOtherFile). False when budget left it unread (work holds nothing read
// then).
bool ScanFile(FileWork& work, const ReadPlan& plan, const ScanOptions& options, platform::FileSystem& files,
              const ReadBudget& budget = {});

// Whether what work read is still what its file (and what was read with
// it) hold, as far as the file system's stamps tell.
bool IsStillCurrent(const FileWork& work, platform::FileSystem& files);

// Reads and scans the file of work again, from the start.
void ScanAgain(FileWork& work, const ReadPlan& plan, const ScanOptions& options, platform::FileSystem& files);
// The same when what work read is no longer current; whether it did.
bool ScanAgainIfChanged(FileWork& work, const ReadPlan& plan, const ScanOptions& options,
                        platform::FileSystem& files);

// Reads and scans the file open as file into work again.
void ScanOpenFile(FileWork& work, platform::OpenFile& file, const ReadPlan& plan, const ScanOptions& options);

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
// The same in two parts at once, the second from the first chunk of packed
// edits at or past middle, on a thread of its own, written where the
// edits before it put it (sink.WritesAt). WriteConvertedText does so for a
// long text; false, with nothing written, where the edits are not packed
// or none stands past middle, or no thread can be had.
bool WriteConvertedInHalves(std::string_view whole, bool marked, const EditList& edits, const ScanOptions& options,
                            platform::ContentSink& sink, size_t middle);
