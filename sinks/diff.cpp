// The diff: for each script a run would rewrite, a unified diff of its old
// and new bytes as git prints one, that patch -p1 and git apply, run from
// the current folder, turn into the rewritten file. A path given from
// outside the current folder is named from its own parent instead.

#include <algorithm>
#include <cstring>
#include <vector>

#include "commit/backups.h"
#include "sinks/sinks.h"
#include "sinks/diff.h"
#include "platform/platform.h"

namespace {

constexpr size_t kContext = 3;

// A name as git writes it in "---" and "+++" lines: quoted, with C escapes,
// when it holds a quote, a backslash, a blank, a control character or a
// byte above ASCII.
std::string GitName(std::string_view prefix, std::string_view name) {
  const std::string full = std::string(prefix) + std::string(name);
  const bool plain = std::all_of(full.begin(), full.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
  if (plain) return full;
  std::string quoted = "\"";
  for (char c : full) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\v': quoted += "\\v"; break;
      case '\f': quoted += "\\f"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          quoted += '\\';
          quoted += static_cast<char>('0' + (u >> 6));
          quoted += static_cast<char>('0' + ((u >> 3) & 7));
          quoted += static_cast<char>('0' + (u & 7));
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

// A line of the old text: [Start, End) without its line feed.
struct Line {
  size_t Number;  // from 1
  size_t Start;
  size_t End;
  bool Feed;  // ends with a line feed
};

class DiffWriter {
 public:
  DiffWriter(std::string_view whole, size_t shift, bool addMark, const std::vector<Edit>& edits)
      : whole_(whole), shift_(shift), addMark_(addMark), edits_(edits) {}

  void Write(const std::string& name, std::string& out) {
    out += "--- " + GitName("a/", name) + "\n+++ " + GitName("b/", name) + "\n";
    // The changed lines, each with the edits in it.
    std::vector<Changed> changed;
    Line line = FirstLine();
    size_t next = 0;
    if (addMark_) changed.push_back(Changed{line, 0, 0});
    while (next < edits_.size()) {
      const size_t at = edits_[next].At + shift_;
      while (line.Feed && at > line.End) line = NextLine(line);
      if (changed.empty() || changed.back().Where.Number != line.Number) changed.push_back(Changed{line, next, next});
      while (next < edits_.size() && edits_[next].At + shift_ <= line.End) ++next;
      changed.back().EditsEnd = next;
    }
    for (size_t first = 0; first < changed.size();) {
      size_t last = first;
      while (last + 1 < changed.size() && changed[last + 1].Where.Number - changed[last].Where.Number <= 2 * kContext + 1)
        ++last;
      Hunk(changed, first, last, out);
      first = last + 1;
    }
  }

 private:
  struct Changed {
    Line Where;
    size_t EditsBegin;
    size_t EditsEnd;
  };

  Line FirstLine() const { return LineFrom(1, 0); }

  Line LineFrom(size_t number, size_t start) const {
    const void* feed = std::memchr(whole_.data() + start, '\n', whole_.size() - start);
    const size_t end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - whole_.data()) : whole_.size();
    return Line{number, start, end, feed != nullptr};
  }

  Line NextLine(const Line& line) const { return LineFrom(line.Number + 1, line.End + 1); }
  bool HasNext(const Line& line) const { return line.Feed && line.End + 1 < whole_.size(); }

  Line PreviousLine(const Line& line) const {
    const size_t end = line.Start - 1;  // its line feed
    size_t start = end;
    while (start > 0 && whole_[start - 1] != '\n') --start;
    return Line{line.Number - 1, start, end, true};
  }

  void Put(char mark, std::string_view text, bool feed, std::string& out) const {
    out += mark;
    out += text;
    out += feed ? "\n" : "\n\\ No newline at end of file\n";
  }

  std::string NewText(const Changed& changed) const {
    std::string text;
    if (addMark_ && changed.Where.Number == 1) text += kByteOrderMark;
    AppendTo out{text};
    EditApplier applier(whole_, out, changed.Where.Start, shift_);
    for (size_t i = changed.EditsBegin; i < changed.EditsEnd; ++i) applier.Add(edits_[i]);
    applier.Finish(changed.Where.End);
    return text;
  }

  void Hunk(const std::vector<Changed>& changed, size_t first, size_t last, std::string& out) const {
    Line from = changed[first].Where;
    for (size_t i = 0; i < kContext && from.Number > 1; ++i) from = PreviousLine(from);
    Line to = changed[last].Where;
    for (size_t i = 0; i < kContext && HasNext(to); ++i) to = NextLine(to);
    const size_t count = to.Number - from.Number + 1;
    std::string range = std::to_string(from.Number);
    if (count != 1) range.append(",").append(std::to_string(count));
    out += "@@ -" + range + " +" + range + " @@\n";
    size_t next = first;
    for (Line line = from;;) {
      if (next <= last && changed[next].Where.Number == line.Number) {
        // A run of changed lines: the old ones, then the new ones.
        size_t end = next;
        while (end + 1 <= last && changed[end + 1].Where.Number == changed[end].Where.Number + 1) ++end;
        for (size_t i = next; i <= end; ++i) {
          const Line& old = changed[i].Where;
          Put('-', whole_.substr(old.Start, old.End - old.Start), old.Feed, out);
        }
        for (size_t i = next; i <= end; ++i) Put('+', NewText(changed[i]), changed[i].Where.Feed, out);
        line = changed[end].Where;
        next = end + 1;
      } else {
        Put(' ', whole_.substr(line.Start, line.End - line.Start), line.Feed, out);
      }
      if (line.Number == to.Number) break;
      line = NextLine(line);
    }
  }

  std::string_view whole_;
  size_t shift_;
  bool addMark_;
  const std::vector<Edit>& edits_;
};

// The path's last part: the name of the folder given, as it is known from
// its parent.
std::string FolderName(std::string root) {
  while (root.size() > 1 && root.back() == platform::kSeparator) root.pop_back();
  std::string name = root.substr(root.find_last_of(platform::kSeparator) + 1);
  if (name.empty() || name == "." || name == "..") {
    const std::string resolved = platform::ResolvedPath(root);
    name = resolved.substr(resolved.find_last_of(platform::kSeparator) + 1);
  }
  return name;
}


std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == platform::kSeparator) c = '/';
  return path;
}

