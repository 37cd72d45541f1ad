#!/usr/bin/env bash
# Checks the packages that ./package made in build/packages: the Debian
# package passes lintian without an error, installs, converts a tree from
# the PATH, has its manual page found, and leaves nothing behind when
# removed; each Windows zip holds exactly the program, README and licence
# (with CR LF line ends), and the program carries its version resource and
# manifest, the 32-bit one is large-address-aware, and the x86_64 one runs
# under Wine.
#
# Also `cmake --install` of the build in BUILD under a prefix.
#
#   packages.sh ROOT BUILD   (WINEPREFIX set for Wine)
set -euo pipefail
ROOT=$1
BUILD=$2
version=$(sed -n 's/^project(larkspan VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
out="$ROOT/build/packages"
deb="$out/larkspan_${version}_amd64.deb"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $1"; exit 1; }

echo "-- cmake --install with a prefix"
cmake --install "$BUILD" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
expected=$(printf './%s\n' bin/larkspan share/bash-completion/completions/larkspan share/doc/larkspan/LICENSE \
  share/doc/larkspan/README.md share/man/man1/larkspan.1)
[ "$installed" = "$expected" ] || fail "cmake --install put: $installed"
"$work/prefix/bin/larkspan" --version >/dev/null || fail "the installed program does not run"

echo "-- control"
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "the package does not recommend bash-completion"

echo "-- lintian"
allow=""
[ "$(id -u)" -eq 0 ] && allow="--allow-root"
lintian $allow -I --fail-on error "$deb" || fail "lintian reports an error"

echo "-- install, run, manual page"
$sudo apt-get install -y -qq "$deb" >/dev/null
files=$(dpkg -L larkspan)
[ "$(command -v larkspan)" = /usr/bin/larkspan ] || fail "larkspan is not on the PATH"
[ "$(larkspan --version)" = "Larkspan version ${version%.*} (release $version) Copyright (c) 2026 the Larkspan authors" ] ||
  fail "larkspan --version: $(larkspan --version)"
mkdir -p "$work/site/lib"
printf '<? echo 1; ?>\n' >"$work/site/index.php"
printf '<?= $a ?>\n' >"$work/site/lib/part.php"
(cd "$work" && larkspan site >/dev/null)
[ "$(cat "$work/site/index.php")" = $'\xEF\xBB\xBF<?php echo 1; ?>' ] || fail "index.php was not converted"
[ "$(cat "$work/site/lib/part.php.bak")" = '<?= $a ?>' ] || fail "part.php has no backup"
[ "$(man -w larkspan)" = /usr/share/man/man1/larkspan.1.gz ] || fail "man -w larkspan: $(man -w larkspan)"
bash -c '. /usr/share/bash-completion/completions/larkspan && complete -p larkspan' >/dev/null ||
  fail "no bash completion"

echo "-- remove"
$sudo apt-get remove -y -qq larkspan >/dev/null
while IFS= read -r path; do
  if [ -f "$path" ] || [ -L "$path" ]; then fail "$path is left after apt-get remove"; fi
done <<<"$files"
[ ! -e /usr/share/doc/larkspan ] || fail "/usr/share/doc/larkspan is left after apt-get remove"

echo "-- Windows zips"
for bits in 32 64; do
  zip="$out/larkspan-$version-win$bits.zip"
  top="larkspan-$version-win$bits"
  listed=$(unzip -Z1 "$zip" | sort)
  expected=$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/larkspan.exe")
  [ "$listed" = "$expected" ] || fail "$zip holds: $listed"
  unzip -q -o "$zip" -d "$work"
  for text in README.txt LICENSE.txt; do
    lines=$(wc -l <"$work/$top/$text")
    crlf=$(grep -c $'\r$' "$work/$top/$text" || true)
    [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$top/$text does not end every line in CR LF"
  done
  exe="$work/$top/larkspan.exe"
  arch=$([ $bits = 32 ] && echo i686 || echo x86_64)
  resources=$("$arch-w64-mingw32-objdump" -p "$exe")
  # Type 16 is the version resource, type 24 the manifest.
  grep -q 'Entry: ID: 0x000010' <<<"$resources" || fail "$top/larkspan.exe has no version resource"
  grep -q 'Entry: ID: 0x000018' <<<"$resources" || fail "$top/larkspan.exe has no manifest"
  # Read whole first: grep -q would stop reading at the first match, and
  # strings, still writing, would end the pipe with SIGPIPE.
  wide=$(strings -el -n 3 "$exe")
  narrow=$(strings "$exe")
  grep -qx 'Larkspan' <<<"$wide" || fail "$top/larkspan.exe names no product"
  grep -qx "$version" <<<"$wide" || fail "$top/larkspan.exe carries no version $version"
  grep -q 'level="asInvoker"' <<<"$narrow" || fail "$top/larkspan.exe does not run as invoker"
  ! grep -qi 'longPathAware' <<<"$narrow" || fail "$top/larkspan.exe declares long paths"
  # IMAGE_FILE_LARGE_ADDRESS_AWARE (0x20) in the COFF characteristics: the
  # 32-bit program gets 4 GB of address space on 64-bit Windows, not 2 GB.
  large=$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
assert d[pe:pe + 4] == b"PE\0\0"
print(struct.unpack_from("<H", d, pe + 22)[0] & 0x20 != 0)' "$exe")
  [ $bits = 64 ] || [ "$large" = True ] || fail "$top/larkspan.exe is not large-address-aware"
done
[ "$(/usr/lib/wine/wine64 "$work/larkspan-$version-win64/larkspan.exe" --version | tr -d '\r')" = \
  "Larkspan version ${version%.*} (release $version) Copyright (c) 2026 the Larkspan authors" ] ||
  fail "the win64 program does not run under Wine"
echo "packages: ok"
