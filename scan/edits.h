#pragma once
// The changes a scan decides on: a rewrite makes them, a check lists them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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
    const Edit* const end = edits + count;
    AddEach([&](Edit& edit) {
      if (edits == end) return false;
      edit = *edits++;
      return true;
    });
  }
  // The edits next(edit) gives, until it gives none.
  template <class Next>
  void AddEach(Next&& next) {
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
      for (Edit edit; next(edit);) {
        const Piece& piece = kPieces[static_cast<uint8_t>(edit.Kind)];
        const size_t end = edit.At + shift + piece.KeepTo;
        if (end - copied <= 32 && copied + 32 <= size && at <= last) {
          std::memcpy(at, text + copied, 32);
          at += end - copied;
          std::memcpy(at, piece.Bytes, 32);
          at += piece.Length;
          copied = end + piece.Replaces;
        } else {
          out_.Commit(at);
          copied_ = copied;
          Add(edit);
          copied = copied_;
          at = out_.Room();
        }
      }
      out_.Commit(at);
      copied_ = copied;
    } else {
      for (Edit edit; next(edit);) Add(edit);
    }
  }
  // The text after the last edit, up to end.
  void Finish(size_t end) { KeepTo(end); }
  // The bytes an edit of kind adds to the text.
  static constexpr size_t Growth(EditKind kind) {
    const Piece& piece = kPieces[static_cast<uint8_t>(kind)];
    return piece.Length - piece.Replaces;
  }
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

// The edits of one text as a scan finds them. Up to about a million they
// are kept as they are; past that, packed: one byte for an edit within 31
// bytes of the one before (its kind in the top three bits, the distance in
// the low five), a byte of six more bits of the distance in front of it
// for each step further. A text dense with tags so keeps every edit in
// about a byte, and the rewrite makes its text from them rather than
// finding them again. Past a limit they are only counted, and found again
// when needed: memory stays within the text's size and a few MiB.
class EditList {
 public:
  // Bytes of packed edits: a 100 MB script with a tag every 18 bytes
  // (10.8 million edits) fits.
  static constexpr size_t kDefaultLimit = size_t{12} << 20;
  // Edits kept as they are (8 MiB), the cheapest to keep and to read.
  static constexpr size_t kDefaultPlain = size_t{1} << 20;

  explicit EditList(size_t limit = kDefaultLimit, size_t plain = kDefaultPlain) : limit_(limit), plainLimit_(plain) {}
  // pack: whether edits past those kept as they are are packed, or only
  // counted. PHP's rules pack them, as finding them again runs the lexer
  // again; the textual rules find them again in the time unpacking takes.
  void Clear(bool pack = true) {
    edits_.clear();
    pack_ = pack;
    packing_ = false;
    // The first, small chunk is kept for the next text.
    if (chunks_.size() > 1) chunks_.resize(1);
    packed_ = 0;
    at_ = end_ = nullptr;
    if (!chunks_.empty()) {
      at_ = chunks_[0].Bytes.get();
      end_ = at_ + chunks_[0].Size;
    }
    used_ = 0;
    last_ = 0;
    count_ = 0;
    tags_ = 0;
    complete_ = true;
  }
  [[gnu::always_inline]] void Add(const Edit& edit) {
    if (RewritesTag(edit.Kind)) ++tags_;
    ++count_;
    Keep(edit);
  }
  // count edits, tags of them other than ";".
  [[gnu::always_inline]] void Add(const Edit* edits, size_t count, int32_t tags) {
    tags_ += tags;
    count_ += count;
    if (packing_) {
      if (complete_)
        for (size_t i = 0; i < count; ++i) Pack(edits[i]);
    } else if (edits_.size() + count <= plainLimit_) [[likely]] {
      // A few at a time: pushed one by one, with no call to copy them.
      for (size_t i = 0; i < count; ++i) edits_.push_back(edits[i]);
    } else {
      KeepEach(edits, count);
    }
  }
  // Appends the edits of other from from on, where all of this list's
  // stand before from, and empties other. Packed edits are read only up to
  // the end of the chunk where from is passed: the chunks after it are
  // taken over as they are, as each edit in them is kept as its distance
  // from the one before.
  void Append(EditList& other, uint32_t from) {
    if (other.packing_ && pack_ && complete_) {
      if (!packing_) PackAll();
      Cursor cursor(other);
      size_t read = 0;
      int32_t readTags = 0;
      for (Edit edit; cursor.Next(edit);) {
        ++read;
        if (RewritesTag(edit.Kind)) ++readTags;
        if (edit.At < from) continue;
        Add(edit);
        if (cursor.p_ == cursor.end_ && cursor.chunk_ + 1 < other.chunks_.size() && complete_) {
          TakeChunks(other, cursor.chunk_ + 1);
          count_ += other.count_ - read;
          tags_ += other.tags_ - readTags;
          break;
        }
      }
    } else {
      other.ForEachBatch([&](const Edit* batch, size_t count) {
        for (size_t i = 0; i < count; ++i)
          if (batch[i].At >= from) Add(batch[i]);
      });
    }
    other.chunks_.clear();
    std::vector<Edit>().swap(other.edits_);
    other.Clear();
  }
  // The tags to rewrite (each ";" belongs to one of them).
  int32_t Tags() const { return tags_; }
  // The edits of the text, kept or only counted.
  size_t Count() const { return count_; }
  // Whether the list holds every edit of the text.
  bool Complete() const { return complete_; }

