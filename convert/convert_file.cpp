#include <string>

#include "convert/convert.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

bool IsScriptPath(std::string_view Path) {
  const std::string extension = AsciiLower(platform::Extension(Path));
  for (std::string_view script : ScriptExtensions)
    if (extension == script) return true;
  return false;
}

void ConvertFile(const std::string& Path, int32_t& ModifiedCount, bool ConvertEcho) {
  if (!IsScriptPath(Path)) return;

  // Kept from file to file, so that a run allocates for its largest file
  // once instead of for every file.
  static std::string bytes;
  static std::string converted;
  {
    platform::SourceFile file(Path);
    std::string_view text = file.Read(bytes);
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    if (!IsWellFormedUtf8(text))
      throw platform::Error("EEncodingError",
                            "No mapping for the Unicode character exists in the target multi-byte code page");

    converted.assign(kByteOrderMark);
    const int32_t tags = ConvertTags(text, ConvertEcho, converted);
    if (tags == 0) return;

    platform::WriteLine(Path + "(" + std::to_string(tags) + ")");
    file.CopyTo(Path + ".bak");
  }
  // Replaced only once it is closed, as Windows requires.
  platform::RewriteFile(Path, converted);
  ++ModifiedCount;
}
