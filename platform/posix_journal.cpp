// Files with other names (hard links) are written in place, so that every
// name sees the new content. The journal beside such a file holds its old
// and its new content while it is written: a run killed midway leaves the
// file part old, part new, and the next run puts the old content back. A
// journal is trusted only where this tool, run by the same user, made it
// for that very file, and only over a file provably torn between the two
// texts it holds.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

namespace {

constexpr std::string_view kJournalHeading = "larkspan journal 1\n";

uint64_t Digest(std::string_view bytes, uint64_t digest = 14695981039346656037ull) {
  for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
  return digest;
}

// Counts and digests what it is given.
class DigestSink : public ContentSink {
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

// Writes what it is given to a file at its offset, counting it. A failure
// names the file shownPath when given.
class DescriptorSink : public ContentSink {
 public:
  explicit DescriptorSink(int fd, std::string shownPath = {}) : fd_(fd), shownPath_(std::move(shownPath)) {}
  void Write(std::string_view bytes) override {
    if (!WriteFully(fd_, bytes, false)) {
      if (shownPath_.empty()) Raise("EWriteError", "Stream write error");
      RaiseFileFailure(shownPath_, errno ? errno : EIO, Access::Create);
    }
    written_ += bytes.size();
  }
  off_t Written() const { return static_cast<off_t>(written_); }

