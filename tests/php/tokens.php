<?php
// Prints the tokens of a PHP file, one a line, in a form that two files
// doing the same thing share: a byte order mark at the start is set aside,
// whitespace is ignored, short and full open tags count alike, "<?=" counts
// as an open tag followed by echo, and semicolons right before a closing tag
// (or before the comments in front of it) are ignored. Tokenized with this
// run's short_open_tag.

$text = file_get_contents($argv[1]);
if (strncmp($text, "\xEF\xBB\xBF", 3) === 0) {
    $text = substr($text, 3);
}

$out = [];
foreach (token_get_all($text) as $token) {
    [$id, $value] = is_array($token) ? $token : [null, $token];
    switch ($id) {
        case T_WHITESPACE:
            continue 2;
        case T_OPEN_TAG:
            $out[] = 'OPEN';
            continue 2;
        case T_OPEN_TAG_WITH_ECHO:
            $out[] = 'OPEN';
            $out[] = 'T_ECHO echo';
            continue 2;
        case T_CLOSE_TAG:
            $comments = [];
            while ($out && preg_match('/^T_(DOC_)?COMMENT /', end($out))) {
                array_unshift($comments, array_pop($out));
            }
            while (end($out) === ';') {
                array_pop($out);
            }
            array_push($out, ...$comments);
            $out[] = 'CLOSE';
            continue 2;
    }
    $value = preg_replace('/\s+/', '', $value);
    if ($value === '') {
        continue;
    }
    $out[] = ($id === null ? '' : token_name($id) . ' ') . $value;
}
echo implode("\n", $out), "\n";
