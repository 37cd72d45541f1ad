/*
 * Checks which error platform::SourceFile raises for paths that cannot be read. A table pairs each
 * path with the expected class and message, and a helper turns the outcome of one read into the
 * same form, with an empty string for success. Part of the table depends on the platform, as path
 * rules differ.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

// The class of the error that reading path raises, or "" when it reads.
std::string ReadError(const std::string& path) {
  // Construction and Read both stand inside the try, so it does not matter which of them raises
  // the error.
  try {
    std::string buffer;
    platform::SourceFile(path).Read(buffer);
    return "";
  } catch (const platform::Error& error) {
    return error.ClassName() + ": " + error.Message();
  }
}

TEST(SourceFile, ChecksThePathBeforeReading) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "");
  const std::string tooLong = "The specified path is too long";
  const std::string badCharacters = "EArgumentException: Invalid characters in path";
  const std::string noFolder = "EDirectoryNotFoundException: The specified path was not found";
  const std::string noFile = "EFileNotFoundException: The specified file was not found";
  // A file used as a folder counts as a missing folder. On Windows the name of 259 - size - 1
  // characters leaves one for the separator, so the full path has 259 and is still looked up.
  const std::pair<std::string, std::string> cases[] = {
      {file, ""},
      {"", badCharacters},
      {" \t", badCharacters},
      {scratch / "missing.php", noFile},
      {scratch / "missing/a.php", noFolder},
      {file + platform::kSeparator + "x.php", noFolder},
#ifdef _WIN32
      {scratch / std::string(260, 'a'), "EPathTooLongException: " + tooLong},
      {scratch / std::string(259 - scratch.Path().size() - 1, 'a'), noFile},
      {"\\\\?\\" + scratch / std::string(300, 'a'), noFile},
      {file + ":stream", "ENotSupportedException: The path format is not supported"},
      {"1:a.php", "ENotSupportedException: The path format is not supported"},
      {"\\\\?\\" + file, ""},
      {scratch / "a<b.php", badCharacters},
      {scratch / "a>b.php", badCharacters},
      {scratch / "a|b.php", badCharacters},
      {scratch / "a\"b.php", badCharacters},
      {scratch / "a\x1f" "b.php", badCharacters},
      {scratch / "a*b.php", noFile},
#else
      {scratch / std::string(5000, 'a'), "EPathTooLongException: " + tooLong},
      {scratch / std::string(300, 'a'), "EPathTooLongException: " + tooLong},
#endif
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(ReadError(path), error) << "path: " << path;
}

}  // namespace
