// Bytes per second of what the tool does to every byte of a PHP file: the
// UTF-8 check and the tag scan, on realistic texts and on worst cases.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/texts.h"
#include "scan/scan.h"
#include "scan/edits.h"
#include "scan/php_tags.h"
#include "scan/search.h"
#include "scan/utf8.h"

namespace {

// What the tool does per file: check, scan, and build the new text where
// there is something to rewrite; buffers reused as the tool reuses them.
template <TagRules rules>
void CheckAndScan(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    const bool good = IsWellFormedUtf8(text);
    if (rules == TagRules::Php)
      ConvertPhpTags(text, true, out);
    else
      ConvertTags(text, true, out);
    benchmark::DoNotOptimize(good);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The lexer of --exact alone, with the vector or the portable scans.
template <ScanMethod method>
void LexPhp(benchmark::State& state, const std::string& text) {
  std::vector<PhpTagAt> tags;
  for (auto _ : state) {
    tags.clear();
    ScanPhpTags(text, tags, method);
    benchmark::DoNotOptimize(tags.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <bool (*Check)(std::string_view)>
void Utf8(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(Check(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every "<?" of the text, found the way the scan finds them.
void FindTags(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    PairFinder finder(text, '<', '?');
    size_t count = 0;
    for (size_t at = finder.Next(0); at != std::string_view::npos; at = finder.Next(at + 2)) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void FindTagsPortable(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    size_t count = 0;
    for (size_t at = FindPairPortable(text, 0, '<', '?'); at != std::string_view::npos;
         at = FindPairPortable(text, at + 2, '<', '?'))
      ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, std::string> texts[] = {
      {"template", Template()},
      {"dense_template", DenseTemplate()},
      {"modern", Modern()},
      {"non_ascii", NonAscii()},
      {"tag_every_3_bytes", TagEveryThreeBytes()},
      {"echo_tags_one_close", EchoTagsBeforeOneClose()},
      {"one_huge_line", OneHugeLine()},
  };
  for (const auto& [name, text] : texts) {
    benchmark::RegisterBenchmark((std::string("CheckAndScan/") + name).c_str(), CheckAndScan<TagRules::Textual>,
                                 text);
  }
  for (const auto& [name, text] : texts) {
    benchmark::RegisterBenchmark((std::string("CheckAndScanExact/") + name).c_str(), CheckAndScan<TagRules::Php>,
                                 text);
  }
  for (const auto& [name, text] : texts) {
    if (HasAvx2())
      benchmark::RegisterBenchmark((std::string("Utf8Avx2/") + name).c_str(), Utf8<IsWellFormedUtf8Avx2>, text);
    if (HasVectorUtf8())
      benchmark::RegisterBenchmark((std::string("Utf8Vector/") + name).c_str(), Utf8<IsWellFormedUtf8Vector>, text);
    benchmark::RegisterBenchmark((std::string("Utf8Portable/") + name).c_str(), Utf8<IsWellFormedUtf8Portable>, text);
    benchmark::RegisterBenchmark((std::string("FindPair/") + name).c_str(), FindTags, text);
    benchmark::RegisterBenchmark((std::string("FindPairPortable/") + name).c_str(), FindTagsPortable, text);
    benchmark::RegisterBenchmark((std::string("LexPhp/") + name).c_str(), LexPhp<ScanMethod::Vector>, text);
    benchmark::RegisterBenchmark((std::string("LexPhpPortable/") + name).c_str(), LexPhp<ScanMethod::Portable>,
                                 text);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
