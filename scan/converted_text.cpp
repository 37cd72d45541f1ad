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

  PieceWriter(std::string_view text, platform::ContentSink& sink) : text_(text), sink_(sink) {
    // Kept from file to file on the thread that writes.
    static thread_local std::string piece;
    piece_ = &piece;
    piece_->clear();
    piece_->reserve(kPiece + 64);
  }

  void Put(std::string_view bytes) { piece_->append(bytes); }

  void Add(const Edit& edit) {
    switch (edit.Kind) {
      case EditKind::Php:
        CopyTo(edit.At + 2);
        Put("php");
        break;
      case EditKind::PhpSpace:
        CopyTo(edit.At + 2);
        Put("php ");
        break;
      case EditKind::PhpEcho:
        CopyTo(edit.At + 2);
        Put("php echo ");
        copied_ = edit.At + 3;  // past the "=" it replaces
        break;
      case EditKind::Semicolon:
        // Echo tags that share one "?>" put their "; " there one after another.
        CopyTo(edit.At);
        Put("; ");
        break;
    }
  }

  void Finish() {
    CopyTo(text_.size());
    Flush();
  }

 private:
  // The text from where the last edit left off up to end.
  void CopyTo(size_t end) {
    const std::string_view stretch = text_.substr(copied_, end - copied_);
    copied_ = end;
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

  std::string_view text_;
  platform::ContentSink& sink_;
  std::string* piece_;
  size_t copied_ = 0;
};

}  // namespace

void ForEachEdit(std::string_view text, const EditList& edits, const ScanOptions& options,
                 const std::function<void(const Edit&)>& add) {
  if (edits.Complete()) {
    for (const Edit& edit : edits.Edits()) add(edit);
  } else if (options.Rules == TagRules::Php) {
    FindPhpEdits(text, options.ConvertEcho, add);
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
  PieceWriter writer(text, sink);
  if (marked || AddsByteOrderMark(text, marked, options)) writer.Put(kByteOrderMark);
  if (edits.Complete()) {
    for (const Edit& edit : edits.Edits()) writer.Add(edit);
  } else {
    ForEachEdit(text, edits, options, [&](const Edit& edit) { writer.Add(edit); });
  }
  writer.Finish();
}

void WriteConverted(const FileWork& work, const ScanOptions& options, platform::ContentSink& sink) {
  WriteConvertedText(work.Whole(), work.Marked, work.Edits, options, sink);
}
