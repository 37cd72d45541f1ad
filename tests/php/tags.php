<?php
// Reads texts from the file named first, each as "<length>\n<bytes>", and
// prints one line per text: where token_get_all (with this run's
// short_open_tag) finds an open tag (O, or E for "<?="), a close tag (C)
// and __halt_compiler (H), as the kind and the byte offset. Nothing after
// __halt_compiler is listed: PHP takes the rest as data.

$in = fopen($argv[1], 'rb');
while (($header = fgets($in)) !== false) {
    $length = (int) $header;
    $text = $length > 0 ? fread($in, $length) : '';
    $at = 0;
    $found = [];
    foreach (token_get_all($text) as $token) {
        [$id, $value] = is_array($token) ? $token : [null, $token];
        switch ($id) {
            case T_OPEN_TAG:
                $found[] = "O$at";
                break;
            case T_OPEN_TAG_WITH_ECHO:
                $found[] = "E$at";
                break;
            case T_CLOSE_TAG:
                $found[] = "C$at";
                break;
            case T_HALT_COMPILER:
                $found[] = "H$at";
                break 2;
        }
        $at += strlen($value);
    }
    echo implode(' ', $found), "\n";
}
