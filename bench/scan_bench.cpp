// Bytes per second of what the tool does to every byte of a PHP file: the
// UTF-8 check and the tag scan, on realistic texts and on worst cases.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "convert/convert.h"
#include "convert/edits.h"
#include "convert/php_tags.h"
#include "convert/search.h"
#include "convert/utf8.h"

namespace {

constexpr size_t kSize = 8 << 20;

std::string Repeat(const std::vector<std::string>& pieces, size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 4096);
  while (text.size() < size) text += pieces[random() % pieces.size()];
  return text;
}

const std::vector<std::string> kTemplateTags = {"<table class=\"list\">\n  <tr><td class=\"name\"><?= $row['name'] ?></td>\n",
                 "<? if ($row['active']) { ?>\n    <td><a href=\"edit.php?id=<?=$row['id']?>\">Edit</a></td>\n",
                 "<? } else { ?>\n    <td>&nbsp;</td>\n<? } ?>\n  </tr>\n</table>\n",
                 "<div id=\"footer\"><p>&copy; <?= date('Y') ?> Example &mdash; all rights reserved.</p></div>\n",
                 "<script type=\"text/javascript\">\n  var a = 1 < 2; if (a) { document.title = 'x'; }\n</script>\n",
                 "<?\n  $total = 0;\n  foreach ($rows as $row) { $total += $row['amount']; }\n?>\n"};

// An old template: HTML with short tags, echo shortcuts and closing tags in
// between markup, style, script and text, about one tag in 200 bytes.
std::string Template() {
  std::vector<std::string> pieces = kTemplateTags;
  for (const char* html : {
           "<div class=\"article\">\n  <h2>Caf\xC3\xA9 opening hours</h2>\n  <p>We are open from Monday to Saturday, "
           "from eight in the morning until late in the evening. On Sundays the kitchen stays closed, but the bar "
           "serves coffee and cake.</p>\n</div>\n",
           "<ul class=\"menu\">\n  <li><a href=\"/index.php\">Home</a></li>\n  <li><a href=\"/news.php\">News</a>"
           "</li>\n  <li><a href=\"/contact.php\">Contact</a></li>\n  <li><a href=\"/about.php\">About us</a></li>\n"
           "</ul>\n",
           "<style type=\"text/css\">\n  body { font-family: Verdana, Arial, sans-serif; font-size: 12px; }\n"
           "  .list td { padding: 2px 4px; border-bottom: 1px solid #ccc; }\n</style>\n",
           "<form method=\"post\" action=\"search.php\">\n  <input type=\"text\" name=\"q\" size=\"20\" />\n"
           "  <input type=\"submit\" value=\"Search\" />\n</form>\n",
           "<p>Questions? Write to <a href=\"mailto:info@example.com\">info@example.com</a> or call us. "
           "Na\xC3\xAFve r\xC3\xA9sum\xC3\xA9s welcome.</p>\n",
           "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">\n  <tr>\n    "
           "<td class=\"left\" valign=\"top\">&nbsp;</td>\n    <td class=\"main\" valign=\"top\">\n",
       })
    pieces.push_back(html);
  return Repeat(pieces, kSize, 1);
}

// Tags packed as densely as templates get: one in about 70 bytes.
std::string DenseTemplate() { return Repeat(kTemplateTags, kSize, 7); }

// Modern code: full tags only, so nothing to rewrite.
std::string Modern() {
  return Repeat({"<?php\ndeclare(strict_types=1);\n\nnamespace App\\Http;\n\n",
                 "final class Controller\n{\n    public function __construct(private Repository $repository) {}\n\n",
                 "    public function show(int $id): Response\n    {\n        $item = $this->repository->find($id);\n",
                 "        if ($item === null) {\n            throw new NotFound(\"No item $id\");\n        }\n",
                 "        return new Response(200, ['Content-Type' => 'text/html'], $this->render($item));\n    }\n}\n"},
                kSize, 2);
}

// Mostly non-ASCII: Cyrillic, Greek and CJK text in strings and markup.
std::string NonAscii() {
  return Repeat({"<p>Привет, мир! Это пример текста на русском языке.</p>\n",
                 "<?php echo 'Καλημέρα κόσμε, αυτό είναι ένα παράδειγμα.'; ?>\n",
                 "<h1>日本語のテキストの例です。漢字とひらがなとカタカナ。</h1>\n",
                 "<li>中文示例文本，用于测试编码检查的速度。</li>\n"},
                kSize, 3);
}

std::string TagEveryThreeBytes() { return Repeat({"<? "}, kSize, 4); }
std::string EchoTagsBeforeOneClose() { return Repeat({"<?=a"}, kSize, 5) + "?>"; }
std::string OneHugeLine() { return Repeat({"$a = $b + 1; echo \"<b>$a</b>\"; "}, kSize, 6); }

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
