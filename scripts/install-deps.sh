#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs apt-get itself;
# otherwise it prints the command to run.
set -euo pipefail

packages=(
  build-essential   # g++ and make
  cmake             # 3.25 or later
  libgtest-dev      # GoogleTest
  libgmock-dev
  libasan8 libubsan1 libtsan2   # the sanitizer runtimes of the asan and tsan presets
  clang libclang-rt-14-dev      # the fuzz preset: clang with libFuzzer
  pkg-config libudev-dev libusb-1.0-0-dev   # the Linux port lists and USB layer
  umockdev libumockdev-dev      # emulated devices for the umockdev tests
  qt6-base-dev fonts-liberation # the GUI: Qt 6 Widgets, metric-compatible stand-ins for the Windows fonts
  xvfb xauth xdotool            # the GUI's smoke test on a virtual X server
  # The Windows build: mingw-w64 (posix threads), GoogleTest's sources, wine to run the tests,
  # socat for the pseudo-terminal pairs behind the wine tests' COM ports
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  googletest wine wine64 socat
  # The real-kernel bench (tests/kernel/): QEMU, busybox for the guest, python3 for its runner;
  # Debian's kernel and udev are fetched apart, unpacked, never installed (scripts/fetch-guest.sh)
  qemu-system-x86 busybox-static python3
  # Remote ports (tests/remote/): Debian's ser2net as the RFC 2217 server, socat's pty pairs as
  # the serial lines it serves
  ser2net socat
  # The Debian package's check (scripts/package-check.sh): lintian, and mmdebstrap for the clean
  # root it is installed in
  lintian mmdebstrap
)

if [ "$(id -u)" -ne 0 ]; then
  echo "Run as root (or with sudo):"
  echo "  apt-get update && apt-get install -y --no-install-recommends ${packages[*]}"
  echo "then, as any user: scripts/fetch-guest.sh"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
"$(dirname "$0")/fetch-guest.sh"
