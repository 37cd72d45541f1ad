#include <algorithm>
#include <string>

#include "convert/convert.h"
#include "convert/edits.h"
#include "convert/php_tags.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

// One line per rewritten tag: "PATH:LINE:COLUMN: what", the line counted
// in line feeds, the column in bytes, both from 1.
void ListTags(const std::string& Path, std::string_view text, const std::vector<Edit>& edits) {
  size_t line = 1;
  size_t lineStart = 0;
  size_t counted = 0;
  for (const Edit& edit : edits) {
    if (edit.Kind == EditKind::Semicolon) continue;
    for (; counted < edit.At; ++counted) {
      if (text[counted] == '\n') {
        ++line;
        lineStart = counted + 1;
      }
    }
    const char* what = edit.Kind == EditKind::PhpEcho ? "echo shortcut \"<?=\"" : "short open tag \"<?\"";
    platform::WriteLine(Path + ":" + std::to_string(line) + ":" + std::to_string(edit.At - lineStart + 1) + ": " +
                        what);
  }
}

}  // namespace

bool IsScriptPath(std::string_view Path, const std::vector<std::string>& Extensions) {
  const std::string extension = AsciiLower(platform::Extension(Path));
  return std::find(Extensions.begin(), Extensions.end(), extension) != Extensions.end();
}

bool IsScriptPath(std::string_view Path) {
  static const Options defaults;
  return IsScriptPath(Path, defaults.Extensions);
}

void ConvertFile(const std::string& Path, int32_t& ModifiedCount, const Options& options) {
  platform::CheckInterrupt();
  if (!IsScriptPath(Path, options.Extensions)) return;

  // Kept from file to file, so that a run allocates for its largest file
  // once instead of for every file.
  static std::string bytes;
  static std::string converted;
  static std::vector<Edit> edits;
  {
    platform::SourceFile file(Path);
    const std::string_view whole = file.Read(bytes);
    std::string_view text = whole;
    const bool marked = text.starts_with(kByteOrderMark);
    if (marked) text.remove_prefix(kByteOrderMark.size());
    if (options.Encoding == TextEncoding::AsItIs) {
      if (StartsWithWideMark(whole)) RaiseEncodingError();
    } else if (!IsWellFormedUtf8(text)) {
      RaiseEncodingError();
    }

    if (options.Mode == RunMode::Check) {
      edits.clear();
      if (options.Rules == TagRules::Php)
        FindPhpEdits(text, options.ConvertEcho, edits);
      else
        FindTextualEdits(text, options.ConvertEcho, edits);
      if (edits.empty()) return;
      ListTags(Path, text, edits);
      ++ModifiedCount;
      return;
    }

    // The tags are found and the new text made in one pass.
    converted.assign(marked || options.Encoding == TextEncoding::Utf8WithMark ? kByteOrderMark
                                                                               : std::string_view());
    const int32_t tags = options.Rules == TagRules::Php ? ConvertPhpTags(text, options.ConvertEcho, converted)
                                                        : ConvertTags(text, options.ConvertEcho, converted);
    if (tags == 0) return;

    platform::WriteLine(Path + "(" + std::to_string(tags) + ")");
    file.Rewrite(converted, Path + ".bak");
  }
  ++ModifiedCount;
}
