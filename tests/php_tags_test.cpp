// The rewrite by PHP's own rules (--exact), and its vector scans against
// the portable ones. Where PHP itself finds the tags is checked against
// PHP's tokenizer in php/lexer_test.cpp.

#include <gtest/gtest.h>

#include <random>

#include "scan/edits.h"
#include "scan/php_tags.h"
#include "scan/search.h"
#include "tests/reference.h"

namespace {

// The rewrite as the tool makes it, in one pass; the edits a check lists
// must come to the same.
std::string Rewrite(const std::string& text, bool echo, int32_t* count, ScanMethod method = ScanMethod::Vector,
                    EchoForm form = EchoForm::Written) {
  std::string out;
  *count = ConvertPhpTags(text, echo, out, form);
  if (*count == 0) out = text;
  std::vector<Edit> edits;
  FindPhpEdits(text, echo, edits, method, form);
  std::string listed;
  ApplyEdits(text, edits, listed);
  EXPECT_EQ(listed, out) << "text: " << text;
  EXPECT_EQ(CountTags(edits), *count) << "text: " << text;
  return out;
}

struct ExactCase {
  const char* before;
  bool echo;
  const char* after;  // nullptr: unchanged
  int32_t count;
};

const ExactCase kExactCases[] = {
    // Every "<?" outside PHP code is a tag, whatever follows it.
    {"<?\t$a=1; ?>", true, "<?php\t$a=1; ?>", 1},
    {"<?if($a):?>x<?endif?>", true, "<?php if($a):?>x<?php endif?>", 2},
    {"<?$x?><?}?>", true, "<?php $x?><?php }?>", 2},
    {"<?//c\n?>", true, "<?php //c\n?>", 1},
    {"<?\r\n$a;", true, "<?php\r\n$a;", 1},
    {"a<?", true, "a<?php ", 1},
    {"<?phpx ?>", true, "<?php phpx ?>", 1},
    {"<?php\f?>", true, "<?php php\f?>", 1},
    // Full tags and XML declarations stay.
    {"<?php echo 1; ?><?PHP\t?><?Php\n?>", true, nullptr, 0},
    {"<?php", true, nullptr, 0},
    {"<?xml version=\"1.0\"?>\n<? x ?>", true, "<?xml version=\"1.0\"?>\n<?php x ?>", 1},
    // Echo tags as a person writes them: the script's own blanks stay,
    // ";" follows the last code in front of the "?>" that really closes the
    // block, and none follows code that ends a statement or opens a block.
    {"<?= $a ?>", true, "<?php echo $a; ?>", 1},
    {"<?=$a?>", true, "<?php echo $a; ?>", 1},
    {"<?=X; ?>", true, "<?php echo X; ?>", 1},
    {"<?= $a; ?>", true, "<?php echo $a; ?>", 1},
    {"<?=$a;?>", true, "<?php echo $a;?>", 1},
    {"<?=  $a  ?>", true, "<?php echo  $a;  ?>", 1},
    {"<?=\t$a\n?>\n", true, "<?php echo\t$a;\n?>\n", 1},
    {"<?=\r\n$a\r\n?>", true, "<?php echo\r\n$a;\r\n?>", 1},
    {"<?= '?>' ?>", true, "<?php echo '?>'; ?>", 1},
    {"<?= \"{$a['?>']}\" ?>", true, "<?php echo \"{$a['?>']}\"; ?>", 1},
    {"<?= $a // see ?>\n", true, "<?php echo $a; // see ?>\n", 1},
    {"<?= $a # see\n?>", true, "<?php echo $a; # see\n?>", 1},
    {"<?= $a /* ?> */ /**/?>", true, "<?php echo $a; /* ?> */ /**/?>", 1},
    {"<?= /* c */ $a ?>", true, "<?php echo /* c */ $a; ?>", 1},
    {"<?= $a; if ($b): ?>", true, "<?php echo $a; if ($b): ?>", 1},
    {"<?= $a; if ($b) { ?>", true, "<?php echo $a; if ($b) { ?>", 1},
    {"<?= $a; } ?>", true, "<?php echo $a; }; ?>", 1},
    {"<?= match ($a) { 1 => 2 } ?>", true, "<?php echo match ($a) { 1 => 2 }; ?>", 1},
    {"<?= <<<EOT\nx\nEOT ?>", true, "<?php echo <<<EOT\nx\nEOT; ?>", 1},
    {"<?= ?>", true, "<?php echo ?>", 1},
    {"<?=?>", true, "<?php echo ?>", 1},
    {"<?= /* c */ ?>", true, "<?php echo /* c */ ?>", 1},
    // "??" is an operator: "??>" does not close, "???>" does.
    {"<?= $a ?" "?> ?>", true, "<?php echo $a ?" "?>; ?>", 1},
    {"<?= $a ?" "?" "?>", true, "<?php echo $a ?" "?; ?>", 1},
    // With no "?>" the block runs to the end: nothing ends its statement.
    {"<?= $a", true, "<?php echo $a", 1},
    {"<?=", true, "<?php echo ", 1},
    {"<?= 1 ?><?php 2 ?><? 3 ?>", true, "<?php echo 1; ?><?php 2 ?><?php 3 ?>", 2},
    {"<?= 1 ?><? 2 ?>", false, "<?= 1 ?><?php 2 ?>", 1},
    {"<?= 1 ?>", false, nullptr, 0},
    // Inside PHP code nothing is a tag: strings, comments, heredoc, nowdoc.
    {"<? $s = '<? x ?>'; ?>", true, "<?php $s = '<? x ?>'; ?>", 1},
    {"<? /* <?= ?> */ ?>", true, "<?php /* <?= ?> */ ?>", 1},
    {"<? # <? \n ?>", true, "<?php # <? \n ?>", 1},
    {"<? #[A] ?>", true, "<?php #[A] ?>", 1},
    {"<? $a = <<<EOT\n?><?\nEOT;\n?><?= 1 ?>", true, "<?php $a = <<<EOT\n?><?\nEOT;\n?><?php echo 1; ?>", 2},
    {"<? $a = <<<'EOT'\n  ?>\n  EOT;\n?>", true, "<?php $a = <<<'EOT'\n  ?>\n  EOT;\n?>", 1},
    {"<? $a = `<?= ?>`; ?>", true, "<?php $a = `<?= ?>`; ?>", 1},
    // After __halt_compiler the rest is data.
    {"<? __halt_compiler(); ?><? x", true, "<?php __halt_compiler(); ?><? x", 1},
    {"<? $__halt_compiler ?><? x", true, "<?php $__halt_compiler ?><?php x", 2},
    // A signed exponent ends with its digits: what follows is a name, not
    // another number and __halt_compiler.
    {"<?1E+0b0__Halt_Compiler?><? x", true, "<?php 1E+0b0__Halt_Compiler?><?php x", 2},
    {"<?\"\"1E+1e3__halt_compiler?><? x", true, "<?php \"\"1E+1e3__halt_compiler?><?php x", 2},
    {"<?.5e-0x1__halt_compiler?><? x", true, "<?php .5e-0x1__halt_compiler?><?php x", 2},
    {"<?1e+0__halt_compiler?><? x", true, "<?php 1e+0__halt_compiler?><? x", 1},
    {"<?1e+__halt_compiler?><? x", true, "<?php 1e+__halt_compiler?><? x", 1},
    {"<?$a->e-0o7__halt_compiler?><? x", true, "<?php $a->e-0o7__halt_compiler?><? x", 1},
    {"<?1e--0b0__halt_compiler?><? x", true, "<?php 1e--0b0__halt_compiler?><? x", 1},
    {"", true, nullptr, 0},
};

TEST(FindPhpEdits, RewritesTagsAsPhpFindsThem) {
  for (const ExactCase& c : kExactCases) {
    for (ScanMethod method : {ScanMethod::Vector, ScanMethod::Portable}) {
      int32_t count = -1;
      EXPECT_EQ(Rewrite(c.before, c.echo, &count, method), c.after ? c.after : c.before) << "text: " << c.before;
      EXPECT_EQ(count, c.count) << "text: " << c.before;
    }
  }
}

// The form earlier versions wrote, which a restore still recognises: as
// the textual rules write it, at the "?>" PHP finds.
TEST(FindPhpEdits, WritesTheEarlierEchoFormOnRequest) {
  const ExactCase cases[] = {
      {"<?= $a ?>", true, "<?php echo  $a ; ?>", 1},
      {"<?=$a?>", true, "<?php echo $a; ?>", 1},
      {"<?=X; ?>", true, "<?php echo X; ; ?>", 1},
      {"<?= '?>' ?>", true, "<?php echo  '?>' ; ?>", 1},
      {"<?= $a // see ?>\n", true, "<?php echo  $a // see ; ?>\n", 1},
      {"<?= $a", true, "<?php echo  $a", 1},
      {"<? x ?><?= 1 ?>", false, "<?php x ?><?= 1 ?>", 1},
  };
  for (const ExactCase& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(Rewrite(c.before, c.echo, &count, ScanMethod::Vector, EchoForm::Spaced), c.after) << c.before;
    EXPECT_EQ(count, c.count) << c.before;
  }
}

// Each edit as "at:kind", to compare and show.
std::vector<std::string> Shown(const std::vector<Edit>& edits) {
  std::vector<std::string> shown;
  for (const Edit& edit : edits)
    shown.push_back(std::to_string(edit.At) + ":" + std::to_string(static_cast<int>(edit.Kind)));
  return shown;
}

std::vector<Edit> EditsOf(const EditList& list) {
  std::vector<Edit> edits;
  EditList::Cursor cursor(list);
  for (Edit edit; cursor.Next(edit);) edits.push_back(edit);
  return edits;
}

// A long text is lexed in two halves at once, the second as if it began
// outside code: wherever it is split, the edits are those of one run, with
// the second half's packed edits taken over chunk by chunk.
TEST(FindPhpEdits, FindsTheSameEditsInHalvesWhereverSplit) {
  const std::string units[] = {
      "<?= $row['id'] ?>\n<td><?=$name?></td><? if ($a) { ?>\n",
      "<?= \"{$a['?>']} <? \" ?>x<? $s = <<<EOT\n{$b ?> <? } <?= 1 ?>\nEOT;\n?>",
      "<? /* ?> <? */ echo 1; // ?>\n<?= 2 # x ?> <?xml ?> <?php ?>",
      "<?= `<? {$c}` ?><? echo 'it''s ?>'; ?>",
      // Tags in strings and comments, which a run begun inside them takes
      // for tags: it finds the same ones only later.
      "<? $s = '<? <?= x ?> <? y'; /* <?= ?> <? */ $t = \"<?= ?>\"; ?>\n<?= $s ?>",
  };
  for (const std::string& unit : units) {
    // Long enough for the second half's edits to fill more than one chunk.
    std::string text;
    while (text.size() < 7000) text += unit;
    const std::string texts[] = {text, text + "<? __halt_compiler(); ?><? x ?>" + text};
    for (const std::string& t : texts) {
      std::vector<Edit> expected;
      FindPhpEdits(t, true, expected);
      for (size_t split = 0; split <= t.size(); split += split < 200 ? 1 : 7) {
        EditList list(EditList::kDefaultLimit, split % 2 ? 3 : EditList::kDefaultPlain);
        FindPhpEditsInHalves(t, true, list, EchoForm::Written, split);
        ASSERT_EQ(Shown(EditsOf(list)), Shown(expected)) << "split at " << split << " of: " << unit;
        ASSERT_EQ(list.Count(), expected.size());
        ASSERT_EQ(list.Tags(), CountTags(expected));
      }
    }
  }
}

// As the tool lexes a long text: in halves where there are two processors,
// the second half's edits, packed in several chunks, taken over.
TEST(FindPhpEdits, FindsTheSameEditsInHalvesOfALongText) {
  std::string text;
  while (text.size() < (size_t{6} << 20)) text += "<?= $row['id'] ?>\n<td><?=$name?></td><? if ($a) { ?>\n";
  std::vector<Edit> expected;
  FindPhpEdits(text, true, expected);
  EditList list;
  FindPhpEdits(text, true, list);
  EXPECT_TRUE(list.Complete());
  EXPECT_EQ(list.Count(), expected.size());
  EXPECT_EQ(Shown(EditsOf(list)), Shown(expected));
}

// The lexer finds the same tags whether its scans compare a block at once
// or a byte at a time, across block boundaries and long stretches.
TEST(ScanPhpTags, FindsTheSameTagsWithThePortableScans) {
  const char* pieces[] = {"<?", "<?=", "<?php ", "?>", "??", "'", "\"", "`", "\\", "$a", "$a[", "]", "{$", "${",
                          "{", "}", "//", "#", "/*", "*/", "<<<EOT\n", "<<<'EOT'\n", "\nEOT", "EOT;",
                          "__halt_compiler", "\n", "\r", " ", "x", "\xE2\x82\xAC"};
  std::mt19937 random(8);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) {
      text += pieces[random() % std::size(pieces)];
      if (random() % 8 == 0) text += std::string(random() % 80, 'a');
    }
    std::vector<PhpTagAt> vector;
    std::vector<PhpTagAt> portable;
    ScanPhpTags(text, vector);
    ScanPhpTags(text, portable, ScanMethod::Portable);
    ASSERT_EQ(vector.size(), portable.size()) << ::testing::PrintToString(text);
    for (size_t i = 0; i < vector.size(); ++i) {
      ASSERT_EQ(vector[i].At, portable[i].At) << ::testing::PrintToString(text);
      ASSERT_EQ(vector[i].Kind, portable[i].Kind) << ::testing::PrintToString(text);
    }
    // The echo shortcut as a person writes it, against the earlier form.
    std::vector<Edit> spaced;
    std::vector<Edit> written;
    std::vector<Edit> writtenPortable;
    FindPhpEdits(text, true, spaced, ScanMethod::Vector, EchoForm::Spaced);
    FindPhpEdits(text, true, written);
    FindPhpEdits(text, true, writtenPortable, ScanMethod::Portable);
    ASSERT_TRUE(WrittenAgreesWithSpaced(text, spaced, written)) << ::testing::PrintToString(text);
    ASSERT_EQ(written.size(), writtenPortable.size()) << ::testing::PrintToString(text);
    for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i].At, writtenPortable[i].At);
  }
}

