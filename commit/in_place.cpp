// Writing a script with other names in place: under a journal of its old
// and new text where the file system keeps one, else once a copy of the old
// text is on disk; and what a later run makes of a journal it finds.

#include "commit/in_place.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

using platform::Entry;
using platform::FileStamp;
using platform::FileSystem;
using platform::OpenFile;
using platform::Place;

namespace {

constexpr std::string_view kJournalHeading = "larkspan journal 1\n";
constexpr int64_t kBillion = 1000000000;

uint64_t Digest(std::string_view bytes, uint64_t digest = 14695981039346656037ull) {
  for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
  return digest;
}

// Counts and digests what it is given.
class DigestSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override {
    size_ += bytes.size();
    digest_ = Digest(bytes, digest_);
  }
  uint64_t Size() const { return size_; }
  uint64_t Value() const { return digest_; }

 private:
  uint64_t size_ = 0;
  uint64_t digest_ = Digest({});
};

// What a journal says of itself: whose file it was made for, and the size,
// digest and (for the old one) times of its two texts, which follow it.
struct JournalHead {
  uint64_t Volume = 0, Index = 0;
  uint64_t OldSize = 0, OldDigest = 0, NewSize = 0, NewDigest = 0;
  int64_t ModifiedSeconds = 0, ModifiedNanoseconds = 0, AccessedSeconds = 0, AccessedNanoseconds = 0;
};

// A time in the system's units as whole seconds and what is left.
void Split(int64_t time, int64_t& seconds, int64_t& rest) {
  seconds = time / kBillion;
  rest = time % kBillion;
  if (rest < 0) {
    rest += kBillion;
    --seconds;
  }
}

platform::FileTimes TimesOf(const JournalHead& head) {
  return {head.AccessedSeconds * kBillion + head.AccessedNanoseconds,
          head.ModifiedSeconds * kBillion + head.ModifiedNanoseconds};
}

std::string HeadText(const JournalHead& head) {
  char text[512];
  std::snprintf(text, sizeof text,
                "file %" PRIu64 " %" PRIu64 "\nold %" PRIu64 " %016" PRIx64 " %" PRId64 " %" PRId64 " %" PRId64
                " %" PRId64 "\nnew %" PRIu64 " %016" PRIx64 "\n\n",
                head.Volume, head.Index, head.OldSize, head.OldDigest, head.ModifiedSeconds,
                head.ModifiedNanoseconds, head.AccessedSeconds, head.AccessedNanoseconds, head.NewSize,
                head.NewDigest);
  return std::string(kJournalHeading) + text;
}

// Reads the head at the start of bytes; the texts start at body. False for
// anything else.
bool ReadHead(std::string_view bytes, JournalHead& head, size_t& body) {
  if (!bytes.starts_with(kJournalHeading)) return false;
  const size_t end = bytes.find("\n\n", kJournalHeading.size());
  if (end == std::string_view::npos || end > 512) return false;
  const std::string text(bytes.substr(kJournalHeading.size(), end + 2 - kJournalHeading.size()));
  int used = 0;
  if (std::sscanf(text.c_str(),
                  "file %" SCNu64 " %" SCNu64 "\nold %" SCNu64 " %" SCNx64 " %" SCNd64 " %" SCNd64 " %" SCNd64
                  " %" SCNd64 "\nnew %" SCNu64 " %" SCNx64 "\n\n%n",
                  &head.Volume, &head.Index, &head.OldSize, &head.OldDigest, &head.ModifiedSeconds,
                  &head.ModifiedNanoseconds, &head.AccessedSeconds, &head.AccessedNanoseconds, &head.NewSize,
                  &head.NewDigest, &used) != 10 ||
      static_cast<size_t>(used) != text.size())
    return false;
  body = end + 2;
  return bytes.size() - body == head.OldSize + head.NewSize;
}

// Writes bytes over the file open as file from its start, cuts it there,
// gives it the times of head's old text and puts it on disk.
bool PutBack(platform::Writer& file, std::string_view bytes, const JournalHead& head) {
  return file.Rewind() && file.Write(bytes) && file.Truncate(bytes.size()) && file.SetTimes(TimesOf(head)) &&
         file.Flush();
}

// Whether bytes is what a write of fresh over old in place, from its
// start, can leave when stopped: each byte the old one or the new one,
// and as long as either, or anything between.
bool IsTorn(std::string_view bytes, std::string_view old, std::string_view fresh) {
  if (bytes.size() < std::min(old.size(), fresh.size()) || bytes.size() > std::max(old.size(), fresh.size()))
    return false;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!(i < old.size() && bytes[i] == old[i]) && !(i < fresh.size() && bytes[i] == fresh[i])) return false;
  return true;
}

// Where the journal of the file at target stands.
Place JournalPlace(const Place& target) { return target.With(platform::kJournalSuffix); }

