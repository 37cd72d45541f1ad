// The new text of a script, made a piece at a time from its edits, so that
// a large script never needs a second whole copy in memory.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "scan/php_tags.h"
#include "scan/tags.h"
#include "scan/textual_scan.h"
#include "scan/work.h"

namespace {

// Gathers the new text in pieces of about kPiece bytes for the sink; a
// long stretch without edits goes to the sink straight from the text. The
// piece is filled by hand, with no bookkeeping of a string per append: a
// text dense with tags appends twice every few bytes.
class PieceWriter {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;
  // Room past kPiece for what an edit puts in, and for the whole 32-byte
  // copies of EditApplier.
  static constexpr size_t kSlack = 64;

  // Into the piece kept from file to file on the thread that writes.
  explicit PieceWriter(platform::ContentSink& sink) : PieceWriter(sink, KeptPiece()) {}
  // Into piece, of kPiece + kSlack bytes.
  PieceWriter(platform::ContentSink& sink, char* piece) : sink_(sink), piece_(piece) {}

  [[gnu::always_inline]] void Put(std::string_view bytes) {
    std::memcpy(piece_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    if (used_ >= kPiece) Flush();
  }

  // The piece's free room, lent to EditApplier: it writes up to RoomEnd
  // and commits what it wrote.
  char* Room() const { return piece_ + used_; }
  char* RoomEnd() const { return piece_ + kPiece + kSlack; }
  void Commit(char* end) {
    used_ = static_cast<size_t>(end - piece_);
    if (used_ >= kPiece) Flush();
  }

  [[gnu::always_inline]] void Keep(std::string_view stretch) {
    if (stretch.size() >= kPiece) {
      Flush();
      sink_.Write(stretch);
      return;
    }
    if (used_ + stretch.size() > kPiece) Flush();
    std::memcpy(piece_ + used_, stretch.data(), stretch.size());
    used_ += stretch.size();
  }

  void Flush() {
    if (used_ == 0) return;
    sink_.Write(std::string_view(piece_, used_));
    used_ = 0;
  }

 private:
  static char* KeptPiece() {
    static thread_local std::unique_ptr<char[]> piece(new char[kPiece + kSlack]);
    return piece.get();
  }

  platform::ContentSink& sink_;
  char* piece_;
  size_t used_ = 0;
};

// Writes what it is given at its place in another sink, from another
// thread, until it is told to stop.
class PositionedSink final : public platform::ContentSink {
 public:
  struct Stopped {};
  PositionedSink(platform::ContentSink& to, uint64_t at, const std::atomic<bool>& stop)
      : to_(to), at_(at), stop_(stop) {}
  void Write(std::string_view bytes) override {
    if (stop_.load(std::memory_order_relaxed)) throw Stopped{};
    to_.WriteAt(at_, bytes);
    at_ += bytes.size();
  }

