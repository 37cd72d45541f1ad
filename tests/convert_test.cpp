#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "scan/blocks.h"
#include "scan/php_tags.h"
#include "scan/scan.h"
#include "scan/search.h"
#include "scan/utf8.h"
#include "tests/placed_sink.h"
#include "tests/reference.h"

namespace {

// The masks of block b of text, byte by byte, as the classification must
// make them.
BlockMasks PlainMasks(const std::string& text, size_t b) {
  BlockMasks m{};
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  for (size_t i = 0; i < 64; ++i) {
    const size_t p = b * 64 + i;
    if (p >= text.size()) break;
    const uint64_t bit = uint64_t{1} << i;
    const char c = text[p];
    if (static_cast<unsigned char>(c) >= 0x80) m.NonAscii |= bit;
    if (c == '<' && at(p + 1) == '?') m.Opens |= bit;
    if (c == '?' && at(p + 1) == '>') m.Closes |= bit;
  }
  return m;
}

std::string Describe(const BlockMasks& m) {
  return "opens " + std::to_string(m.Opens) + " closes " + std::to_string(m.Closes) + " non-ASCII " +
         std::to_string(m.NonAscii);
}

// Every mask of every block, vector and portable, against the plain ones;
// and the UTF-8 check made with the vector classification.
void ExpectMasksAsPlain(const std::string& text, bool wellFormed) {
  for (ScanMethod method : {ScanMethod::Vector, ScanMethod::Portable}) {
    BlockClassifier blocks(text, true, method);
    for (size_t b = 0; b < blocks.Blocks(); ++b) {
      ASSERT_EQ(Describe(blocks.Block(b)), Describe(PlainMasks(text, b)))
          << "block " << b << (method == ScanMethod::Portable ? " (portable)" : "") << ": "
          << ::testing::PrintToString(text);
    }
    ASSERT_EQ(blocks.WellFormed(), wellFormed) << ::testing::PrintToString(text);
  }
}

std::string Convert(const std::string& text, bool echo, int32_t* count = nullptr) {
  std::string out;
  const int32_t n = ConvertTags(text, echo, out);
  if (count) *count = n;
  return n == 0 ? text : out;
}

struct TagCase {
  const char* before;
  bool echo;
  const char* after;  // nullptr: unchanged
  int32_t count;
};

const TagCase kTagCases[] = {
    {"<? echo 1; ?>", true, "<?php echo 1; ?>", 1},
    {"<?= $a ?>", true, "<?php echo  $a ; ?>", 1},
    {"<?= $a ?>", false, nullptr, 0},
    {"<?=$a?>", true, "<?php echo $a; ?>", 1},
    {"<?= $a; ?>", true, "<?php echo  $a; ; ?>", 1},
    {"<?=\n$a\n?>", true, "<?php echo \n$a\n; ?>", 1},
    {"<?\n$a=1;\n?>", true, "<?php\n$a=1;\n?>", 1},
    {"<?\r\n$a=1;", true, "<?php\r\n$a=1;", 1},
    {"<?\n", false, "<?php\n", 1},
    {"<?\t$a=1; ?>", true, nullptr, 0},
    {"<?php echo 1; ?>", true, nullptr, 0},
    {"<?xml version='1.0'?>", true, nullptr, 0},
    {"a<?", true, nullptr, 0},
    {"<? ", true, "<?php ", 1},
    {"<?<? x ?>", true, nullptr, 0},
    {"<?x<? y ?>", true, "<?x<?php y ?>", 1},
    {"<? ?><? ?>", true, "<?php ?><?php ?>", 2},
    {"<? a ?><? b ?><?= c ?>", true, "<?php a ?><?php b ?><?php echo  c ; ?>", 3},
    {"<?= '?>' ?>", true, "<?php echo  '; ?>' ?>", 1},
    {"<?= $a\n<?php echo 2; ?>", true, "<?php echo  $a\n<?php echo 2; ; ?>", 1},
    {"", true, nullptr, 0},
    // An echo tag that no "?>" follows gets no "; ".
    {"<?= $a", true, "<?php echo  $a", 1},
    {"x\n<?=$a\n", true, "x\n<?php echo $a\n", 1},
    // Echo tags before one "?>" each owe it a "; ".
    {"<?=a<?=b?>", true, "<?php echo a<?php echo b; ; ?>", 2},
    {"<?=a?><?=b?>", true, "<?php echo a; ?><?php echo b; ?>", 2},
    // The "?>" of a rejected "<?>" still takes the "; ".
    {"<?=a<?>", true, "<?php echo a<; ?>", 1},
    {"<?=", true, "<?php echo ", 1},
    {"\xC3\xA9<? \xE2\x82\xAC ?>", true, "\xC3\xA9<?php \xE2\x82\xAC ?>", 1},
};

TEST(ConvertTags, RewritesTagsAsTheRulesSay) {
  for (const TagCase& c : kTagCases) {
    int32_t count = -1;
    const std::string expected = c.after ? c.after : c.before;
    EXPECT_EQ(Convert(c.before, c.echo, &count), expected) << "text: " << c.before;
    EXPECT_EQ(count, c.count) << "text: " << c.before;

    std::string reference = c.before;
    EXPECT_EQ(ReferenceConvert(reference, c.echo), c.count) << "text: " << c.before;
    EXPECT_EQ(reference, expected) << "reference, text: " << c.before;
  }
}

TEST(ConvertTags, AppendsToWhatTheOutputHoldsOnlyWhenATagWasRewritten) {
  std::string out = "\xEF\xBB\xBF";
  EXPECT_EQ(ConvertTags("<?php x ?>", true, out), 0);
  EXPECT_EQ(out, "\xEF\xBB\xBF");
  EXPECT_EQ(ConvertTags("<? x ?>", true, out), 1);
  EXPECT_EQ(out, "\xEF\xBB\xBF<?php x ?>");
}

// Texts built from the pieces that matter to the scan, checked against the
// literal rewrite.
TEST(ConvertTags, AgreesWithTheLiteralRewriteOnGeneratedTexts) {
  const char* pieces[] = {"<?", "?>", "=", " ", "\r", "\n", "\t", "a", "php", "<?xml", "<?=", "?", "<", ">", ";"};
  std::mt19937 random(20261215);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
    for (bool echo : {true, false}) {
      std::string reference = text;
      const int32_t referenceCount = ReferenceConvert(reference, echo);
      int32_t count = -1;
      ASSERT_EQ(Convert(text, echo, &count), reference) << "text: " << text << " echo: " << echo;
      ASSERT_EQ(count, referenceCount) << "text: " << text;
      std::vector<Edit> vector;
      std::vector<Edit> portable;
      FindTextualEdits(text, echo, vector);
      FindTextualEdits(text, echo, portable, ScanMethod::Portable);
      ASSERT_TRUE(vector.size() == portable.size() &&
                  std::equal(vector.begin(), vector.end(), portable.begin(),
                             [](const Edit& a, const Edit& b) { return a.At == b.At && a.Kind == b.Kind; }))
          << "text: " << text;
    }
  }
}