// The journal at place as this user's run made it, read whole; false with
// cause when it is not one.
bool ReadJournal(FileSystem& files, const Place& place, const Entry& entry, std::string& bytes, JournalHead& head,
                 size_t& body, std::string& cause) {
  const FileStamp& st = entry.Stamp;
  if (entry.Kind != platform::EntryKind::File) return cause = "it is no file", false;
  if (st.Owner != files.User())
    return cause = std::string("it belongs to user ").append(std::to_string(st.Owner)) + ", not to the user running",
           false;
  if (st.Mode & 077) return cause = "others may read or write it", false;
  if (st.Links != 1) return cause = "it has other names", false;
  if (st.Size > 2 * platform::kMaxFileSize + 4096) return cause = "it is no journal", false;
  const std::unique_ptr<OpenFile> journal = files.OpenAt(place);
  if (!journal || !IsUnchanged(st, journal->Stamp())) return cause = "it changed while it was read", false;
  try {
    journal->Read(bytes);
  } catch (const platform::Error&) {
    return cause = "it cannot be read", false;
  }
  bytes.resize(st.Size);
  if (!ReadHead(bytes, head, body)) return cause = "it is no journal of this tool's", false;
  const std::string_view texts = std::string_view(bytes).substr(body);
  if (Digest(texts.substr(0, head.OldSize)) != head.OldDigest || Digest(texts.substr(head.OldSize)) != head.NewDigest)
    return cause = "it is damaged", false;
  return true;
}

}  // namespace

WriteOutcome WriteInPlace(FileSystem& files, OpenFile& file, const Place& target, std::string_view old,
                          const platform::ContentWriter& contents) {
  const std::string path = file.Path();
  const FileStamp read = file.Stamp();
  const platform::FileTimes times = file.Times();
  const Place journal = JournalPlace(target);
  const std::string journalPath = files.AbsolutePath(journal.Shown);
  Entry there;
  if (files.Look(journal, there))
    throw platform::Error("EInOutError", "Cannot create file \"" + journalPath +
                                             "\". It stands where the old text of \"" + path +
                                             "\" would be kept while it is written, and is no journal of this "
                                             "user's: move it away");
  DigestSink fresh;
  contents(fresh);
  JournalHead head;
  head.Volume = read.Volume;
  head.Index = read.Index;
  head.OldSize = old.size();
  head.OldDigest = Digest(old);
  head.NewSize = fresh.Size();
  head.NewDigest = fresh.Value();
  Split(times.Modified, head.ModifiedSeconds, head.ModifiedNanoseconds);
  Split(times.Accessed, head.AccessedSeconds, head.AccessedNanoseconds);
  // The user's own, and nobody else's to read: it holds the script's text.
  FileStamp own = read;
  own.Mode = 0600;
  own.Owner = files.User();
  own.Group = files.Group();
  FileStamp made;
  {
    Temporary kept(files, files.Create(target, own), journalPath);
    WriterSink out(files, kept.File(), false, journalPath);
    out.Write(HeadText(head));
    out.Write(old);
    contents(out);
    kept.Close(true);
    made = kept.Made();
    kept.Name(journal);
  }
  // Its name on disk too, before the script is touched.
  files.FlushFolder(target);
  file.Close();
  const std::unique_ptr<platform::Writer> script = files.OpenToWrite(target);
  if (!script) {
    const int failure = files.LastFailure();
    RemoveOwn(files, journal, made);
    files.Fail(path, platform::Access::Create, failure);
  }
  // While the run holds a write lease nobody else opens the script: another
  // program's open waits until it is written. None is had where another
  // program (or another name of it the run reads ahead) has it open.
  // Closing the script lets it go.
  script->TryWriteLease();
  // The last look: a script another program changed meanwhile is left as
  // it is.
  FileStamp now;
  if (!script->StampNow(now) || !IsUnchanged(read, now)) {
    RemoveOwn(files, journal, made);
    return WriteOutcome::Changed;
  }
  // The room the new text needs is taken first: a full disk stops it here,
  // before a byte of the script is written.
  if (fresh.Size() > read.Size && !script->Reserve(fresh.Size())) {
    const int failure = files.LastFailure();
    RemoveOwn(files, journal, made);
    files.Fail(path, platform::Access::Create, failure);
  }
  // Finished before a stop is obeyed: only a kill can leave it half
  // written, and then the journal holds both texts.
  WriterSink sink(files, *script, false);
  try {
    contents(sink);
    if (!script->Truncate(sink.Written()) || !script->Flush() || !script->Close())
      throw platform::Error("EWriteError", "Stream write error", true);
  } catch (const platform::Error& error) {
    // The script is half new: the old text goes back.
    if (PutBack(*script, old, head) && script->Close()) {
      RemoveOwn(files, journal, made);
      throw;
    }
    throw platform::Error(error.ClassName(),
                          error.Message() + ". Its old text is kept in \"" + journalPath +
                              "\": a conversion or a restore puts it back",
                          error.ClassName() == "EWriteError");
  }
  RemoveOwn(files, journal, made);
  return WriteOutcome::Done;
}