  // Hands the edits on in order, a batch at a time, to
  // take(const Edit*, size_t).
  static constexpr size_t kBatch = 1024;
  template <class Take>
  void ForEachBatch(Take&& take) const {
    if (!packing_) {
      if (!edits_.empty()) take(static_cast<const Edit*>(edits_.data()), edits_.size());
      return;
    }
    Edit batch[kBatch];
    size_t n = 0;
    Cursor cursor(*this);
    for (Edit edit; cursor.Next(edit);) {
      batch[n++] = edit;
      if (n == kBatch) {
        take(static_cast<const Edit*>(batch), n);
        n = 0;
      }
    }
    if (n) take(static_cast<const Edit*>(batch), n);
  }

  // Calls each(next) once, next(Edit&) giving the edits one at a time
  // until it gives none: the packed ones read with no call per edit.
  template <class Each>
  void Replay(Each&& each) const {
    if (!packing_) {
      const Edit* at = edits_.data();
      const Edit* const end = at + edits_.size();
      each([&](Edit& edit) __attribute__((always_inline)) {
        if (at == end) return false;
        edit = *at++;
        return true;
      });
      return;
    }
    Cursor cursor(*this);
    each([&](Edit& edit) __attribute__((always_inline)) { return cursor.NextPacked(edit); });
  }

  // Where packed edits may be taken apart, so that the new text is made in
  // parts at once: the first chunk whose edits stand at or past at, and
  // where its first edit stands.
  struct Part {
    size_t Chunk;
    uint32_t At;
  };
  std::optional<Part> PartFrom(uint32_t at) const {
    if (!packing_ || !complete_) return std::nullopt;
    for (size_t c = 1; c < chunks_.size(); ++c) {
      if (chunks_[c].Before < at) continue;
      Cursor cursor(*this, c, c + 1);
      Edit first;
      if (cursor.Next(first)) return Part{c, first.At};
    }
    return std::nullopt;
  }
  // How many edits of each kind the chunks before chunk hold.
  std::array<uint64_t, 8> KindsBefore(size_t chunk) const {
    std::array<uint64_t, 8> kinds{};
    for (size_t c = 0; c < chunk && c < chunks_.size(); ++c) {
      const uint8_t* p = chunks_[c].Bytes.get();
      const uint8_t* const end = c + 1 == chunks_.size() ? at_ : p + chunks_[c].Used;
      // A byte of distance counts as a kind past the last.
      for (; p < end; ++p) ++kinds[*p >> 5];
    }
    return kinds;
  }
  // As Replay, the edits of the chunks from first up to end only.
  template <class Each>
  void ReplayPart(size_t first, size_t end, Each&& each) const {
    Cursor cursor(*this, first, end);
    each([&](Edit& edit) __attribute__((always_inline)) { return cursor.NextPacked(edit); });
  }

