// The tags that --exact finds, against PHP's own tokenizer with short open
// tags on: on the fixtures and on generated texts built from the pieces
// that matter to the lexer; and what --exact makes of those texts, whose
// tokens must be the same but for the tags, "echo" and the ";" in front of
// a close tag. PHP runs once per batch of texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "scan/php_tags.h"

namespace {

namespace fs = std::filesystem;

// "O12 C20": the kinds and offsets, in the form tags.php prints them.
std::string Describe(std::string_view text, ScanMethod method) {
  std::vector<PhpTagAt> tags;
  ScanPhpTags(text, tags, method);
  std::string out;
  for (const PhpTagAt& tag : tags) {
    if (!out.empty()) out += ' ';
    switch (tag.Kind) {
      case PhpTag::Echo: out += 'E'; break;
      case PhpTag::Close: out += 'C'; break;
      case PhpTag::Halt: out += 'H'; break;
      default: out += 'O'; break;
    }
    out += std::to_string(tag.At);
  }
  return out;
}

// What the PHP script answers for the texts, one line each.
std::vector<std::string> AskPhp(const std::vector<std::string>& texts, const char* script = "tags.php") {
  const fs::path batch = fs::temp_directory_path() / ("larkspan-lexer-" + std::to_string(::getpid()));
  {
    std::ofstream out(batch, std::ios::binary);
    for (const std::string& text : texts) out << text.size() << '\n' << text;
  }
  const std::string command = std::string(PHP_EXECUTABLE) +
                              " -d short_open_tag=On -d display_errors=0 -d error_reporting=0 " PHP_TESTS "/" + script +
                              " " + batch.string();
  std::vector<std::string> lines;
  if (FILE* php = ::popen(command.c_str(), "r")) {
    std::string line;
    for (int c; (c = std::fgetc(php)) != EOF;) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    ::pclose(php);
  }
  fs::remove(batch);
  return lines;
}

void ExpectSameAsPhp(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
  const std::vector<std::string> php = AskPhp(texts);
  ASSERT_EQ(php.size(), texts.size()) << "php did not answer for every text";
  int failures = 0;
  for (size_t i = 0; i < texts.size() && failures < 10; ++i) {
    for (ScanMethod method : {ScanMethod::Vector, ScanMethod::Portable}) {
      const std::string ours = Describe(texts[i], method);
      if (ours == php[i]) continue;
      ++failures;
      ADD_FAILURE() << names[i] << (method == ScanMethod::Portable ? " (portable scan)" : "")
                    << "\ntext: " << ::testing::PrintToString(texts[i]) << "\nphp:  " << php[i]
                    << "\nours: " << ours;
      break;
    }
  }
}

// What --exact makes of each text has the tokens of the text, as PHP
// reads them, but for what the rewrite changes.
void ExpectSameTokensConverted(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
  std::vector<std::string> pairs;
  for (const std::string& text : texts) {
    std::string converted;
    if (ConvertPhpTags(text, true, converted) == 0) converted = text;
    pairs.push_back(text);
    pairs.push_back(std::move(converted));
  }
  const std::vector<std::string> php = AskPhp(pairs, "same_tokens.php");
  ASSERT_EQ(php.size(), texts.size()) << "php did not answer for every text";
  int failures = 0;
  for (size_t i = 0; i < texts.size() && failures < 10; ++i) {
    if (php[i] == "same") continue;
    ++failures;
    ADD_FAILURE() << names[i] << "\ntext:      " << ::testing::PrintToString(texts[i])
                  << "\nconverted: " << ::testing::PrintToString(pairs[2 * i + 1]) << "\nphp: " << php[i];
  }
}

std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  for (const char* dir : {"fixtures", "legacy-encodings"})
    for (const auto& entry : fs::directory_iterator(fs::path(PHP_TESTS) / dir))
      names.push_back(std::string(dir) + "/" + entry.path().filename().string());
  return names;
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> texts;
  for (const std::string& name : FixtureNames()) {
    std::ifstream in(fs::path(PHP_TESTS) / name, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

TEST(PhpLexer, FindsTheTagsOfTheFixturesAsPhpDoes) {
  const std::vector<std::string> texts = Fixtures();
  ASSERT_GE(texts.size(), 15u);
  ExpectSameAsPhp(texts, FixtureNames());
}

TEST(PhpLexer, KeepsThePhpTokensOfTheFixturesConverted) { ExpectSameTokensConverted(Fixtures(), FixtureNames()); }

// The echo shortcut in the places where its ";" could go astray.
TEST(PhpLexer, KeepsThePhpTokensOfEchoShortcutsConverted) {
  const std::vector<std::string> texts = {
      "<?= $x ?>", "<?=X; ?>", "<?=$a?>", "<?= $x; ?>", "<?=$x;?>", "<?= $x // c ?>\n", "<?= $x # c\n?>",
      "<?= $x /* ?> */ ?>", "<?= $x /** d */?>", "<?= $x", "<?= ?>", "<?= $a ?>\n<p>\n", "<?= $a ?>\r\nx",
      "<?= $a\n?>\n", "<?= $a; if ($b): ?>x<?php endif ?>", "<?= $a; switch ($b): ?><?php case 1: ?>x<?php endswitch ?>",
      "<?= $a; foreach ($b as $c) { ?>x<?php } ?>", "<?= match ($a) { 1 => 2, default => 3 } ?>",
      "<?= <<<EOT\nx\nEOT ?>", "<?= \"{$a /* ?> */}\" ?>", "<?=\t$a\t?>", "<?= $a ?" "?> ?>", "<?= $a ?" "?" "?>"};
  ExpectSameTokensConverted(texts, texts);
}

// The pieces the generated texts are made of, each with its weight: every
// kind of "<?", quotes and escapes, heredoc and nowdoc with their closing
// rules, interpolation, comments holding "?>", attributes, __halt_compiler,
// line ends of all kinds, and the operators that take a "?" or "<".
const std::pair<const char*, int> kPieces[] = {
    // Open and close tags, and what PHP reads as operators next to them.
    {"<?", 6}, {"<?=", 6}, {"<?php ", 3}, {"<?php\n", 2}, {"<?php\r", 1}, {"<?PHP\t", 1}, {"<?php", 1},
    {"<?phpx", 1}, {"<?xml", 2}, {"<? ", 3}, {"<?\t", 2}, {"<?\r\n", 1}, {"?>", 8}, {"?>\n", 2},
    {"?>\r", 1}, {"?>\r\n", 1}, {"??", 2}, {"?->", 1}, {"?", 2}, {"<", 2}, {">", 2}, {"<<", 1},
    // Strings, escapes and interpolation.
    {"'", 5}, {"\"", 5}, {"`", 2}, {"b'", 1}, {"b\"", 1}, {"\\", 3}, {"\\'", 1}, {"\\\"", 1},
    {"\\$", 1}, {"$a", 3}, {"$", 1}, {"$$", 1}, {"[", 1}, {"]", 2}, {"$a[", 2}, {"$a[0]", 1}, {"$a[ ", 1},
    {"$a->b", 1}, {"$a?->b", 1}, {"${", 2}, {"${a}", 1}, {"\"${a[1]}\"", 1}, {"{$", 3}, {"{$a->b}", 1},
    {"`{$a}`", 1}, {"{", 2}, {"}", 3},
    // Comments and attributes.
    {"//", 3}, {"#", 3}, {"#[", 1}, {"#[x]", 1}, {"/*", 3}, {"*/", 3}, {"/**/", 1}, {"*", 1}, {"/", 1},
    // Heredoc and nowdoc, with closing labels that do and do not close.
    {"<<<EOT\n", 3}, {"<<<'EOT'\n", 2}, {"<<<\"EOT\"\n", 1}, {"<<< EOT\r\n", 1}, {"<<<EOT\r", 1},
    {"<<<  \"A\"\r\n", 1}, {"<<<A\n", 1}, {"<<<EOT", 1}, {"EOT", 3}, {"\nEOT", 3}, {"\rEOT", 1},
    {"\n  EOT;", 2}, {"\n\tEOT\n", 1}, {"\nA;", 1}, {"\n\t  A", 1}, {"EOTX", 1},
    // __halt_compiler, and the names and numbers it must stand apart from.
    {"__halt_compiler", 2}, {"__HALT_COMPILER();", 1}, {"1", 1}, {"0x1", 1}, {"0o7", 1}, {"1.", 1}, {".5", 1},
    {"1e5", 1}, {"e", 1}, {"->", 1}, {"-", 1}, {"-->", 1}, {"...", 1}, {"::", 1}, {"namespace\\", 1},
    // Signed exponents, with what follows them read as a name ("1E+0" "b0"),
    // and the forms that are not numbers ("1.5E-" is "1.5", "E", "-").
    {"1E+0b0", 1}, {"1e-0x1", 1}, {".5e+1e3", 1}, {"1.5E-", 1}, {"+", 1}, {"0B1", 1}, {"1_0", 1}, {"_", 1},
    // Line ends, blanks and the rest.
    {" ", 6}, {"\n", 5}, {"\r\n", 2}, {"\r", 1}, {"\t", 2}, {"\f", 1}, {"x", 3}, {"echo", 2}, {";", 2},
    {"=", 1}, {"(int)", 1}, {"yield from", 1}, {"enum", 1}, {"\xC3\xA9", 1},
    // Shift_JIS: a second byte 0x5C is a backslash to PHP.
    {"\x95\\", 1}, {"\x83\\", 1},
};

std::string Generate(std::mt19937& random, const std::vector<const char*>& bag) {
  std::string text;
  // Most texts start in PHP code, where the rules are.
  if (random() % 4 != 0) text = random() % 2 ? "<?" : "<?php ";
  const int pieces = 1 + static_cast<int>(random() % 30);
  for (int i = 0; i < pieces; ++i) text += bag[random() % bag.size()];
  return text;
}

TEST(PhpLexer, FindsTheTagsOfGeneratedTextsAsPhpDoes) {
  std::vector<const char*> bag;
  for (const auto& [piece, weight] : kPieces)
    for (int i = 0; i < weight; ++i) bag.push_back(piece);
  std::mt19937 random(20261215);
  constexpr int kBatches = 6;
  constexpr int kPerBatch = 2000;
  for (int batch = 0; batch < kBatches && !HasFailure(); ++batch) {
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (int i = 0; i < kPerBatch; ++i) {
      texts.push_back(Generate(random, bag));
      names.push_back("generated text " + std::to_string(batch * kPerBatch + i));
    }
    ExpectSameAsPhp(texts, names);
    ExpectSameTokensConverted(texts, names);
  }
}

}  // namespace
