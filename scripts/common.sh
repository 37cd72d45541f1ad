# Shared by ./run and ./test: installs missing Debian packages and builds.

# Whether package $1 is installed in a version that release $2 offers (apt's
# own record of where the installed version comes from).
installed_from() {
  apt-cache policy "$1" 2>/dev/null | awk -v release=" $2/" '
    /^ \*\*\* / { installed = 1; next }
    /^     [^ ]/ { installed = 0 }
    installed && index($0, release) { found = 1 }
    END { exit !found }'
}

# Adds Debian release $1 (bookworm-backports) to apt's sources, from the
# mirror the machine already uses, unless a source names it already.
add_release_source() {
  grep -qsE "^(Suites:.*[[:space:]]$1([[:space:]]|\$)|deb .*[[:space:]]$1[[:space:]])" \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources && return 0
  local uri
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $2 ~ /^[a-z]+:/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$uri" ] || { echo "No Debian mirror found in apt's sources to add $1 from" >&2; return 1; }
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$1" | $sudo tee "/etc/apt/sources.list.d/$1.sources" >/dev/null
}

# Installs the named Debian packages that are not installed yet. A name may
# carry an architecture ("wine32:i386"): dpkg is told of a foreign one
# first. A name may carry a release ("qemu-user/bookworm-backports"): it
# comes from there, whose source is added first, and a version from
# elsewhere counts as missing. apt waits up to 10 minutes for the package
# lock rather than failing while another install holds it.
need_packages() {
  local missing=()
  for package in "$@"; do
    if [[ $package == */* ]]; then
      installed_from "${package%%/*}" "${package#*/}" || missing+=("$package")
    else
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for package in "${missing[@]}"; do
    [[ $package != */* ]] || add_release_source "${package#*/}"
  done
  local arch
  for package in "${missing[@]}"; do
    [[ $package == *:* ]] || continue
    arch=${package##*:}
    [ "$arch" = "$(dpkg --print-architecture)" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
  local wait=(-o DPkg::Lock::Timeout=600)
  echo "Installing ${missing[*]}" >&2
  $sudo apt-get "${wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
}

# Configures and builds the native program (and its tests) in $1.
build_native() {
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release "${@:2}" >/dev/null &&
    cmake --build "$1"
}

# Cross-builds the Windows programs (and their tests) for $2 in $1.
build_windows() {
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$2.cmake" "${@:3}" >/dev/null &&
    cmake --build "$1"
}
