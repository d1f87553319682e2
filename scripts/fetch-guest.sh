#!/usr/bin/env bash
# Fetches what the real-kernel bench boots (tests/kernel/): Debian's kernel package and udev,
# downloaded and unpacked into build/guest/ (or the folder given), never installed. Also writes
# the kernel's uncompressed ELF (vmlinux), which QEMU boots through PVH seconds faster than the
# compressed image. Run again, it keeps what it has.
set -euo pipefail
dest=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/guest"}
mkdir -p "$dest/debs"
cd "$dest/debs"

# The kernel of this release: the version the meta-package names.
kernel=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
if [ -z "$kernel" ]; then
  echo "fetch-guest.sh: apt-cache names no kernel package for linux-image-amd64" >&2
  exit 1
fi
# udevadm is systemd-udevd too; it needs the matching libsystemd-shared. ser2net (the remote
# ports' server) with gensio and the libraries of theirs that a system without ser2net lacks.
for package in "$kernel" udev libsystemd-shared ser2net libgensio4 libyaml-0-2 libsctp1; do
  if ! ls "${package}"_*.deb >/dev/null 2>&1; then
    apt-get download "$package" 2>&1 | grep -v 'unsandboxed' || true
    ls "${package}"_*.deb >/dev/null
  fi
done

# Each package once: a folder fetched before ser2net was added gets only the new ones.
mkdir -p "$dest/root"
touch "$dest/root/.unpacked"
for deb in ./*.deb; do
  grep -qxF "$deb" "$dest/root/.unpacked" && continue
  dpkg-deb -x "$deb" "$dest/root"
  echo "$deb" >> "$dest/root/.unpacked"
done
if [ ! -f "$dest/vmlinux" ]; then
  python3 - "$dest" <<'PY'
import glob, lzma, sys
dest = sys.argv[1]
image = open(glob.glob(dest + "/root/boot/vmlinuz-*")[0], "rb").read()
start = image.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("fetch-guest.sh: the kernel image holds no xz stream")
elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(image[start:])
open(dest + "/vmlinux.part", "wb").write(elf)
PY
  mv "$dest/vmlinux.part" "$dest/vmlinux"
fi
echo "guest: $(basename "$(ls -d "$dest"/root/lib/modules/*/)") in $dest"