// Gathers what it is fed.
class StringSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// A list too short for a text's edits keeps their count, and the rewrite
// finds them again, by either rules: the same text as from the whole list.
TEST(WriteConvertedText, MakesTheSameTextWhenTheEditsAreFoundAgain) {
  const char* pieces[] = {"<?", "?>", "=", " ", "\n", "a", "'", "//", "<?php ", "\xC3\xA9", "<?=", "?"};
  std::mt19937 random(32);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % (round % 100 == 0 ? 40000 : 40));
    for (int i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
    for (TagRules rules : {TagRules::Textual, TagRules::Php}) {
      ScanOptions options;
      options.Rules = rules;
      options.ConvertEcho = round % 2;
      EditList whole;
      EditList cut(3, 0);
      if (rules == TagRules::Php) {
        FindPhpEdits(text, options.ConvertEcho, whole);
        FindPhpEdits(text, options.ConvertEcho, cut);
      } else {
        FindTextualEdits(text, options.ConvertEcho, whole);
        FindTextualEdits(text, options.ConvertEcho, cut);
      }
      ASSERT_EQ(cut.Tags(), whole.Tags()) << text;
      ASSERT_TRUE(whole.Complete());
      StringSink fromWhole, fromCut;
      WriteConvertedText(text, false, whole, options, fromWhole);
      WriteConvertedText(text, false, cut, options, fromCut);
      ASSERT_EQ(fromCut.text, fromWhole.text) << ::testing::PrintToString(text);
    }
  }
}

