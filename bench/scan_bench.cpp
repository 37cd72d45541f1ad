// Bytes per second of what the tool does to every byte of a PHP file: the
// UTF-8 check and the tag scan, on realistic texts and on worst cases; the
// whole of it as the tool runs it, and each finder on its own.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/texts.h"
#include "scan/blocks.h"
#include "scan/edits.h"
#include "scan/php_tags.h"
#include "scan/scan.h"
#include "scan/search.h"
#include "scan/utf8.h"

namespace {

void CountBytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Gathers the new text, kept from run to run as the tool keeps its buffers.
class StringSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// What the tool does per file: the one pass that checks the UTF-8 and
// finds the edits, then the new text where there is something to rewrite.
template <TagRules rules>
void CheckAndScan(benchmark::State& state, const std::string& text) {
  ScanOptions options;
  options.Rules = rules;
  EditList edits;
  StringSink out;
  bool marked = false;
  for (auto _ : state) {
    out.text.clear();
    ScanText(text, options, edits, marked);
    if (edits.Tags() > 0) WriteConvertedText(text, marked, edits, options, out);
    benchmark::DoNotOptimize(out.text.data());
  }
  CountBytes(state, text);
}

// The classification of every block alone, with the UTF-8 check on the
// same loads or without it.
template <bool checkUtf8, ScanMethod method>
void Classify(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    BlockClassifier blocks(text, checkUtf8, method);
    uint64_t seen = 0;
    for (size_t b = 0; b < blocks.Blocks(); ++b) seen ^= blocks.Block(b).Opens;
    benchmark::DoNotOptimize(seen);
    if (checkUtf8) benchmark::DoNotOptimize(blocks.WellFormed());
  }
  CountBytes(state, text);
}

// The textual finder with the echo tags' "?>", over the classification.
void Textual(benchmark::State& state, const std::string& text) {
  EditList edits;
  for (auto _ : state) {
    edits.Clear();
    FindTextualEdits(text, true, edits);
    benchmark::DoNotOptimize(edits.Tags());
  }
  CountBytes(state, text);
}

void TextualPortable(benchmark::State& state, const std::string& text) {
  std::vector<Edit> edits;
  for (auto _ : state) {
    edits.clear();
    FindTextualEdits(text, true, edits, ScanMethod::Portable);
    benchmark::DoNotOptimize(edits.data());
  }
  CountBytes(state, text);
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
  CountBytes(state, text);
}

template <bool (*Check)(std::string_view)>
void Utf8(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(Check(text));
  CountBytes(state, text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, std::string> texts[] = {
      {"template", Template()},
      {"dense_template", DenseTemplate()},
      {"dense_script", DenseScript()},
      {"modern", Modern()},
      {"non_ascii", NonAscii()},
      {"tag_every_3_bytes", TagEveryThreeBytes()},
      {"echo_tags_one_close", EchoTagsBeforeOneClose()},
      {"one_huge_line", OneHugeLine()},
  };
  auto add = [](const std::string& what, const char* name, auto function, const std::string& text) {
    return benchmark::RegisterBenchmark((what + "/" + name).c_str(), function, text);
  };
  // The whole of it in wall time: --exact lexes a long text on two threads.
  for (const auto& [name, text] : texts) {
    add("CheckAndScan", name, CheckAndScan<TagRules::Textual>, text)->UseRealTime();
    add("CheckAndScanExact", name, CheckAndScan<TagRules::Php>, text)->UseRealTime();
  }
  for (const auto& [name, text] : texts) {
    add("Classify", name, Classify<false, ScanMethod::Vector>, text);
    add("ClassifyAndCheck", name, Classify<true, ScanMethod::Vector>, text);
    add("ClassifyPortable", name, Classify<false, ScanMethod::Portable>, text);
    if (HasAvx2()) add("Utf8Avx2", name, Utf8<IsWellFormedUtf8Avx2>, text);
    if (HasVectorUtf8()) add("Utf8Vector", name, Utf8<IsWellFormedUtf8Vector>, text);
    add("Utf8Portable", name, Utf8<IsWellFormedUtf8Portable>, text);
    add("Textual", name, Textual, text);
    add("TextualPortable", name, TextualPortable, text);
    add("LexPhp", name, LexPhp<ScanMethod::Vector>, text);
    add("LexPhpPortable", name, LexPhp<ScanMethod::Portable>, text);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