 private:
  int fd_;
  std::string shownPath_;
  uint64_t written_ = 0;
};

// What a journal says of itself: whose file it was made for, and the size,
// digest and (for the old one) times of its two texts, which follow it.
struct JournalHead {
  uint64_t Volume = 0, Index = 0;
  uint64_t OldSize = 0, OldDigest = 0, NewSize = 0, NewDigest = 0;
  int64_t ModifiedSeconds = 0, ModifiedNanoseconds = 0, AccessedSeconds = 0, AccessedNanoseconds = 0;
};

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

// Writes bytes over the file open as fd from its start, cuts it there,
// gives it the times of head's old text and puts it on disk.
bool PutBack(int fd, std::string_view bytes, const JournalHead& head) {
  const struct timespec times[2] = {{head.AccessedSeconds, head.AccessedNanoseconds},
                                    {head.ModifiedSeconds, head.ModifiedNanoseconds}};
  return ::lseek(fd, 0, SEEK_SET) == 0 && WriteFully(fd, bytes, false) &&
         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::futimens(fd, times) == 0 &&
         ::fdatasync(fd) == 0;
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
Place JournalPlace(const Place& target) { return Place{target.Folder, std::string(target.Name).append(kJournalSuffix)}; }

// The journal's path, for messages.
std::string JournalPath(const SourceFile::State& state, const Place& target) {
  if (!state.viaLink) return AbsolutePath(std::string(state.path).append(kJournalSuffix));
  const std::string folder = ResolvedPath(std::string("/proc/self/fd/").append(std::to_string(target.Dir())));
  return (folder + "/" + target.Name).append(kJournalSuffix);
}

// The journal at place as this user's run made it, read whole; false with
// cause when it is not one.
bool ReadJournal(const Place& place, const struct stat& st, std::string& bytes, JournalHead& head, size_t& body,
                 std::string& cause) {
  if (!S_ISREG(st.st_mode)) return cause = "it is no file", false;
  if (st.st_uid != g_uid)
    return cause = std::string("it belongs to user ").append(std::to_string(st.st_uid)) + ", not to the user running", false;
  if (st.st_mode & 077) return cause = "others may read or write it", false;
  if (st.st_nlink != 1) return cause = "it has other names", false;
  if (static_cast<uint64_t>(st.st_size) > 2 * kMaxFileSize + 4096) return cause = "it is no journal", false;
  Descriptor fd(::openat(place.Dir(), place.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened;
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !IsUnchanged(st, opened))
    return cause = "it changed while it was read", false;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return cause = "it cannot be read", false;
    done += static_cast<size_t>(got);
  }
  if (!ReadHead(bytes, head, body)) return cause = "it is no journal of this tool's", false;
  const std::string_view texts = std::string_view(bytes).substr(body);
  if (Digest(texts.substr(0, head.OldSize)) != head.OldDigest || Digest(texts.substr(head.OldSize)) != head.NewDigest)
    return cause = "it is damaged", false;
  return true;
}

}  // namespace

WriteOutcome WriteInPlace(SourceFile::State& state, const Place& target, std::string_view old,
                          const ContentWriter& contents) {
  const std::string& path = state.path;
  const struct stat read = state.st;
  const Place journal = JournalPlace(target);
  const std::string journalPath = JournalPath(state, target);
  struct stat st;
  if (StatAt(journal, st))
    Raise("EInOutError", "Cannot create file \"" + journalPath +
                             "\". It stands where the old text of \"" + path +
                             "\" would be kept while it is written, and is no journal of this user's: move it away");
  DigestSink fresh;
  contents(fresh);
  JournalHead head;
  head.Volume = read.st_dev;
  head.Index = read.st_ino;
  head.OldSize = old.size();
  head.OldDigest = Digest(old);
  head.NewSize = fresh.Size();
  head.NewDigest = fresh.Value();
  head.ModifiedSeconds = read.st_mtim.tv_sec;
  head.ModifiedNanoseconds = read.st_mtim.tv_nsec;
  head.AccessedSeconds = read.st_atim.tv_sec;
  head.AccessedNanoseconds = read.st_atim.tv_nsec;
  // The user's own, and nobody else's to read: it holds the script's text.
  struct stat own = read;
  own.st_mode = S_IFREG | 0600;
  own.st_uid = g_uid;
  own.st_gid = g_gid;
  struct stat made;
  {
    Temporary kept(target, journalPath, own);
    DescriptorSink out(kept.fd(), journalPath);
    out.Write(HeadText(head));
    out.Write(old);
    contents(out);
    kept.Close(true);
    made = kept.Made();
    kept.Name(journal, journalPath);
  }
  // Its name on disk too, before the file is touched.
  if (Descriptor folder(::openat(target.Dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.get() >= 0)
    ::fsync(folder.get());
  state.fd.Reset();
  Descriptor file(::openat(target.Dir(), target.Name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    const int code = errno;
    RemoveOwn(journal, made);
    RaiseFileFailure(path, code, Access::Create);
  }
  // While the run holds a write lease nobody else opens the file: another
  // program's open waits until it is written. None is had where another
  // program (or another name of it the run reads ahead) has it open.
  // Closing the file lets it go.
  if (::fcntl(file.get(), F_SETLEASE, F_WRLCK) != 0) {
    // Written without one: the last look below is all there is.
  }
  // The last look: a file another program changed meanwhile is left as it is.
  struct stat now;
  if (::fstat(file.get(), &now) != 0 || !IsUnchanged(read, now)) {
    RemoveOwn(journal, made);
    return WriteOutcome::Changed;
  }
  // The room the new text needs is taken first: a full disk stops it here,
  // before a byte of the file is written.
  if (fresh.Size() > static_cast<uint64_t>(read.st_size) &&
      ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(fresh.Size())) != 0 &&
      errno != EOPNOTSUPP) {
    const int code = errno;
    RemoveOwn(journal, made);
    RaiseFileFailure(path, code, Access::Create);
  }
  // Finished before a stop is obeyed: only a kill can leave it half
  // written, and then the journal holds both texts.
  DescriptorSink sink(file.get());
  try {
    contents(sink);
    if (::ftruncate(file.get(), sink.Written()) != 0 || ::fdatasync(file.get()) != 0 || !file.Close())
      Raise("EWriteError", "Stream write error");
  } catch (const Error& error) {
    // The file is half new: the old text goes back.
    if (file.get() >= 0 && PutBack(file.get(), old, head) && file.Close()) {
      RemoveOwn(journal, made);
      throw;
    }
    Raise(error.ClassName().c_str(), error.Message() + ". Its old text is kept in \"" + journalPath +
                                         "\": a conversion or a restore puts it back");
  }
  RemoveOwn(journal, made);
  return WriteOutcome::Done;
}

StoppedRewrite SourceFile::FindStoppedRewrite(std::string_view bytes) const {
  const State& state = *state_;
  StoppedRewrite found;
  Place target;
  try {
    target = state.viaLink ? LinkedPlace(state.entry, state.fd.get(), state.path) : state.entry;
  } catch (const Error&) {
    return found;  // the link changed: the file is read again in its turn
  }
  const Place journal = JournalPlace(target);
  struct stat st;
  if (!StatAt(journal, st)) return found;
  found.Path = JournalPath(state, target);
  found.Journal = StampOf(st);
  std::string texts;
  JournalHead head;
  size_t body = 0;
  found.State = StoppedRewrite::Kind::Foreign;
  if (!ReadJournal(journal, st, texts, head, body, found.Cause)) return found;
  if (head.Volume != static_cast<uint64_t>(state.st.st_dev) || head.Index != static_cast<uint64_t>(state.st.st_ino)) {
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

WriteOutcome SourceFile::SettleStoppedRewrite(const StoppedRewrite& found) {
  State& state = *state_;
  if (found.State != StoppedRewrite::Kind::Torn && found.State != StoppedRewrite::Kind::Finished)
    return WriteOutcome::Changed;
  const Place target = state.viaLink ? LinkedPlace(state.entry, state.fd.get(), state.path) : state.entry;
  const Place journal = JournalPlace(target);
  struct stat st;
  struct stat now;
  if (!StatAt(journal, st) || StampOf(st) != found.Journal || !StatAt(target, now) || !IsUnchanged(state.st, now))
    return WriteOutcome::Changed;
  if (found.State == StoppedRewrite::Kind::Torn) {
    std::string texts;
    JournalHead head;
    size_t body = 0;
    std::string cause;
    if (!ReadJournal(journal, st, texts, head, body, cause)) return WriteOutcome::Changed;
    Descriptor file(::openat(target.Dir(), target.Name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) RaiseFileFailure(state.path, errno, Access::Create);
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0 || !IsUnchanged(state.st, opened)) return WriteOutcome::Changed;
    if (!PutBack(file.get(), std::string_view(texts).substr(body, head.OldSize), head) || !file.Close())
      Raise("EWriteError", "Stream write error");
  }
  RemoveOwn(journal, st);
  return WriteOutcome::Done;
}

}  // namespace platform