// A long text's new text is made in two parts at once, the second written
// where the edits before it put it: wherever the parts meet (at each chunk
// of packed edits), with a byte order mark put in, kept or none, the same
// bytes as made in one part. Echo tags that share one "?>" meet there too.
TEST(WriteConvertedText, MakesTheSameTextInTwoPartsWhereverTheyMeet) {
  const char* pieces[] = {"<?", "?>", "=", " ", "\n", "a", "'", "<?php ", "\xC3\xA9", "<?=", "<?= $a ?>", "x"};
  std::mt19937 random(18);
  for (int round = 0; round < 12; ++round) {
    std::string text = round % 3 == 1 ? std::string(kByteOrderMark) : round % 3 == 2 ? "#!/usr/bin/php\n" : "";
    while (text.size() < 20000) text += pieces[random() % std::size(pieces)];
    const bool marked = text.starts_with(kByteOrderMark);
    const std::string_view after = std::string_view(text).substr(marked ? kByteOrderMark.size() : 0);
    ScanOptions options;
    options.ConvertEcho = true;
    std::vector<Edit> found;
    if (round % 2)
      FindPhpEdits(after, true, found);
    else
      FindTextualEdits(after, true, found);
    // Packed from the first edit on, in chunks that double from 256 bytes.
    EditList edits(EditList::kDefaultLimit, 0);
    for (const Edit& edit : found) edits.Add(edit);
    StringSink whole;
    WriteConvertedText(text, marked, edits, options, whole);
    size_t parts = 0;
    for (size_t middle = 0; middle <= text.size(); middle += 61) {
      PlacedSink halves;
      if (!WriteConvertedInHalves(text, marked, edits, options, halves, middle)) continue;
      ++parts;
      ASSERT_EQ(halves.text, whole.text) << "round " << round << ", middle " << middle;
    }
    EXPECT_GT(parts, 100u) << "round " << round;
  }
}

// A failure on either thread stops both and is what the caller sees.
TEST(WriteConvertedText, AFailureInEitherPartIsRaised) {
  std::string text;
  while (text.size() < 20000) text += "<?= $a ?>\n<? b(); ?>";
  std::vector<Edit> found;
  FindPhpEdits(text, true, found);
  EditList edits(EditList::kDefaultLimit, 0);
  for (const Edit& edit : found) edits.Add(edit);
  ScanOptions options;
  for (int failWrite : {0, 1}) {
    PlacedSink sink;
    sink.failWrite = failWrite;
    sink.failWriteAt = failWrite == 0;
    EXPECT_THROW(WriteConvertedInHalves(text, false, edits, options, sink, text.size() / 2), platform::Error)
        << failWrite;
  }
}

// The packed list gives back every edit as it was added, at any distance
// from the one before, through both ways of reading it; past its limit it
// only counts them.
TEST(EditList, GivesBackWhatItKeeps) {
  const uint32_t distances[] = {0, 1, 31, 32, 33, 2047, 2048, 65535, 65536, uint32_t{1} << 26, 0x7FFFFFFF};
  std::vector<Edit> added;
  uint32_t at = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint32_t distance = distances[round % std::size(distances)];
    if (distance > 0xFFFFFFFF - at) at = 0;  // a new text
    at += distance;
    added.push_back(Edit{at, static_cast<EditKind>(round % 6)});
  }
  // Edits as a text gives them: in order of where they stand.
  std::vector<std::vector<Edit>> texts(1);
  for (const Edit& edit : added) {
    if (!texts.back().empty() && edit.At < texts.back().back().At) texts.emplace_back();
    texts.back().push_back(edit);
  }
  // Packed from the first edit, from the hundredth on, or not at all.
  for (const size_t plain : {size_t{0}, size_t{100}, EditList::kDefaultPlain}) {
  EditList list(EditList::kDefaultLimit, plain);
  for (const std::vector<Edit>& text : texts) {
    list.Clear();
    for (const Edit& edit : text) list.Add(edit);
    ASSERT_TRUE(list.Complete());
    ASSERT_EQ(list.Count(), text.size());
    std::vector<Edit> batches;
    list.ForEachBatch([&](const Edit* batch, size_t count) { batches.insert(batches.end(), batch, batch + count); });
    std::vector<Edit> cursor;
    EditList::Cursor read(list);
    for (Edit edit; read.Next(edit);) cursor.push_back(edit);
    ASSERT_EQ(batches.size(), text.size());
    ASSERT_EQ(cursor.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(batches[i].At, text[i].At) << i;
      ASSERT_EQ(batches[i].Kind, text[i].Kind) << i;
      ASSERT_EQ(cursor[i].At, text[i].At) << i;
      ASSERT_EQ(cursor[i].Kind, text[i].Kind) << i;
    }
  }
  }
  // Many close edits, past a limit of a few chunks, packed from the first
  // or once 2000 are kept.
  for (const size_t plain : {size_t{0}, size_t{2000}}) {
    EditList cut(5000, plain);
    for (uint32_t i = 0; i < 10000; ++i) cut.Add(Edit{i * 3, EditKind::Php});
    EXPECT_FALSE(cut.Complete());
    EXPECT_EQ(cut.Count(), 10000u);
    EXPECT_EQ(cut.Tags(), 10000);
    cut.Clear();
    cut.Add(Edit{5, EditKind::Semicolon});
    EXPECT_TRUE(cut.Complete());
    EXPECT_EQ(cut.Tags(), 0);
  }
  // Told not to pack, it only counts those past the plain ones.
  EditList counted(EditList::kDefaultLimit, 100);
  counted.Clear(false);
  for (uint32_t i = 0; i < 200; ++i) counted.Add(Edit{i, EditKind::Semicolon});
  EXPECT_FALSE(counted.Complete());
  EXPECT_EQ(counted.Count(), 200u);
}