TEST(ByteSetFinder, AgreesWithThePortableSearch) {
  const std::string sets[] = {"?'\"`/#<", "?'\"`/#<{}", "\n\r", "'\\", "\n\r\\${"};
  const char bytes[] = {'a', '_', '?', '\'', '"', '`', '/', '#', '<', '{', '}', '\n', '\r', '\\', '$', '\x80'};
  std::mt19937 random(9);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 300);
    while (static_cast<int>(text.size()) < length) {
      if (random() % 3 == 0)
        text += std::string(random() % 90, 'x');
      else
        text += bytes[random() % std::size(bytes)];
    }
    const std::string& set = sets[random() % std::size(sets)];
    const std::string_view pair = random() % 2 ? "__" : "";
    ByteSetFinder finder(text, set, ScanMethod::Vector, pair);
    ByteSetFinder portable(text, set, ScanMethod::Portable, pair);
    // The same finder asked again and again, as the lexer asks it.
    for (size_t from = 0; from <= text.size(); from += 1 + random() % 40) {
      const size_t expected = portable.Next(from);
      ASSERT_EQ(finder.Next(from), expected) << ::testing::PrintToString(text) << " from " << from;
      if (expected == std::string_view::npos) break;
      from = expected;
    }
  }
}

}  // namespace
