#pragma once
// The changes a scan decides on: a rewrite makes them, a check lists them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What starts a UTF-8 text that says so.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class EditKind : uint8_t {
  Php,       // at a "<?": "php" goes after it
  PhpSpace,  // at a "<?": "php " goes after it
  PhpEcho,   // at a "<?=": its "=" becomes "php echo "
  Semicolon  // at a "?>": "; " goes in front of it
};

// Scripts are smaller than 2 GiB, so a position fits in 32 bits and an
// edit in 8 bytes.
struct Edit {
  uint32_t At;  // where the "<?" or the "?>" starts
  EditKind Kind;
};

// Appends a text to an output with edits made as they come, in the order
// of At, while the text around them is still in the cache.
class EditWriter {
 public:
  EditWriter(std::string_view text, std::string& out) : text_(text), out_(out) {}
  // Inlined into the scans: tag-dense texts call it every few bytes.
  [[gnu::always_inline]] void Add(const Edit& edit) {
    if (!reserved_) {
      // Room for the whole text at once.
      out_.reserve(out_.size() + text_.size() + text_.size() / 8 + 64);
      reserved_ = true;
    }
    const char* text = text_.data();
    switch (edit.Kind) {
      case EditKind::Php:
        out_.append(text + copied_, edit.At + 2 - copied_);
        out_.append("php", 3);
        copied_ = edit.At + 2;
        ++tags_;
        break;
      case EditKind::PhpSpace:
        out_.append(text + copied_, edit.At + 2 - copied_);
        out_.append("php ", 4);
        copied_ = edit.At + 2;
        ++tags_;
        break;
      case EditKind::PhpEcho:
        out_.append(text + copied_, edit.At + 2 - copied_);
        out_.append("php echo ", 9);
        copied_ = edit.At + 3;  // past the "=" it replaces
        ++tags_;
        break;
      case EditKind::Semicolon:
        // Echo tags that share one "?>" put their "; " there one after another.
        if (edit.At != copied_) out_.append(text + copied_, edit.At - copied_);
        out_.append("; ", 2);
        copied_ = edit.At;
        break;
    }
  }
  // Appends the text after the last edit.
  void Finish() { out_.append(text_.data() + copied_, text_.size() - copied_); }
  // The tags rewritten so far (each "; " belongs to one of them).
  int32_t Tags() const { return tags_; }

 private:
  std::string_view text_;
  std::string& out_;
  size_t copied_ = 0;  // the text before this is in out_
  int32_t tags_ = 0;
  bool reserved_ = false;
};

// The edits of one text as a scan finds them. They are kept up to a limit,
// so that a text dense with tags costs no more memory than about its own
// size; past it they are only counted, and found again when needed.
class EditList {
 public:
  // 8 MiB of edits: more than a text of 50 MiB holds as a rule.
  static constexpr size_t kDefaultLimit = size_t{1} << 20;

  explicit EditList(size_t limit = kDefaultLimit) : limit_(limit) {}
  void Clear() {
    edits_.clear();
    tags_ = 0;
    complete_ = true;
  }
  [[gnu::always_inline]] void Add(const Edit& edit) {
    if (edit.Kind != EditKind::Semicolon) ++tags_;
    if (edits_.size() < limit_)
      edits_.push_back(edit);
    else
      complete_ = false;
  }
  // The tags to rewrite (each "; " belongs to one of them).
  int32_t Tags() const { return tags_; }
  // Whether Edits() holds every edit of the text.
  bool Complete() const { return complete_; }
  const std::vector<Edit>& Edits() const { return edits_; }

 private:
  std::vector<Edit> edits_;
  size_t limit_;
  int32_t tags_ = 0;
  bool complete_ = true;
};
