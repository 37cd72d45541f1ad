#!/usr/bin/env bash
# Converts the fixtures with the tool and checks each converted file with the
# PHP interpreter: it passes the linter without short open tags, and its
# tokens and what it prints are those of the original with short open tags
# (see tokens.php).
# Fixtures named differs-* show where the purely textual rewrite is known to
# part from PHP: for them the tokens must differ.
#
#   run.sh TOOL
set -uo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/fixtures" "$work/site"
"$tool" "$work/site" >"$work/report" || { echo "the tool failed"; cat "$work/report"; exit 1; }

passed=0
failed=0
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
for original in "$here"/fixtures/*; do
  name=$(basename "$original")
  converted="$work/site/$name"
  if ! lint=$(php -d short_open_tag=Off -l "$converted" 2>&1); then
    fail "$name" "the converted file does not pass php -l: $lint"
    continue
  fi
  # The tokens, then what the page prints but for the mark it now begins
  # with. Output is buffered, as the mark would otherwise count as output
  # sent before header() (the README warns of that).
  php -d short_open_tag=On "$here/tokens.php" "$original" >"$work/before"
  php -d short_open_tag=Off "$here/tokens.php" "$converted" >"$work/after"
  (cd "$here/fixtures" && php -d short_open_tag=On -d output_buffering=4096 "$name") >>"$work/before" 2>&1
  (cd "$work/site" && php -d short_open_tag=Off -d output_buffering=4096 "$name" | sed '1s/^\xEF\xBB\xBF//') \
    >>"$work/after" 2>&1
  if [[ $name == differs-* ]]; then
    if cmp -s "$work/before" "$work/after"; then
      fail "$name" "expected the tokens and output to differ, they are the same"
      continue
    fi
  elif ! cmp -s "$work/before" "$work/after"; then
    fail "$name" "the tokens or the output differ:"
    diff "$work/before" "$work/after" | head -20
    continue
  fi
  echo "ok   $name"
  passed=$((passed + 1))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
