# Shared by ./run and ./test: installs missing Debian packages and builds.

# Installs the named Debian packages that are not installed yet. A name may
# carry an architecture ("wine32:i386"): dpkg is told of a foreign one
# first. apt waits up to 10 minutes for the package lock rather than failing
# while another install holds it.
need_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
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
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release "${@:2}" >/dev/null
  cmake --build "$1"
}

# Cross-builds the Windows programs (and their tests) for $2 in $1.
build_windows() {
  cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$2.cmake" "${@:3}" >/dev/null
  cmake --build "$1"
}
