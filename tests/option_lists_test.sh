#!/usr/bin/env bash
# The options are listed alike in the help text (made from the program's
# table of options), the manual page, the bash completion and README's
# table of options.
#
#   option_lists_test.sh TOOL MANUAL_PAGE COMPLETION README
set -uo pipefail
tool=$1
page=$2
completion=$3
readme=$4

# " --ext=LIST  Convert ..." and " --keep-encoding" in the help: --ext, --keep-encoding.
help=$("$tool" --help | grep -oE '^ -[-a-z]*' | sed 's/^ //' | sort)
# ".B \-\-exact" or ".BI \-\-ext= LIST" after ".TP" in the OPTIONS section.
manual=$(sed -n '/^\.SH OPTIONS/,/^\.SH /{/^\.TP/{n;s/^\.BI\{0,1\} //;s/\\-/-/g;s/[= ].*//;p}}' "$page" | sort)
# options=$'-s\n--exact\n...' in the completion function.
bash_completion=$(sed -n "s/^ *local options=\\\$'\\(.*\\)'\$/\\1/p" "$completion" | sed 's/\\n/\n/g' | sed 's/=$//' | sort)
# "| `--ext=LIST` | ..." rows of README's table, the one headed "| Option |".
readme_table=$(awk '/^\| Option \|/{table=1} table && /^$/{table=0} table' "$readme" |
  grep -oE '^\| `-[^`]*`' | sed 's/^| `//;s/`$//;s/=.*//' | sort)

status=0
for source in manual bash_completion readme_table; do
  if [ "$help" != "${!source}" ]; then
    echo "FAIL the help text and the $source list different options:"
    diff <(echo "$help") <(echo "${!source}")
    status=1
  fi
done

# The formats of --format, as the program names them when one is wrong,
# and as the completion offers them, the manual page and README list them.
formats=$("$tool" --check --format=? . 2>&1 >/dev/null | sed -n 's/.*the formats are //p' | sed 's/, / /g;s/ and / /' |
  tr ' ' '\n' | sort)
manual=$(sed -n '/^\.BI \\-\\-format=/,/^\.TP/p' "$page" | sed -n 's/^\.B \([a-z]*\)$/\1/p' | sort)
bash_completion=$(sed -n '/--format=\*)/{n;p}' "$completion" | sed -n "s/.*-W \$'\([^']*\)'.*/\1/p" |
  sed 's/\\n/\n/g' | sort)
readme_table=$(grep -E '^\| `--format=' "$readme" | cut -d'|' -f3 | grep -oE '`[a-z]+` \(' | tr -d '`( ' | sort)
for source in manual bash_completion readme_table; do
  if [ -z "$formats" ] || [ "$formats" != "${!source}" ]; then
    echo "FAIL the program and the $source list different formats of --format:"
    diff <(echo "$formats") <(echo "${!source}")
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok   $(echo "$help" | wc -l) options and $(echo "$formats" | wc -l) formats in the help," \
  "the manual page, the completion and README"
exit $status
