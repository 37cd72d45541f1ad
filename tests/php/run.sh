#!/usr/bin/env bash
# Converts the fixtures with the tool and checks each converted file with the
# PHP interpreter: it passes the linter without short open tags (where the
# original passes it with them), and its tokens and what it prints are those
# of the original with short open tags (see tokens.php).
#
# Three passes: the fixtures with the default textual rules, where those
# named differs-* show how those rules part from PHP (their tokens or output
# must differ); the same fixtures with --exact, where every one must come
# out equal; and the scripts in legacy encodings with --exact
# --keep-encoding.
#
#   run.sh TOOL
set -uo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# check_pass NAME SOURCE DIFFERS_MAY_DIFFER TOOL_OPTION...
check_pass() {
  local pass=$1 source=$2 textual=$3
  shift 3
  local site="$work/$pass"
  cp -r "$source" "$site"
  "$tool" "$@" "$site" >"$work/report" || { fail "$pass" "the tool failed: $(cat "$work/report")"; return; }
  for original in "$source"/*; do
    local name converted
    name=$(basename "$original")
    converted="$site/$name"
    if php -d short_open_tag=On -l "$original" >/dev/null 2>&1 &&
      ! lint=$(php -d short_open_tag=Off -l "$converted" 2>&1); then
      fail "$pass $name" "the converted file does not pass php -l: $lint"
      continue
    fi
    # The tokens, then what the page prints but for the mark it may begin
    # with. Output is buffered, as the mark would otherwise count as output
    # sent before header() (the README warns of that).
    php -d short_open_tag=On "$here/tokens.php" "$original" >"$work/before"
    php -d short_open_tag=Off "$here/tokens.php" "$converted" >"$work/after"
    (cd "$source" && php -d short_open_tag=On -d output_buffering=4096 "$name" | sed '1s/^\xEF\xBB\xBF//') \
      >>"$work/before" 2>&1
    (cd "$site" && php -d short_open_tag=Off -d output_buffering=4096 "$name" | sed '1s/^\xEF\xBB\xBF//') \
      >>"$work/after" 2>&1
    if [[ $textual == yes && $name == differs-* ]]; then
      if cmp -s "$work/before" "$work/after"; then
        fail "$pass $name" "expected the tokens and output to differ, they are the same"
        continue
      fi
    elif ! cmp -s "$work/before" "$work/after"; then
      fail "$pass $name" "the tokens or the output differ:"
      diff "$work/before" "$work/after" | head -20
      continue
    fi
    echo "ok   $pass $name"
    passed=$((passed + 1))
  done
}

check_pass textual "$here/fixtures" yes
check_pass exact "$here/fixtures" no --exact
check_pass legacy "$here/legacy-encodings" no --exact --keep-encoding
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
