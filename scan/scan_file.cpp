#include <algorithm>
#include <string>

#include "scan/scan.h"
#include "scan/php_tags.h"
#include "platform/platform.h"

namespace {


std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

[[noreturn]] void RaiseEncodingError() {
  throw platform::Error("EEncodingError",
                        "No mapping for the Unicode character exists in the target multi-byte code page");
}

// UTF-16 and UTF-32 put every character in two or four bytes; no byte by
// byte rewrite can keep them.
bool StartsWithWideMark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
         bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4));
}

// One classification of each block serves the UTF-8 check and the tag
// search.
}  // namespace

void ScanText(std::string_view whole, const ScanOptions& options, EditList& edits, bool& marked) {
  marked = whole.starts_with(kByteOrderMark);
  const std::string_view text = whole.substr(marked ? kByteOrderMark.size() : 0);
  const bool checkUtf8 = options.Encoding != TextEncoding::AsItIs;
  if (!checkUtf8 && StartsWithWideMark(whole)) RaiseEncodingError();
  BlockClassifier blocks(text, checkUtf8);
  edits.Clear(options.Rules == TagRules::Php);
  if (options.Rules == TagRules::Php) {
    // PHP's rules run only where some "<?" could be rewritten; the check
    // of the rest comes first, as the lexer may take long.
    const bool other = HasOtherOpenTags(text, blocks);
    if (checkUtf8 && !blocks.WellFormed()) RaiseEncodingError();
    if (other) FindPhpEdits(text, options.ConvertEcho, edits, options.Echo, !options.OneThread);
    return;
  }
  FindTextualEdits(text, options.ConvertEcho, blocks, edits);
  if (checkUtf8 && !blocks.WellFormed()) {
    edits.Clear();
    RaiseEncodingError();
  }
}

namespace {

void ScanBytes(FileWork& work, const ScanOptions& options) {
  ScanText(work.Whole(), options, work.Edits, work.Marked);
  work.Kind = WorkKind::Scanned;
  if (options.CompareWithPhp) work.UnlikePhp = FindsOtherTagsThanPhp(work.Text(), work.Edits, options.ConvertEcho);
}

// Gathers what it is fed.
class StringSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// Closes the file of work again and forgets what was read of it, while it
// waits for its turn to be read: on Windows an open file could keep the
// sink from writing it under another name.
bool LeftForLater(FileWork& work) {
  WalkEntry entry = std::move(work.Entry);
  work.Reset(std::move(entry));
  return false;
}

}  // namespace

std::optional<std::string> ConversionOf(std::string_view whole, const ScanOptions& options) {
  EditList edits;
  bool marked = false;
  try {
    ScanText(whole, options, edits, marked);
  } catch (const platform::Error&) {
    return std::nullopt;  // no conversion reads it
  }
  if (edits.Tags() == 0) return std::nullopt;  // nor rewrites it
  StringSink out;
  WriteConvertedText(whole, marked, edits, options, out);
  return std::move(out.text);
}

bool IsScriptPath(std::string_view Path, const std::vector<std::string>& Extensions) {
  const std::string extension = AsciiLower(platform::Extension(Path));
  return std::find(Extensions.begin(), Extensions.end(), extension) != Extensions.end();
}

bool IsScriptPath(std::string_view Path) {
  static const ScanOptions defaults;
  return IsScriptPath(Path, defaults.Extensions);
}

bool IsScript(const WalkEntry& entry, const ScanOptions& options) {
  if (entry.From == Origin::StandardInput)
    return options.StdinName == "-" ||
           (IsScriptPath(options.StdinName, options.Extensions) && !IsExcluded(options.StdinName, options.Excludes));
  return IsScriptPath(entry.Path, options.Extensions);
}

void ScanOpenFile(FileWork& work, platform::OpenFile& file, const ReadPlan& plan, const ScanOptions& options) {
  work.Stamp = file.Stamp();
  work.Size = file.Read(work.Bytes, !options.OneThread).size();
  if (!plan.FindEdits) {
    work.Kind = WorkKind::Scanned;
    return;
  }
  ScanBytes(work, options);
}

bool ScanFile(FileWork& work, const ReadPlan& plan, const ScanOptions& options, platform::FileSystem& files,
              const ReadBudget& budget) {
  work.Kind = WorkKind::Skipped;
  if (work.Entry.From == Origin::Unlisted) {
    if (plan.FailUnlisted) {
      work.Kind = WorkKind::Failed;
      work.Failure = std::make_exception_ptr(platform::Error(
          "EInOutError", "Cannot list folder \"" + work.Entry.Path + "\". " + work.Entry.Failure));
    }
    return true;
  }
  if (work.Entry.From == Origin::NotFollowed) {
    // A link to a file that is no script would not have been read.
    if (work.Entry.Folder || IsScript(work.Entry, options)) {
      work.Kind = WorkKind::Failed;
      work.Failure = std::make_exception_ptr(platform::Error("EInOutError", work.Entry.Failure));
    }
    return true;
  }
  try {
    // A path given in a list must be there, script or not.
    if (work.Entry.From == Origin::StandardInput) {
      // Read even when it is no script: a filter passes it on as it is.
      work.Size = platform::ReadStandardInput(work.Bytes).size();
      if (IsScript(work.Entry, options)) ScanBytes(work, options);
      return true;
    }
    if (work.Entry.Listed) files.RequireExisting(work.Entry.Path);
    if (!IsScript(work.Entry, options)) {
      // Another file the walk found, looked at for the note on extensions.
      if (IsLookedAt(work.Entry, options) && !LookAtOtherFile(work, files, budget)) return LeftForLater(work);
      return true;
    }
    std::unique_ptr<platform::OpenFile> file = files.Open(work.Entry.Path);
    if (budget && !budget(file->Size())) return LeftForLater(work);
    ScanOpenFile(work, *file, plan, options);
    if (plan.ReadBeside && !plan.ReadBeside(work, *file, options, files, budget)) return LeftForLater(work);
    if (plan.KeepOpen && work.Edits.Tags() > 0) {
      file->Suspend();
      work.File = std::move(file);
    }
  } catch (...) {
    work.Kind = WorkKind::Failed;
    work.Failure = std::current_exception();
  }
  return true;
}

bool IsStillCurrent(const FileWork& work, platform::FileSystem& files) {
  switch (work.Kind) {
    case WorkKind::Skipped:
      // A file of another extension with a short tag may have been
      // converted since through another name of it, a link.
      if (work.OtherHoldsShortTag) break;
      return !work.Entry.Listed;  // a path given in a list must still be there
    case WorkKind::Failed:
      return false;
    case WorkKind::Scanned:
      break;
  }
  if (work.Entry.From == Origin::StandardInput) return true;
  platform::FileStamp now;
  if (!files.Stamp(work.Entry.Path, now) || now != work.Stamp) return false;
  return !work.Also || work.Also->IsStillCurrent(files);
}

void ScanAgain(FileWork& work, const ReadPlan& plan, const ScanOptions& options, platform::FileSystem& files) {
  WalkEntry entry = std::move(work.Entry);
  work.Reset(std::move(entry));
  ScanFile(work, plan, options, files);
}

bool ScanAgainIfChanged(FileWork& work, const ReadPlan& plan, const ScanOptions& options,
                        platform::FileSystem& files) {
  if (IsStillCurrent(work, files)) return false;
  ScanAgain(work, plan, options, files);
  return true;
}