void WriteOver(FileSystem& files, const Place& target, const std::string& shownPath,
               const platform::ContentWriter& contents, bool flush, const std::string& copy) {
  const std::unique_ptr<platform::Writer> file = files.OpenToWrite(target);
  if (!file) files.Fail(shownPath, platform::Access::Create);
  try {
    WriterSink sink(files, *file, false);
    contents(sink);
    if (!file->Truncate(sink.Written()) || (flush && !file->Flush()) || !file->Close())
      throw platform::Error("EWriteError", "Stream write error", true);
  } catch (const platform::Error& error) {
    // Part written: the copy is what holds its old text now.
    throw platform::Error(error.ClassName(),
                          error.Message() + ". \"" + files.AbsolutePath(shownPath) +
                              "\" is left part written; its old text is kept in \"" + files.AbsolutePath(copy) + "\"",
                          error.WholeRun());
  }
}

WriteOutcome RewriteInPlace(FileSystem& files, OpenFile& file, const Place& target, std::string_view old,
                            const platform::ContentWriter& contents, const Place& backup, const std::string& markOf) {
  const std::string path = file.Path();
  MadeBackup made(files);
  if (files.Can().Journal) {
    if (backup) CopyBackup(files, file, target, backup, markOf, made);
    platform::CheckInterrupt();
    const WriteOutcome outcome = WriteInPlace(files, file, target, old, contents);
    if (outcome == WriteOutcome::Done) made.Keep();
    return outcome;
  }
  // No journal: a copy of the old text on disk first. Without a backup it is
  // a temporary one, removed once the script is whole; a write that fails
  // leaves it, the one whole copy of the old text.
  const FileStamp read = file.Stamp();
  std::unique_ptr<Temporary> copy;
  if (backup) {
    CopyBackup(files, file, target, backup, markOf, made);
  } else {
    copy = std::make_unique<Temporary>(files, files.CopyOf(file, target, target), path);
    copy->Close(true);
  }
  platform::CheckInterrupt();
  Entry now;
  if (!files.Look(target, now) || !IsUnchanged(read, now.Stamp)) return WriteOutcome::Changed;
  made.Keep();
  if (copy) copy->Keep();
  WriteOver(files, target, path, contents, false, copy ? copy->At().Shown : backup.Shown);
  if (copy) RemoveOwn(files, copy->At(), copy->Made());
  return WriteOutcome::Done;
}

StoppedRewrite FindStoppedRewrite(FileSystem& files, OpenFile& file, std::string_view bytes) {
  StoppedRewrite found;
  Place target;
  try {
    target = file.Content();
  } catch (const platform::Error&) {
    return found;  // the link changed: the file is read again in its turn
  }
  const Place journal = JournalPlace(target);
  Entry entry;
  if (!files.Look(journal, entry)) return found;
  found.Path = files.AbsolutePath(journal.Shown);
  found.Journal = entry.Stamp;
  std::string texts;
  JournalHead head;
  size_t body = 0;
  found.State = StoppedRewrite::Kind::Foreign;
  if (!ReadJournal(files, journal, entry, texts, head, body, found.Cause)) return found;
  const FileStamp read = file.Stamp();
  if (head.Volume != read.Volume || head.Index != read.Index) {
    found.Cause = "it was kept for another file";
    return found;
  }
  const std::string_view old = std::string_view(texts).substr(body, head.OldSize);
  const std::string_view fresh = std::string_view(texts).substr(body + head.OldSize);
  if (bytes == old || bytes == fresh)
    found.State = StoppedRewrite::Kind::Finished;
  else if (IsTorn(bytes, old, fresh))
    found.State = StoppedRewrite::Kind::Torn;
  else
    found.Cause = "the file changed since: it holds neither the old text, nor the new one, nor part of each";
  return found;
}

WriteOutcome SettleStoppedRewrite(FileSystem& files, OpenFile& file, const StoppedRewrite& found) {
  if (found.State != StoppedRewrite::Kind::Torn && found.State != StoppedRewrite::Kind::Finished)
    return WriteOutcome::Changed;
  const Place target = file.Content();
  const Place journal = JournalPlace(target);
  const FileStamp read = file.Stamp();
  Entry entry;
  Entry now;
  if (!files.Look(journal, entry) || entry.Stamp != found.Journal || !files.Look(target, now) ||
      !IsUnchanged(read, now.Stamp))
    return WriteOutcome::Changed;
  if (found.State == StoppedRewrite::Kind::Torn) {
    std::string texts;
    JournalHead head;
    size_t body = 0;
    std::string cause;
    if (!ReadJournal(files, journal, entry, texts, head, body, cause)) return WriteOutcome::Changed;
    const std::unique_ptr<platform::Writer> script = files.OpenToWrite(target);
    if (!script) files.Fail(file.Path(), platform::Access::Create);
    FileStamp opened;
    if (!script->StampNow(opened) || !IsUnchanged(read, opened)) return WriteOutcome::Changed;
    if (!PutBack(*script, std::string_view(texts).substr(body, head.OldSize), head) || !script->Close())
      throw platform::Error("EWriteError", "Stream write error", true);
  }
  RemoveOwn(files, journal, entry.Stamp);
  return WriteOutcome::Done;
}
