#!/usr/bin/env bash
# The manual page renders without a warning. (Its options are made from
# their definitions, and checked by the test option_lists.)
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

echo "ok   the manual page renders without a warning"
