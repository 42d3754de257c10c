#!/usr/bin/env bash
# Installs, quietly and only when missing, the Debian packages that the build,
# the tests, the manual pages, the Debian packages (dpkg-shlibdeps, lintian)
# and the Windows stage need.  Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  valgrind  # scripts/perf.sh: the in-process benchmarks' instruction counts (callgrind)
  libyaml-cpp-dev libedit-dev
  nettle-dev  # HMAC-SHA-256 of the TCP connection's proof (src/platform/wire_client)
  clang libclang-rt-14-dev
  python3-pyvisa python3-pytest python3-setuptools python3-wheel
  python3-venv  # python/tests/test_install.py: the README's install in a virtual environment
  pkgconf scdoc dpkg-dev file lintian
  clang-format-14 clang-tidy-14
)
if [[ "${GPCARD_SKIP_WINDOWS:-0}" != 1 ]]; then
  packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64)
  # gpcard.lib (llvm-dlltool), and the MSVC-ABI builds that check it and the
  # header: clang-cl, lld-link, Wine's MSVC-ABI C runtime and Windows headers.
  packages+=(llvm lld libwine-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO=sudo
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
