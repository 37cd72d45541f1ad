// The UTF-8 checks, vector and portable, and the one made with the
// classification of each block, against glibc's iconv, which is an
// independent strict decoder.

#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/blocks.h"
#include "scan/scan.h"
#include "scan/search.h"
#include "scan/utf8.h"

namespace {

bool IconvAccepts(const std::string& text) {
  static iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
  iconv(decoder, nullptr, nullptr, nullptr, nullptr);
  std::vector<char> out(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* outAt = out.data();
  size_t outLeft = out.size();
  return iconv(decoder, &in, &inLeft, &outAt, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool expected = IconvAccepts(text);
  if (IsWellFormedUtf8(text) != expected) std::abort();
  if (IsWellFormedUtf8Portable(text) != expected) std::abort();
  if (HasVectorUtf8() && IsWellFormedUtf8Vector(text) != expected) std::abort();
  if (HasAvx2() && IsWellFormedUtf8Avx2(text) != expected) std::abort();
  for (ScanMethod method : {ScanMethod::Vector, ScanMethod::Portable}) {
    BlockClassifier blocks(text, true, method);
    // Some blocks looked at first, as a finder would, then the verdict.
    if (blocks.Blocks() > 0) blocks.Block(data[0] % blocks.Blocks());
    if (blocks.WellFormed() != expected) std::abort();
  }
  return 0;
}