 private:
  platform::ContentSink& to_;
  uint64_t at_;
  const std::atomic<bool>& stop_;
};

// Makes the new text of text, mark in front of it, from its packed edits
// in two parts at once: the second, from the chunk of edits nearest the
// middle on, on a thread of its own, written at the place the edits before
// it give. False, with nothing written, where the edits cannot be taken
// apart there or no thread can be had.
bool WriteInHalves(std::string_view text, std::string_view mark, const EditList& edits, size_t middle,
                   platform::ContentSink& sink) {
  const std::optional<EditList::Part> part = edits.PartFrom(static_cast<uint32_t>(middle));
  if (!part) return false;
  // On cache lines of its own, as the second part's thread writes it.
  struct alignas(64) SecondPart {
    std::exception_ptr Failure;
    std::atomic<bool> Stop = false;
    char Padding[64];
  };
  const auto second = std::make_unique<SecondPart>();
  std::thread thread;
  try {
    thread = std::thread([&text, &mark, &edits, &sink, part = *part, &run = *second] {
      try {
        const std::array<uint64_t, 8> kinds = edits.KindsBefore(part.Chunk);
        uint64_t at = mark.size() + part.At;
        for (uint8_t kind = 0; kind <= static_cast<uint8_t>(EditKind::EndStatement); ++kind)
          at += kinds[kind] * EditApplier<PieceWriter>::Growth(static_cast<EditKind>(kind));
        PositionedSink out(sink, at, run.Stop);
        // Its own, not one kept for the thread: where threads do not free
        // what they keep as they end (MinGW), that would stay.
        const std::unique_ptr<char[]> piece(new char[PieceWriter::kPiece + PieceWriter::kSlack]);
        PieceWriter writer(out, piece.get());
        EditApplier applier(text, writer, part.At);
        edits.ReplayPart(part.Chunk, SIZE_MAX, [&](auto&& next) { applier.AddEach(next); });
        applier.Finish();
        writer.Flush();
      } catch (...) {
        run.Failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  try {
    PieceWriter writer(sink);
    writer.Put(mark);
    EditApplier applier(text, writer);
    edits.ReplayPart(0, part->Chunk, [&](auto&& next) { applier.AddEach(next); });
    applier.Finish(part->At);
    writer.Flush();
  } catch (...) {
    second->Stop = true;
    thread.join();
    throw;
  }
  thread.join();
  if (second->Failure) std::rethrow_exception(second->Failure);
  return true;
}

// Finds the edits of text again, a batch at a time.
void ForEachEditBatch(std::string_view text, const ScanOptions& options, const EditBatchTaker& take) {
  if (options.Rules == TagRules::Php)
    FindPhpEditsInBatches(text, options.ConvertEcho, take, options.Echo);
  else
    FindTextualEditsInBatches(text, options.ConvertEcho, take);
}

}  // namespace

void ForEachEdit(std::string_view text, const EditList& edits, const ScanOptions& options,
                 const std::function<void(const Edit&)>& add) {
  if (edits.Complete()) {
    edits.ForEachBatch([&](const Edit* batch, size_t count) {
      for (size_t i = 0; i < count; ++i) add(batch[i]);
    });
    return;
  }
  ForEachEditBatch(text, options, [&](const std::vector<Edit>& batch) {
    for (const Edit& edit : batch) add(edit);
  });
}

bool AddsByteOrderMark(std::string_view text, bool marked, const ScanOptions& options) {
  return !marked && options.Encoding == TextEncoding::Utf8WithMark && !text.starts_with("#!");
}

namespace {

std::string_view MarkOf(std::string_view text, bool marked, const ScanOptions& options) {
  return marked || AddsByteOrderMark(text, marked, options) ? kByteOrderMark : "";
}

}  // namespace

bool WriteConvertedInHalves(std::string_view whole, bool marked, const EditList& edits, const ScanOptions& options,
                            platform::ContentSink& sink, size_t middle) {
  const std::string_view text = whole.substr(marked ? kByteOrderMark.size() : 0);
  return WriteInHalves(text, MarkOf(text, marked, options), edits, middle, sink);
}

void WriteConvertedText(std::string_view whole, bool marked, const EditList& edits, const ScanOptions& options,
                        platform::ContentSink& sink) {
  const std::string_view text = whole.substr(marked ? kByteOrderMark.size() : 0);
  const std::string_view mark = MarkOf(text, marked, options);
  if (platform::WorthSplitting(text.size()) && !options.OneThread && sink.WritesAt() &&
      WriteInHalves(text, mark, edits, text.size() / 2, sink))
    return;
  PieceWriter writer(sink);
  writer.Put(mark);
  EditApplier applier(text, writer);
  if (edits.Complete()) {
    edits.Replay([&](auto&& next) { applier.AddEach(next); });
  } else if (options.Rules == TagRules::Textual) {
    // Found again block by block, each block's edits made as they come.
    BlockClassifier blocks(text, false);
    textual::ScanTextual(text, options.ConvertEcho, blocks,
                         [&](const Edit* found, size_t count, int32_t) { applier.Add(found, count); });
  } else {
    FindPhpEditsInBatches(
        text, options.ConvertEcho, [&](const std::vector<Edit>& batch) { applier.Add(batch.data(), batch.size()); },
        options.Echo);
  }
  applier.Finish();
  writer.Flush();
}

void WriteConverted(const FileWork& work, const ScanOptions& options, platform::ContentSink& sink) {
  WriteConvertedText(work.Whole(), work.Marked, work.Edits, options, sink);
}