TEST(IsWellFormedUtf8, AcceptsOnlyWellFormedText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
      {"\xED\x9F\xBF\xEE\x80\x80", true},      // around the surrogates
      {"caf\xE9", false},                      // Latin-1
      {"\xC0\x80", false},                     // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},                 // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},             // overlong four-byte
      {"\xED\xA0\x80", false},                 // surrogate
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF\xFE<\0?\0", false},               // UTF-16 with its mark
      {"\x80", false},                         // lone continuation
      {"abcdefgh\xC3", false},                 // cut short at the end
      {"abcdefghijklmno\xE2\x82", false},
      {"\xE2\x82" "abc", false},
  };
  for (const auto& [text, good] : cases) {
    EXPECT_EQ(IsWellFormedUtf8(text), good) << "text: " << text;
    EXPECT_EQ(IsWellFormedUtf8Portable(text), good) << "text: " << text;
    if (HasVectorUtf8()) {
      EXPECT_EQ(IsWellFormedUtf8Vector(text), good) << "text: " << text;
    }
    if (HasAvx2()) {
      EXPECT_EQ(IsWellFormedUtf8Avx2(text), good) << "text: " << text;
    }
  }
}

// The vector scans agree with the portable ones, across block boundaries
// and long ASCII runs.
TEST(VectorScans, AgreeWithThePortableScans) {
  const unsigned char bytes[] = {'<', '?', '>', 'a', 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::string valid[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "x"};
  std::mt19937 random(16);
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 300);
    const bool mostlyValid = random() % 2;
    while (static_cast<int>(text.size()) < length) {
      const unsigned pick = random() % 100;
      if (pick < 50) text += std::string(random() % 70, 'a');
      else if (pick < 90 && mostlyValid) text += valid[random() % std::size(valid)];
      else text += static_cast<char>(bytes[random() % std::size(bytes)]);
    }
    const bool expected = IsWellFormedUtf8Portable(text);
    if (HasVectorUtf8()) {
      ASSERT_EQ(IsWellFormedUtf8Vector(text), expected) << ::testing::PrintToString(text);
    }
    if (HasAvx2()) {
      ASSERT_EQ(IsWellFormedUtf8Avx2(text), expected) << ::testing::PrintToString(text);
    }
    ExpectMasksAsPlain(text, expected);
    if (round % 500 == 0) {
      // Longer than a chunk of blocks, a sequence cut across its end.
      std::string longer = text + std::string(8192 - text.size() % 64 - 1, 'a') + "\xE2\x82\xAC<?" + text;
      ExpectMasksAsPlain(longer, IsWellFormedUtf8Portable(longer));
    }
    const size_t from = text.empty() ? 0 : random() % (text.size() + 1);
    ASSERT_EQ(FindPair(text, from, '<', '?'), FindPairPortable(text, from, '<', '?')) << text;
    ASSERT_EQ(FindPair(text, from, '?', '>'), FindPairPortable(text, from, '?', '>')) << text;
  }
}

TEST(IsScriptPath, MatchesPhpAndPhp3InAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"index.php", true},  {"INDEX.PHP", true},      {"old.Php3", true},   {".php", true},
      {"page.phtml", false}, {"page.php4", false},    {"lib.inc", false},   {"index.php.bak", false},
      {"README", false},    {"dir.php/README", false}, {"dir.php\\README", false}, {"a.php ", false},
  };
  for (const auto& [path, script] : cases) EXPECT_EQ(IsScriptPath(path), script) << "path: " << path;
}

}  // namespace
