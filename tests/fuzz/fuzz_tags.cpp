// The one-pass rewrite against the literal one. The first byte chooses
// whether echo shortcuts are rewritten; the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan/scan.h"
#include "tests/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool echo = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string fast = "prefix";
  const int32_t count = ConvertTags(text, echo, fast);
  std::string literal = text;
  const int32_t literalCount = ReferenceConvert(literal, echo);
  if (count != literalCount) std::abort();
  if (fast != (count == 0 ? std::string("prefix") : "prefix" + literal)) std::abort();
  return 0;
}
