#pragma once
// The changes a scan decides on: a rewrite makes them, a check lists them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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
    // What each kind writes, looked up rather than branched on: a text
    // dense with tags mixes them at random.
    const Piece& piece = kPieces[static_cast<uint8_t>(edit.Kind)];
    KeepTo(edit.At + shift_ + piece.KeepTo);
    out_.Put(std::string_view(piece.Bytes, piece.Length));
    copied_ += piece.Replaces;
  }
  // count edits at once. An out that lends its buffer (Room, RoomEnd,
  // Commit) gets short stretches and the pieces copied straight into it,
  // 32 bytes at a time of which it keeps what belongs: a text dense with
  // tags has a short stretch between two edits.
  void Add(const Edit* edits, size_t count) {
    if constexpr (requires(char* at) {
                    out_.Room();
                    out_.RoomEnd();
                    out_.Commit(at);
                  }) {
      const char* const text = text_.data();
      const size_t size = text_.size();
      const size_t shift = shift_;
      size_t copied = copied_;
      char* at = out_.Room();
      char* const last = out_.RoomEnd() - 64;  // room for both copies
      for (size_t i = 0; i < count; ++i) {
        const Piece& piece = kPieces[static_cast<uint8_t>(edits[i].Kind)];
        const size_t end = edits[i].At + shift + piece.KeepTo;
        if (end - copied <= 32 && copied + 32 <= size && at <= last) {
          std::memcpy(at, text + copied, 32);
          at += end - copied;
          std::memcpy(at, piece.Bytes, 32);
          at += piece.Length;
          copied = end + piece.Replaces;
        } else {
          out_.Commit(at);
          copied_ = copied;
          Add(edits[i]);
          copied = copied_;
          at = out_.Room();
        }
      }
      out_.Commit(at);
      copied_ = copied;
    } else {
      for (size_t i = 0; i < count; ++i) Add(edits[i]);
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

  // Of each kind: the old text is kept up to At + KeepTo, then Bytes are
  // put in and the Replaces bytes after them skipped. Echo tags that share
  // one "?>" put their "; " (or ";") there one after another.
  struct Piece {
    char Bytes[32];  // padded, to be copied whole
    uint8_t KeepTo;
    uint8_t Replaces;
    uint8_t Length;
  };
  static constexpr Piece kPieces[6] = {
      {"php", 2, 0, 3},         // Php
      {"php ", 2, 0, 4},        // PhpSpace
      {"php echo ", 2, 1, 9},   // PhpEcho: its "=" replaced
      {"php echo", 2, 1, 8},    // PhpEchoWord: likewise, a blank after it
      {"; ", 0, 0, 2},          // Semicolon
      {";", 0, 0, 1},           // EndStatement
  };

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

// Takes the edits of a text a batch at a time, in order.
using EditBatchTaker = std::function<void(const std::vector<Edit>&)>;

// Gathers edits in a plain vector and hands them on kEditBatch at a time:
// a scan that finds an edit every few bytes pays one call per batch, not
// one per edit, and no more memory than a batch.
class EditBatch {
 public:
  static constexpr size_t kEditBatch = 4096;

  explicit EditBatch(const EditBatchTaker& take) : take_(take) { edits_.reserve(kEditBatch); }
  [[gnu::always_inline]] void Add(const Edit& edit) {
    edits_.push_back(edit);
    if (edits_.size() == kEditBatch) Hand();
  }
  void Add(const Edit* edits, size_t count) {
    edits_.insert(edits_.end(), edits, edits + count);
    if (edits_.size() >= kEditBatch) Hand();
  }
  // Hands on what is left.
  void Finish() {
    if (!edits_.empty()) Hand();
  }

 private:
  void Hand() {
    take_(edits_);
    edits_.clear();
  }

  const EditBatchTaker& take_;
  std::vector<Edit> edits_;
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
  // count edits, tags of them other than ";".
  void Add(const Edit* edits, size_t count, int32_t tags) {
    tags_ += tags;
    const size_t room = limit_ - std::min(limit_, edits_.size());
    // A few at a time: pushed one by one, with no call to copy them.
    for (size_t i = 0; i < count && i < room; ++i) edits_.push_back(edits[i]);
    if (count > room) complete_ = false;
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