  // Reads the edits one at a time, in order.
  class Cursor {
   public:
    explicit Cursor(const EditList& list) : list_(list), endChunk_(list.chunks_.size()) {
      if (list.packing_) {
        Enter(0);
      } else {
        plain_ = list.edits_.data();
        plainEnd_ = plain_ + list.edits_.size();
      }
    }
    // Of a packed list, the chunks from first up to end only.
    Cursor(const EditList& list, size_t first, size_t end)
        : list_(list), endChunk_(std::min(end, list.chunks_.size())) {
      Enter(first);
      if (p_ && first > 0) at_ = list.chunks_[first].Before;
    }
    [[gnu::always_inline]] bool Next(Edit& edit) {
      if (plain_) {
        if (plain_ == plainEnd_) return false;
        edit = *plain_++;
        return true;
      }
      return NextPacked(edit);
    }
    // Of a packed list.
    [[gnu::always_inline]] bool NextPacked(Edit& edit) {
      const uint8_t* p = p_;
      if (p == end_) [[unlikely]]
        return NextFar(edit);
      uint32_t byte = *p;
      uint32_t gap = 0;
      if (byte >= kFar) {
        // One byte of distance inline: a template's tags stand some
        // hundred bytes apart. An edit never spans two chunks.
        if (p[1] >= kFar) [[unlikely]]
          return NextFar(edit);
        gap = (byte & 63) << 5;
        byte = *++p;
      }
      p_ = p + 1;
      at_ += gap | (byte & 31);
      edit = Edit{at_, static_cast<EditKind>(byte >> 5)};
      return true;
    }

   private:
    friend class EditList;
    // Past the end of a chunk, or an edit far from the one before.
    [[gnu::noinline]] bool NextFar(Edit& edit) {
      uint32_t gap = 0;
      for (;;) {
        if (p_ == end_) {
          if (chunk_ + 1 >= endChunk_) return false;
          Enter(chunk_ + 1);
          continue;
        }
        const uint8_t byte = *p_++;
        if (byte >= kFar) {
          gap = gap << 6 | (byte & 63);
          continue;
        }
        at_ += gap << 5 | (byte & 31);
        edit = Edit{at_, static_cast<EditKind>(byte >> 5)};
        return true;
      }
    }
    void Enter(size_t chunk) {
      chunk_ = chunk;
      p_ = end_ = nullptr;
      if (chunk >= list_.chunks_.size()) return;
      p_ = list_.chunks_[chunk].Bytes.get();
      end_ = chunk + 1 == list_.chunks_.size() ? list_.at_ : p_ + list_.chunks_[chunk].Used;
    }
    const EditList& list_;
    size_t endChunk_;              // the chunk it stops at
    const Edit* plain_ = nullptr;  // the next of the edits kept as they are
    const Edit* plainEnd_ = nullptr;
    size_t chunk_ = 0;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint32_t at_ = 0;
  };

 private:
  // Bytes from kFar on carry six bits of a distance, the highest first.
  static constexpr uint8_t kFar = 0xC0;
  // The most bytes one edit takes: five of distance and its own.
  static constexpr size_t kMostPerEdit = 6;