class Diff : public Sink {
 public:
  explicit Diff(const Options& options) : options_(options) {}

  const ReadPlan& Plan() const override { return ListingPlan(); }

  bool Take(FileWork& work) override {
    const bool torn = JournalOf(work).State == StoppedRewrite::Kind::Torn;
    if (work.Kind == WorkKind::Failed || torn) {
      platform::FlushOutput();
      platform::WriteErrorLine(ShownPath(work, options_) + ": error: " +
                               (torn ? StoppedCause(work) : FailureCause(work, options_)));
      ++errors_;
      return false;
    }
    if (work.Kind != WorkKind::Scanned || seen_.MetBefore(work) || work.Edits.Tags() == 0) return false;
    edits_.clear();
    ForEachEdit(work.Text(), work.Edits, options_, [&](const Edit& edit) { edits_.push_back(edit); });
    std::string out;
    WriteUnifiedDiff(DiffName(work.Entry, options_), work.Whole(), work.Marked,
                     AddsByteOrderMark(work.Text(), work.Marked, options_), edits_, out);
    platform::WriteBytes(out);
    ++files_;
    return false;
  }

  int Finish() override {
    if (errors_ > 0) return 1;
    return files_ > 0 ? 2 : 0;
  }

 private:
  const Options& options_;
  std::vector<Edit> edits_;
  SeenFiles seen_;
  size_t files_ = 0;
  size_t errors_ = 0;
};

}  // namespace

void WriteUnifiedDiff(const std::string& name, std::string_view whole, bool marked, bool addMark,
                      const std::vector<Edit>& edits, std::string& out) {
  DiffWriter(whole, marked ? kByteOrderMark.size() : 0, addMark, edits).Write(name, out);
}

std::string DiffName(const WalkEntry& entry, const Options& options) {
  switch (entry.From) {
    case Origin::StandardInput:
      return Slashes(RelativePath(WalkEntry{options.StdinName, Origin::Given, {}, false, {}}));
    case Origin::Walked:
    case Origin::Given:
    case Origin::Unlisted:
    case Origin::NotFollowed:
      break;
  }
  // A path below the current folder is shown as written, without "./";
  // a file found in a folder given from elsewhere from that folder's name
  // on, and a file given from elsewhere by its name.
  const std::string asWritten = RelativePath(WalkEntry{entry.Path, Origin::Given, {}, false, {}});
  if (!platform::IsAbsolutePath(entry.Path) && !ClimbsUp(asWritten)) return Slashes(asWritten);
  if (entry.From == Origin::Walked)
    return Slashes(FolderName(entry.Root) + platform::kSeparator + RelativePath(entry));
  return Slashes(asWritten.substr(asWritten.find_last_of(platform::kSeparator) + 1));
}

std::unique_ptr<Sink> MakeDiff(const Options& options) { return std::make_unique<Diff>(options); }
