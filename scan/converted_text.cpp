// The new text of a script, made a piece at a time from its edits, so that
// a large script never needs a second whole copy in memory.

#include "scan/php_tags.h"
#include "scan/tags.h"
#include "scan/work.h"

namespace {


// Gathers the new text in pieces of about kPiece bytes for the sink; a
// long stretch without edits goes to the sink straight from the text.
class PieceWriter {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;

  explicit PieceWriter(platform::ContentSink& sink) : sink_(sink) {
    // Kept from file to file on the thread that writes.
    static thread_local std::string piece;
    piece_ = &piece;
    piece_->clear();
    piece_->reserve(kPiece + 64);
  }

  void Put(std::string_view bytes) { piece_->append(bytes); }

  void Keep(std::string_view stretch) {
    if (stretch.size() >= kPiece) {
      Flush();
      sink_.Write(stretch);
      return;
    }
    piece_->append(stretch);
    if (piece_->size() >= kPiece) Flush();
  }

  void Flush() {
    if (piece_->empty()) return;
    sink_.Write(*piece_);
    piece_->clear();
  }

 private:
  platform::ContentSink& sink_;
  std::string* piece_;
};

}  // namespace

void ForEachEdit(std::string_view text, const EditList& edits, const ScanOptions& options,
                 const std::function<void(const Edit&)>& add) {
  if (edits.Complete()) {
    for (const Edit& edit : edits.Edits()) add(edit);
  } else if (options.Rules == TagRules::Php) {
    FindPhpEdits(text, options.ConvertEcho, add, options.Echo);
  } else {
    FindTextualEdits(text, options.ConvertEcho, add);
  }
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
    for (const Edit& edit : edits.Edits()) applier.Add(edit);
  } else {
    ForEachEdit(text, edits, options, [&](const Edit& edit) { applier.Add(edit); });
  }
  applier.Finish();
  writer.Flush();
}

void WriteConverted(const FileWork& work, const ScanOptions& options, platform::ContentSink& sink) {
  WriteConvertedText(work.Whole(), work.Marked, work.Edits, options, sink);
}
