// A whole file through the conversion and back from disk: a file with a tag
// to rewrite becomes the mark (none in front of "#!") and the literal
// rewrite, its backup holds the old bytes; any other file, valid or not,
// keeps its bytes and gets no backup. The first byte chooses whether echo
// shortcuts are rewritten.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scan/scan.h"
#include "sinks/sinks.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "tests/reference.h"

namespace {

std::string g_file;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  platform::Start(*argc, *argv);
  // The report lines are not wanted among the fuzzer's own.
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  const std::string dir = std::filesystem::temp_directory_path() / ("larkspan-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  g_file = dir + "/page.php";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool echo = data[0] & 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::filesystem::remove(g_file + ".bak");
  std::ofstream(g_file, std::ios::binary | std::ios::trunc) << bytes;

  const std::string bom = "\xEF\xBB\xBF";
  std::string text = bytes.starts_with(bom) ? bytes.substr(3) : bytes;
  const bool valid = IsWellFormedUtf8(text);
  const int32_t tags = ReferenceConvert(text, echo);

  int32_t modified = 0;
  bool encodingError = false;
  try {
    Options options;
    options.ConvertEcho = echo;
    platform::SystemFileSystem files;
    ConvertFile(g_file, modified, options, files);
  } catch (const platform::Error& error) {
    encodingError = error.ClassName() == "EEncodingError";
    if (!encodingError) std::abort();
  }
  if (encodingError == valid) std::abort();
  if (valid && tags > 0) {
    // A mark the file had stays; none is added in front of "#!".
    const std::string mark = bytes.starts_with(bom) || !text.starts_with("#!") ? bom : "";
    if (modified != 1 || Read(g_file) != mark + text || Read(g_file + ".bak") != bytes) std::abort();
  } else {
    if (modified != 0 || Read(g_file) != bytes || std::filesystem::exists(g_file + ".bak")) std::abort();
  }
  return 0;
}
