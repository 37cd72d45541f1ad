#!/usr/bin/env bash
# The manual page renders without a warning, and lists the same options as
# the help text.
#
#   man_test.sh TOOL MANUAL_PAGE
set -uo pipefail
tool=$1
page=$2

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL groff warns about $page:"
  echo "$warnings"
  exit 1
fi

# " --exact     Find tags ..." in the help; ".B \-\-exact" after ".TP" in the page.
help_options=$("$tool" --help | sed -n 's/^ \(-[-a-zA-Z=]*\).*/\1/p' | tr 'A-Z' 'a-z' | sort)
page_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /{/^\.TP/{n;s/^\.BI\{0,1\} //;s/\\-/-/g;s/ //g;p}}' "$page" | sort)
if [ "$help_options" != "$page_options" ]; then
  echo "FAIL the help text and the manual page list different options:"
  diff <(echo "$help_options") <(echo "$page_options")
  exit 1
fi
echo "ok   $(echo "$help_options" | wc -l) options in both, no warning"
