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
  Php,          // at a "<?": "php" goes after it
  PhpSpace,     // at a "<?": "php " goes after it
  PhpEcho,      // at a "<?=": its "=" becomes "php echo "
  PhpEchoWord,  // at a "<?=" followed by a blank: its "=" becomes "php echo"
  Semicolon,    // at a "?>": "; " goes in front of it
  EndStatement  // after the last code of an echo: ";" goes there
};

// Whether the edit rewrites a tag, rather than ends the statement of one.
inline bool RewritesTag(EditKind kind) { return kind != EditKind::Semicolon && kind != EditKind::EndStatement; }
inline bool RewritesEcho(EditKind kind) { return kind == EditKind::PhpEcho || kind == EditKind::PhpEchoWord; }

// How --exact writes an echo shortcut out.
enum class EchoForm : uint8_t {
  // As a person writes it: "<?= $x ?>" becomes "<?php echo $x; ?>", the
  // script's own blanks kept, no ";" where the code already ends in one.
  Written,
  // As the textual rules write it, "; " in front of the "?>": "<?php echo
  // $x ; ?>". Earlier versions wrote --exact so; their backups are
  // recognised by it.
  Spaced,
};

// Scripts are smaller than 2 GiB, so a position fits in 32 bits and an
// edit in 8 bytes.
struct Edit {
  uint32_t At;  // where the "<?" or the "?>" starts
  EditKind Kind;
};

// Makes the new text of a text with its edits, as they come in the order of
// At: each stretch of the old text that stays goes to out.Keep, each piece
// an edit puts in to out.Put, in the order of the new text. The one place
// that knows what each edit writes: the rewrite, the filter, the diff and
// the in-memory conversions all make their text with it.
template <class Out>
class EditApplier {
 public:
  // From the text's position from on; an edit's At counts from shift
  // bytes into text.
  EditApplier(std::string_view text, Out& out, size_t from = 0, size_t shift = 0)
      : text_(text), out_(out), copied_(from), shift_(shift) {}
  // Inlined into the scans: tag-dense texts call it every few bytes.
  [[gnu::always_inline]] void Add(const Edit& edit) {
    const size_t at = edit.At + shift_;
    switch (edit.Kind) {
      case EditKind::Php:
        KeepTo(at + 2);
        out_.Put(std::string_view("php", 3));
        break;
      case EditKind::PhpSpace:
        KeepTo(at + 2);
        out_.Put(std::string_view("php ", 4));
        break;
      case EditKind::PhpEcho:
        KeepTo(at + 2);
        out_.Put(std::string_view("php echo ", 9));
        copied_ = at + 3;  // past the "=" it replaces
        break;
      case EditKind::PhpEchoWord:
        KeepTo(at + 2);
        out_.Put(std::string_view("php echo", 8));
        copied_ = at + 3;
        break;
      case EditKind::Semicolon:
        // Echo tags that share one "?>" put their "; " there one after another.
        if (at != copied_) KeepTo(at);
        out_.Put(std::string_view("; ", 2));
        break;
      case EditKind::EndStatement:
        if (at != copied_) KeepTo(at);
        out_.Put(std::string_view(";", 1));
        break;
    }
  }
  // The text after the last edit, up to end.
  void Finish(size_t end) { KeepTo(end); }
  void Finish() { KeepTo(text_.size()); }

 private:
  [[gnu::always_inline]] void KeepTo(size_t end) {
    out_.Keep(std::string_view(text_.data() + copied_, end - copied_));
    copied_ = end;
  }

  std::string_view text_;
  Out& out_;
  size_t copied_;  // the text before this is made
  size_t shift_;
};

// Appends to a string.
struct AppendTo {
  std::string& Out;
  void Keep(std::string_view bytes) { Out.append(bytes); }
  void Put(std::string_view bytes) { Out.append(bytes); }
};

// Appends a text to a string with edits made as they come, in the order
// of At, while the text around them is still in the cache.
class EditWriter {
 public:
  EditWriter(std::string_view text, std::string& out) : text_(text), out_{out}, applier_(text, out_) {}
  [[gnu::always_inline]] void Add(const Edit& edit) {
    if (!reserved_) {
      // Room for the whole text at once.
      out_.Out.reserve(out_.Out.size() + text_.size() + text_.size() / 8 + 64);
      reserved_ = true;
    }
    if (RewritesTag(edit.Kind)) ++tags_;
    applier_.Add(edit);
  }
  // Appends the text after the last edit.
  void Finish() { applier_.Finish(); }
  // The tags rewritten so far (each ";" belongs to one of them).
  int32_t Tags() const { return tags_; }

 private:
  std::string_view text_;
  AppendTo out_;
  EditApplier<AppendTo> applier_;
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
    if (RewritesTag(edit.Kind)) ++tags_;
    if (edits_.size() < limit_)
      edits_.push_back(edit);
    else
      complete_ = false;
  }
  // The tags to rewrite (each ";" belongs to one of them).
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
