#!/usr/bin/env bash
# Makes sure the Debian packages that the build, the tests and zotcom need are installed.
# As root it installs what is missing with apt-get; otherwise it names the command to run and
# fails. Quiet when everything is there.
#   scripts/ensure-deps.sh [m32] [fuzz] [package]
# m32 adds the 32-bit (i386) libraries for the m32 preset, fuzz the clang fuzzer runtime for
# the fuzz preset, package lintian for scripts/package-check.sh; without them only what the
# default, asan and tsan builds need is checked.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
          libpq-dev libcli11-dev nlohmann-json3-dev help2man postgresql iproute2 python3
          dpkg-dev file nftables)
want_m32=0
for arg in "$@"; do
  case $arg in
    m32) want_m32=1
         packages+=(g++-multilib libsqlite3-dev:i386 libgtest-dev:i386 libgmock-dev:i386
                    libbenchmark-dev:i386 libpq5:i386) ;;
    fuzz) packages+=(clang libclang-rt-dev) ;;
    package) packages+=(lintian) ;;
    *) echo "ensure-deps: unknown argument '$arg' (m32, fuzz, package)" >&2; exit 2 ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((want_m32)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
else
  need_i386=0
fi

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    ((need_i386)) && echo "first enable them with: sudo dpkg --add-architecture i386" >&2
    echo "install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  ((need_i386)) && dpkg --add-architecture i386
  apt-get update -qq
  # libpq5:i386 must be the same version as libpq5, which libpq-dev pins: naming libpq-dev
  # as well makes apt upgrade it along instead of removing it.
  ((want_m32)) && missing+=(libpq-dev)
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  for p in "${packages[@]}"; do
    installed "$p" || { echo "ensure-deps: $p is not installed after all" >&2; exit 1; }
  done
fi

# libpq-dev:i386 cannot be installed beside libpq-dev (they share their files without being
# marked for it), so the 32-bit build takes its headers and pkg-config file from the package
# unpacked into build/m32-deps, and links the installed 32-bit libpq5.
if ((want_m32)); then
  deps=build/m32-deps
  if [[ ! -f $deps/usr/include/postgresql/libpq-fe.h ]]; then
    rm -rf "$deps" && mkdir -p "$deps/deb"
    echo "unpacking libpq-dev:i386 into $deps"
    # (An old package list may lack the i386 packages: update it once and try again.)
    (cd "$deps/deb" && { apt-get download -qq libpq-dev:i386 2>/dev/null ||
                         { [[ $(id -u) -eq 0 ]] && apt-get update -qq &&
                           apt-get download -qq libpq-dev:i386 2>/dev/null; }; })
    dpkg-deb -x "$deps"/deb/libpq-dev_*_i386.deb "$deps"
    lib=$deps/usr/lib/i386-linux-gnu
    ln -sf /usr/lib/i386-linux-gnu/libpq.so.5 "$lib/libpq.so"
    rm -f "$lib/libpq.a"
    sed -i 's|^prefix=.*|prefix=${pcfiledir}/../../..|' "$lib/pkgconfig/libpq.pc"
  fi
fi
