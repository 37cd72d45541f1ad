#!/usr/bin/env python3
"""Writes a deterministic PHP site tree for the tree benchmark.

  make_tree.py OUT [--files N] [--mb M] [--seed S] [--clean]

About N files and M MB in nested folders, with a mix of extensions; about one
".php" file in five holds short open tags. With --clean the same tree is
written with full tags only, so that a conversion has nothing to do. The
paths (relative to OUT) of the files a conversion changes are written to
OUT.changed.
"""

import argparse
import math
import os
import random

# Pieces of content, each as (with short tags, with full tags only).
SHORT_TAG_PIECES = [
    ("<? include 'header.php'; ?>\n", "<?php include 'header.php'; ?>\n"),
    ("<h1><?= $title ?></h1>\n", "<h1><?php echo $title; ?></h1>\n"),
    ("<? foreach ($rows as $row) { ?>\n  <tr><td><?=$row['name']?></td><td><?= number_format($row['price'], 2) ?></td></tr>\n<? } ?>\n",
     "<?php foreach ($rows as $row) { ?>\n  <tr><td><?php echo $row['name']; ?></td><td><?php echo number_format($row['price'], 2); ?></td></tr>\n<?php } ?>\n"),
    ("<?\r\n$total = 0;\r\nforeach ($items as $item) {\r\n  $total += $item['amount'];\r\n}\r\n?>\r\n",
     "<?php\r\n$total = 0;\r\nforeach ($items as $item) {\r\n  $total += $item['amount'];\r\n}\r\n?>\r\n"),
    ("<? if ($user) { ?><p class=\"hello\">Bonjour <?= htmlspecialchars($user) ?>, ça va ?</p><? } ?>\n",
     "<?php if ($user) { ?><p class=\"hello\">Bonjour <?php echo htmlspecialchars($user); ?>, ça va ?</p><?php } ?>\n"),
]

HTML_PIECES = [
    "<div class=\"article\">\n  <h2>Opening hours</h2>\n  <p>We are open from Monday to Saturday, from eight in the morning "
    "until late in the evening. On Sundays the kitchen stays closed.</p>\n</div>\n",
    "<ul class=\"menu\">\n  <li><a href=\"/index.php\">Home</a></li>\n  <li><a href=\"/news.php\">News</a></li>\n"
    "  <li><a href=\"/contact.php\">Contact</a></li>\n</ul>\n",
    "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">\n  <tr>\n    <td class=\"left\">&nbsp;</td>\n"
    "    <td class=\"main\" valign=\"top\">Café, thé, crème brûlée — naïve résumé.</td>\n  </tr>\n</table>\n",
    "<form method=\"post\" action=\"search.php\">\n  <input type=\"text\" name=\"q\" size=\"20\" />\n"
    "  <input type=\"submit\" value=\"Search\" />\n</form>\n",
]

MODERN_PIECES = [
    "<?php\ndeclare(strict_types=1);\n\nnamespace App\\Http;\n\nuse App\\Domain\\Repository;\n\n",
    "final class Controller\n{\n    public function __construct(private Repository $repository) {}\n\n",
    "    public function show(int $id): Response\n    {\n        $item = $this->repository->find($id);\n"
    "        if ($item === null) {\n            throw new NotFound(\"No item $id\");\n        }\n"
    "        return new Response(200, ['Content-Type' => 'text/html'], $this->render($item));\n    }\n",
    "    /** Ленивая загрузка: данные читаются только при первом обращении. */\n"
    "    private function load(): array\n    {\n        return $this->cache ??= $this->repository->all();\n    }\n",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
]

OTHER_PIECES = {
    ".js": ["function toggle(id) {\n  var e = document.getElementById(id);\n  e.style.display = e.style.display == 'none' ? '' : 'none';\n}\n",
            "$(function () {\n  $('.menu a').on('click', function () { return confirm('Leave this page?'); });\n});\n"],
    ".css": ["body { font-family: Verdana, Arial, sans-serif; font-size: 12px; margin: 0; }\n",
             ".list td { padding: 2px 4px; border-bottom: 1px solid #ccc; }\n.menu li { display: inline; }\n"],
    ".txt": ["Release notes: fixed the guestbook, new menu, faster search.\n", "TODO: <? this is not PHP ?>\n"],
}

# Extension and its share of the files.
EXTENSIONS = [(".php", 50), (".php3", 4), (".PHP", 2), (".inc", 6), (".html", 12), (".phtml", 3),
              (".js", 10), (".css", 8), (".txt", 5)]


def choose_extension(rng):
    pick = rng.uniform(0, sum(w for _, w in EXTENSIONS))
    for extension, weight in EXTENSIONS:
        pick -= weight
        if pick < 0:
            return extension
    return EXTENSIONS[-1][0]


def make_folders(rng, count):
    folders = [""]
    depth = {"": 0}
    while len(folders) < count:
        parent = rng.choice(folders)
        if depth[parent] >= 6:
            continue
        name = f"{parent}/d{len(folders)}" if parent else f"d{len(folders)}"
        folders.append(name)
        depth[name] = depth[parent] + 1
    return folders


def content(rng, extension, short, clean, size):
    """Text of about size bytes, and whether it holds a short tag; the random
    choices do not depend on clean."""
    parts, length, tagged = [], 0, False
    while length < size:
        if extension in (".php", ".php3", ".PHP", ".inc", ".phtml"):
            if short and rng.random() < 0.5:
                piece = SHORT_TAG_PIECES[rng.randrange(len(SHORT_TAG_PIECES))][1 if clean else 0]
                tagged = not clean
            elif short:
                piece = HTML_PIECES[rng.randrange(len(HTML_PIECES))]
            else:
                piece = MODERN_PIECES[rng.randrange(len(MODERN_PIECES))]
        elif extension == ".html":
            piece = HTML_PIECES[rng.randrange(len(HTML_PIECES))]
        else:
            pieces = OTHER_PIECES[extension]
            piece = pieces[rng.randrange(len(pieces))]
        parts.append(piece)
        length += len(piece)
    return "".join(parts).encode("utf-8"), tagged


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--mb", type=float, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--clean", action="store_true")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    folders = make_folders(rng, max(1, args.files // 20))
    # Sizes spread like a real site's: most files small, a few large.
    weights = [min(math.exp(rng.gauss(0, 1.1)), 150.0) for _ in range(args.files)]
    scale = args.mb * 1e6 / sum(weights)
    changed = []
    for index, weight in enumerate(weights):
        extension = choose_extension(rng)
        folder = rng.choice(folders)
        relative = f"{folder}/f{index}{extension}" if folder else f"f{index}{extension}"
        short = extension != ".inc" and rng.random() < 0.2 if extension in (".php", ".php3", ".PHP") else \
            extension in (".inc", ".phtml")
        data, tagged = content(rng, extension, short, args.clean, int(weight * scale))
        path = os.path.join(args.out, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if tagged and extension in (".php", ".php3", ".PHP"):
            changed.append(relative)
    for folder in folders:
        os.makedirs(os.path.join(args.out, folder), exist_ok=True)
    with open(args.out.rstrip("/") + ".changed", "w") as f:
        f.write("".join(line + "\n" for line in changed))


if __name__ == "__main__":
    main()
