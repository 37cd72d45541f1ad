// The new text of a script, made a piece at a time from its edits, so that
// a large script never needs a second whole copy in memory.

#include <cstring>
#include <memory>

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

  explicit PieceWriter(platform::ContentSink& sink) : sink_(sink) {
    // Kept from file to file on the thread that writes.
    static thread_local std::unique_ptr<char[]> piece(new char[kPiece + kSlack]);
    piece_ = piece.get();
  }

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
  // Room past kPiece for what an edit puts in, and for the whole 32-byte
  // copies of EditApplier.
  static constexpr size_t kSlack = 64;

  platform::ContentSink& sink_;
  char* piece_;
  size_t used_ = 0;
};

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

void WriteConvertedText(std::string_view whole, bool marked, const EditList& edits, const ScanOptions& options,
                        platform::ContentSink& sink) {
  const std::string_view text = whole.substr(marked ? kByteOrderMark.size() : 0);
  PieceWriter writer(sink);
  if (marked || AddsByteOrderMark(text, marked, options)) writer.Put(kByteOrderMark);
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