  [[gnu::always_inline]] void Keep(const Edit& edit) {
    if (!packing_) [[likely]] {
      if (edits_.size() < plainLimit_) [[likely]] {
        edits_.push_back(edit);
        return;
      }
      PackAll();
    }
    if (complete_) Pack(edit);
  }
  [[gnu::noinline]] void KeepEach(const Edit* edits, size_t count) {
    for (size_t i = 0; i < count; ++i) Keep(edits[i]);
  }
  // Packs the edits kept as they are, and lets them go.
  [[gnu::noinline]] void PackAll() {
    packing_ = true;
    if (!pack_) {
      complete_ = false;
      std::vector<Edit>().swap(edits_);
      return;
    }
    for (size_t i = 0; i < edits_.size() && complete_; ++i) Pack(edits_[i]);
    std::vector<Edit>().swap(edits_);
  }
  [[gnu::always_inline]] void Pack(const Edit& edit) {
    if (static_cast<size_t>(end_ - at_) < kMostPerEdit) [[unlikely]] {
      if (!NewChunk()) return;
    }
    const uint32_t distance = edit.At - last_;
    last_ = edit.At;
    if (distance >= 32) {
      if (distance < 2048)
        *at_++ = static_cast<uint8_t>(kFar | distance >> 5);
      else
        PackFar(distance >> 5);
    }
    *at_++ = static_cast<uint8_t>(static_cast<uint8_t>(edit.Kind) << 5 | (distance & 31));
  }
  // Takes over the chunks of other from first on, the last edit kept here
  // being the one before them there.
  void TakeChunks(EditList& other, size_t first) {
    Chunk& current = chunks_[used_];
    current.Used = static_cast<size_t>(at_ - current.Bytes.get());
    packed_ += current.Used;
    for (size_t c = first; c < other.chunks_.size(); ++c) {
      if (c + 1 < other.chunks_.size()) packed_ += other.chunks_[c].Used;
      chunks_.push_back(std::move(other.chunks_[c]));
    }
    used_ = chunks_.size() - 1;
    at_ = other.at_;
    end_ = other.end_;
    last_ = other.last_;
  }
  [[gnu::noinline]] void PackFar(uint32_t gap) {
    int shift = 0;
    while (shift + 6 < 32 && (gap >> (shift + 6)) != 0) shift += 6;
    for (; shift >= 0; shift -= 6) *at_++ = static_cast<uint8_t>(kFar | ((gap >> shift) & 63));
  }
  // Chunks double from a small first one up to 1 MiB: a text with few
  // edits takes little, a dense one is never copied as it grows.
  [[gnu::noinline]] bool NewChunk() {
    if (!chunks_.empty()) {
      Chunk& current = chunks_[used_];
      current.Used = static_cast<size_t>(at_ - current.Bytes.get());
      packed_ += current.Used;
    }
    const size_t size = std::min(chunks_.empty() ? size_t{256} : std::min(chunks_.back().Size * 2, size_t{1} << 20),
                                 limit_ - std::min(limit_, packed_));
    if (size < kMostPerEdit) {
      // Too many to keep: only counted from here, the rest let go.
      complete_ = false;
      chunks_.clear();
      at_ = end_ = nullptr;
      return false;
    }
    chunks_.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, 0, last_});
    used_ = chunks_.size() - 1;
    at_ = chunks_[used_].Bytes.get();
    end_ = at_ + chunks_[used_].Size;
    return true;
  }

  struct Chunk {
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Size;
    size_t Used;  // set once the next chunk is begun
    uint32_t Before;  // where the edit before its first stands
  };
  std::vector<Edit> edits_;  // while they are few
  bool pack_ = true;
  bool packing_ = false;     // once they were too many
  std::vector<Chunk> chunks_;
  size_t used_ = 0;    // the chunk being filled
  uint8_t* at_ = nullptr;
  uint8_t* end_ = nullptr;
  size_t packed_ = 0;  // bytes in the chunks before the one being filled
  size_t limit_;
  size_t plainLimit_;
  uint32_t last_ = 0;  // where the last edit stands
  size_t count_ = 0;
  int32_t tags_ = 0;
  bool complete_ = true;
};
