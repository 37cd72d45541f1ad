<?php
// Reads pairs of texts from the file named first, each text as
// "<length>\n<bytes>": a script and what --exact made of it. Prints one
// line per pair: "same" when PHP's tokenizer (with this run's
// short_open_tag) finds the same tokens in both but for what the rewrite
// may change: the open tags, "echo" for "<?=", and a ";" that ends the
// statement in front of a close tag; otherwise the first token where they
// part. Whitespace between tokens is not compared.

function normalized(string $text): array {
    $out = [];
    foreach (token_get_all($text) as $token) {
        [$id, $value] = is_array($token) ? $token : [null, $token];
        switch ($id) {
            case T_WHITESPACE:
                break;
            case T_OPEN_TAG:
                $out[] = 'OPEN';
                break;
            case T_OPEN_TAG_WITH_ECHO:
                $out[] = 'OPEN';
                $out[] = 'T_ECHO "echo"';
                break;
            case T_CLOSE_TAG:
                // A ";" in front of the close tag, comments between them.
                $comments = [];
                while ($out && preg_match('/^T_(DOC_)?COMMENT /', end($out))) {
                    array_unshift($comments, array_pop($out));
                }
                if ($out && end($out) === '";"') {
                    array_pop($out);
                }
                array_push($out, ...$comments);
                $out[] = 'CLOSE ' . json_encode($value);
                break;
            default:
                $out[] = ($id === null ? '' : token_name($id) . ' ') . json_encode($value);
        }
    }
    return $out;
}

$in = fopen($argv[1], 'rb');
$texts = [];
while (($header = fgets($in)) !== false) {
    $length = (int) $header;
    $texts[] = $length > 0 ? fread($in, $length) : '';
}
for ($i = 0; $i + 1 < count($texts); $i += 2) {
    $before = normalized($texts[$i]);
    $after = normalized($texts[$i + 1]);
    if ($before === $after) {
        echo "same\n";
        continue;
    }
    for ($at = 0; $at < count($before) && $at < count($after) && $before[$at] === $after[$at]; ++$at) {
    }
    echo "token $at: ", $before[$at] ?? 'end', ' became ', $after[$at] ?? 'end', "\n";
}
