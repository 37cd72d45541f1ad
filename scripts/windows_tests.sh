#!/usr/bin/env bash
# Runs the tests of one Windows build under Wine, in a Wine prefix made for
# the run, and writes their counts. ./test runs it once for each build.
#
#   windows_tests.sh [--qemu] [--jobs] [--large] ARCH TESTS COUNTS
#
# TESTS is the build's larkspan_tests.exe; COUNTS a file that gets one line:
# "ARCH PASSED FAILED SKIPPED", and then, for comparing builds, those of the
# test program's run with the default threads. Every run goes on when one
# fails; the script exits 1 at the end if any did.
#
# Always: the test program with the default threads (but the console tests
# and the large script), and the console tests in a terminal.
# --jobs: the test program again with LARKSPAN_TEST_JOBS=1 and =8.
# --large: the script of 1.5 GiB (slow: one build runs it).
# --qemu: 32-bit Linux programs (wine32's loader) run under qemu-i386. ./test
#   starts this script in a user and mount namespace of its own (unshare
#   --user --map-root-user --mount); it mounts that namespace's own
#   binfmt_misc (Linux 6.7 and later give one) and hands it i386 programs,
#   so the host's binfmt_misc never changes, and the mount goes with the
#   namespace. All of Wine must start in here, the prefix too: one made
#   outside has no 32-bit half ("could not load kernel32.dll"), and a wine64
#   started outside cannot start a 32-bit child.
set -euo pipefail
qemu=0 jobs=0 large=0
while [[ ${1:-} == --* ]]; do
  case $1 in
    --qemu) qemu=1 ;;
    --jobs) jobs=1 ;;
    --large) large=1 ;;
    *) echo "windows_tests.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
arch=$1 tests=$2 counts=$3
wine=/usr/lib/wine/wine64

if [ $qemu = 1 ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # i386 programs, matched as qemu's own qemu-binfmt-conf.sh matches them.
  # F: qemu-i386 is opened now, not looked up at each start.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
    >/proc/sys/fs/binfmt_misc/register
  # qemu answers QEMU_VERSION itself: proof that 32-bit programs go to it.
  version=$(QEMU_VERSION=1 /usr/lib/wine/wine --version 2>&1 | head -1 || true)
  if [[ $version != qemu-i386* ]]; then
    echo "32-bit programs do not start under qemu-i386 in the namespace: $version" >&2
    exit 1
  fi
  echo "32-bit programs under ${version% (*}, in a user and mount namespace of this run's own"
fi

WINEPREFIX=$(mktemp -d)
LARKSPAN_LINKED_TREE=$(mktemp -d)
other_volume=$(mktemp -d -p /dev/shm)
out=$(mktemp)
export WINEPREFIX WINEDEBUG=-all LARKSPAN_LINKED_TREE
# Wine's server outlives its last program by a moment: it is waited for
# before its prefix goes.
trap '/usr/lib/wine/wineserver -w 2>/dev/null || true; rm -rf "$WINEPREFIX" "$LARKSPAN_LINKED_TREE" "$other_volume" "$out"' EXIT

# Wine makes no symbolic links but shows those made here. site: a linked
# folder outside it and a link back into it; scripts: the links of
# Tool.WritesThroughLinkedScripts, its folder "volume" on another file
# system (tmpfs); volume: a folder on that file system for Win32 tests;
# stop: a site of linked scripts to stop with Ctrl-C. A run of the tests
# changes it: each run gets it made afresh.
make_linked_tree() {
  rm -rf "$LARKSPAN_LINKED_TREE" "$other_volume"
  mkdir -p "$LARKSPAN_LINKED_TREE" "$other_volume"
  (
    cd "$LARKSPAN_LINKED_TREE"
    mkdir -p site/sub elsewhere scripts/site scripts/outside stop/site stop/targets "$other_volume/scripts" \
      "$other_volume/tests"
    ln -s "$LARKSPAN_LINKED_TREE/elsewhere" site/linked
    ln -s ../../site site/sub/up
    ln -s "$other_volume/scripts" scripts/volume
    ln -s "$other_volume/tests" volume
    while read -r name target; do ln -s "$target" "scripts/site/$name"; done <<'LINKS'
a.php z.txt
b.php later.php
c.php ../outside/c.txt
d.php chain
chain ../outside/d.txt
v.php ../volume/v.txt
e.php.bak nowhere
f.php.bak f.php
LINKS
    for i in $(seq 0 199); do ln -s "../targets/s$i.txt" "stop/site/s$i.php"; done
  )
}

passed=0 failed=0 skipped=0
# Counts the run whose output is in $out and which ended with status $2,
# named $1 and started at $3: the tests that ran, less those passed and
# skipped, failed. A run that failed without GoogleTest's summary (it
# crashed) counts as one failure.
count() {
  local ran p s f
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$out" | head -1)
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$out" | head -1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$out" | head -1)
  p=${p:-0} s=${s:-0}
  f=$((${ran:-0} - p - s))
  [ "$2" = 0 ] && [ -n "$ran" ] || [ $f != 0 ] || f=1
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  echo "Windows $arch, $1: $p passed, $f failed, $s skipped ($((SECONDS - $3)) s)"
  [ "$1" != "default threads" ] || default_counts="$p $f $s"
}
# Runs the tests that the filter $2 names, counted as $1.
run_tests() {
  make_linked_tree
  local started=$SECONDS status=0
  "$wine" "$tests" --gtest_brief=1 --gtest_filter="$2" | tr -d '\r' | tee "$out" || status=$?
  count "$1" $status $started
}

started=$SECONDS
"$wine" wineboot --init >/dev/null 2>&1 || true
echo "Wine prefix made ($((SECONDS - started)) s)"
[ $large = 0 ] || run_tests "large script" 'LargeScript.*'
run_tests "default threads" '-Win32Console.*:LargeScript.*'
# Ctrl-C needs a console: under Wine, a terminal (script gives one). Wine's
# console draws the output character by character, a space as a cursor
# move: the moves become spaces again, the rest of its codes go.
make_linked_tree
started=$SECONDS
status=0
script -qec "$wine '$tests' --gtest_brief=1 --gtest_color=no --gtest_filter=Win32Console.*; echo \"status \$?\"" \
  /dev/null | tr -d '\r' | sed -e 's/\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' >"$out"
grep -q '^status 0$' "$out" || status=1
# Each console test must run: a skip here means no console or no Ctrl-C.
if grep -q 'SKIPPED' "$out" || [ $status != 0 ]; then
  cat "$out"
  status=1
fi
count "console tests, in a terminal" $status $started
if [ $jobs = 1 ]; then
  for n in 1 8; do
    export LARKSPAN_TEST_JOBS=$n
    run_tests "LARKSPAN_TEST_JOBS=$n" '-Win32Console.*:LargeScript.*'
    unset LARKSPAN_TEST_JOBS
  done
fi
echo "$arch $passed $failed $skipped $default_counts" >"$counts"
[ $failed = 0 ]
