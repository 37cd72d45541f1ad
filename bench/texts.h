#pragma once
// The texts the benchmarks run on, each of about size bytes (at least
// size; EchoTagsBeforeOneClose two more), the same for the same size.

#include <random>
#include <string>
#include <vector>

// The size of the texts the scan is timed on.
inline constexpr size_t kTextSize = 8 << 20;

inline std::string Repeat(const std::vector<std::string>& pieces, size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 4096);
  while (text.size() < size) text += pieces[random() % pieces.size()];
  return text;
}

inline const std::vector<std::string> kTemplateTags = {
    "<table class=\"list\">\n  <tr><td class=\"name\"><?= $row['name'] ?></td>\n",
    "<? if ($row['active']) { ?>\n    <td><a href=\"edit.php?id=<?=$row['id']?>\">Edit</a></td>\n",
    "<? } else { ?>\n    <td>&nbsp;</td>\n<? } ?>\n  </tr>\n</table>\n",
    "<div id=\"footer\"><p>&copy; <?= date('Y') ?> Example &mdash; all rights reserved.</p></div>\n",
    "<script type=\"text/javascript\">\n  var a = 1 < 2; if (a) { document.title = 'x'; }\n</script>\n",
    "<?\n  $total = 0;\n  foreach ($rows as $row) { $total += $row['amount']; }\n?>\n"};

// An old template: HTML with short tags, echo shortcuts and closing tags in
// between markup, style, script and text, about one tag in 200 bytes.
inline std::string Template(size_t size = kTextSize) {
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
  return Repeat(pieces, size, 1);
}

// Tags packed as densely as templates get: one in about 70 bytes.
inline std::string DenseTemplate(size_t size = kTextSize) { return Repeat(kTemplateTags, size, 7); }

// A script as dense with tags as a template can be: one "<?" every 18
// bytes, most of them echo tags closed right after.
inline std::string DenseScript(size_t size = kTextSize) {
  return Repeat({"<?= $row['id'] ?>\n", "<td><?=$name?></td>", "<? if ($a) { ?>\n", "<li><?= $i ?></li>\n",
                 "<?\n$n++;\n?>\n", "<p class=\"x\"><?= $t ?></p>\n"},
                size, 8);
}

// Modern code: full tags only, so nothing to rewrite.
inline std::string Modern(size_t size = kTextSize) {
  return Repeat({"<?php\ndeclare(strict_types=1);\n\nnamespace App\\Http;\n\n",
                 "final class Controller\n{\n    public function __construct(private Repository $repository) {}\n\n",
                 "    public function show(int $id): Response\n    {\n        $item = $this->repository->find($id);\n",
                 "        if ($item === null) {\n            throw new NotFound(\"No item $id\");\n        }\n",
                 "        return new Response(200, ['Content-Type' => 'text/html'], $this->render($item));\n    }\n}\n"},
                size, 2);
}

// Mostly non-ASCII: Cyrillic, Greek and CJK text in strings and markup.
inline std::string NonAscii(size_t size = kTextSize) {
  return Repeat({"<p>Привет, мир! Это пример текста на русском языке.</p>\n",
                 "<?php echo 'Καλημέρα κόσμε, αυτό είναι ένα παράδειγμα.'; ?>\n",
                 "<h1>日本語のテキストの例です。漢字とひらがなとカタカナ。</h1>\n",
                 "<li>中文示例文本，用于测试编码检查的速度。</li>\n"},
                size, 3);
}

inline std::string TagEveryThreeBytes(size_t size = kTextSize) { return Repeat({"<? "}, size, 4); }
inline std::string EchoTagsBeforeOneClose(size_t size = kTextSize) { return Repeat({"<?=a"}, size, 5) + "?>"; }
inline std::string OneHugeLine(size_t size = kTextSize) {
  return Repeat({"$a = $b + 1; echo \"<b>$a</b>\"; "}, size, 6);
}
