#!/usr/bin/env bash
# Builds the Debian package of the default preset, lints it, checks its file list, and installs it
# with dpkg -i in a clean root of this machine's Debian release, made by mmdebstrap from this
# machine's apt sources with the package's Depends already in it: there quintara-cli must start,
# pass the default virtual bench and find its manual page. The clean root needs root; lintian and
# mmdebstrap come from scripts/install-deps.sh. Run after `cmake --preset default`.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
work=$build/package-check
root=$work/root
current_step="start"

step() {
  current_step=$1
  echo "--- package-check: $1"
}
fail() {
  echo "package-check: FAILED at '$current_step': $*" >&2
  exit 1
}

# mmdebstrap unmounts what it mounts, and in_root's mounts live in a namespace of their own; only a
# killed mmdebstrap can leave one, and it must go before the root is removed.
remove_root() {
  [ -d "$root" ] || return 0
  local top mnt
  top=$(realpath "$root")
  awk -v top="$top" '$2 == top || index($2, top "/") == 1 { print $2 }' /proc/self/mounts |
    sort -r | while read -r mnt; do umount -l "$mnt"; done
  rm -rf --one-file-system "$root"
}
on_exit() {
  local rc=$?
  remove_root || rc=1
  if [ "$rc" -ne 0 ]; then
    echo "package-check: FAILED (exit $rc) at '$current_step'" >&2
  fi
  exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A command in the clean root: its own mount and pid namespaces, so its /proc goes with it.
in_root() {
  unshare --mount --pid --fork --mount-proc="$root/proc" \
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt (run cmake --preset default)"
arch=$(dpkg --print-architecture)
deb=$build/quintara_${version}_${arch}.deb

step "build the package"
rm -f "$deb"
cmake --build --preset default --target package
[ -f "$deb" ] || fail "cpack made no $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

step "lintian"
lintian --info --display-info --tag-display-limit 0 --fail-on error,warning "$deb" ||
  fail "lintian found errors or warnings in $deb"

# The exact file list with modes and owners: a test program or a header installed by mistake, or
# a file not owned by root, shows here.
step "file list"
dpkg-deb --contents "$deb" | awk '{ sub(/ ->.*/, ""); print $1, $2, $6 }' > "$build/package-files.txt"
diff -u packaging/package-files.txt "$build/package-files.txt" ||
  fail "the package's files differ from packaging/package-files.txt (- expected, + in the package)"

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: the clean-root install needs root: NOT RUN" >&2
  exit 0
fi

step "clean root"
# The package's dependencies, each by its first alternative; apt in mmdebstrap picks versions
# that satisfy them, and dpkg -i below checks that they do.
depends=$(dpkg-deb --field "$deb" Depends)
[ -n "$depends" ] || fail "$deb has no Depends"
include=man-db
IFS=',' read -ra relations <<< "$depends"
for relation in "${relations[@]}"; do
  name=${relation%%|*}
  name=${name%%(*}
  name=${name//[[:space:]]/}
  include+=",$name"
done
# This machine's apt sources, as they are: no mirror is named here.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -s "$file" ]; then sources+=("$file"); fi
done
[ ${#sources[@]} -gt 0 ] || fail "no apt sources on this machine"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
remove_root
mkdir -p "$work"
mmdebstrap --variant=essential --include="$include" --dpkgopt=force-unsafe-io \
  "$codename" "$root" "${sources[@]}" || fail "mmdebstrap could not make the root"

step "no dpkg path-exclude hides the manual pages"
if grep -rs '^path-exclude.*/usr/share/man' "$root/etc/dpkg/dpkg.cfg" "$root/etc/dpkg/dpkg.cfg.d/"; then
  fail "the root's dpkg configuration drops manual pages"
fi

step "dpkg -i"
cp "$deb" "$root/tmp/"
in_root dpkg -i "/tmp/$(basename "$deb")" || fail "dpkg -i failed"
in_root dpkg --verify quintara || fail "the installed files differ from the package's md5sums"
[ -f "$root/usr/lib/udev/rules.d/60-quintara.rules" ] || fail "no /usr/lib/udev/rules.d/60-quintara.rules"
# quintara opens its window through this plugin, which Qt loads at run time: shlibdeps cannot see it.
in_root sh -c 'test -f /usr/lib/*/qt6/plugins/platforms/libqxcb.so' || fail "no Qt xcb platform plugin in the root"

step "quintara-cli --version"
out=$(in_root quintara-cli --version) || fail "exit $?"
echo "$out"
[ "$out" = "quintara-cli $version" ] || fail "printed '$out', not 'quintara-cli $version'"

step "quintara --version"
out=$(in_root quintara --version) || fail "exit $?"
echo "$out"
[ "$out" = "quintara $version" ] || fail "printed '$out', not 'quintara $version'"

step "quintara-cli --virtual-bench"
rc=0
out=$(in_root quintara-cli --virtual-bench 2>&1) || rc=$?
[ "$rc" -eq 0 ] || { echo "$out"; fail "exit $rc"; }
echo "$out" | tail -n 3
grep -q "All Test has completed Successfully" <<< "$out" || fail "no success text"

step "man -w"
for page in quintara-cli quintara; do
  out=$(in_root man -w "$page") || fail "man -w $page: exit $?"
  echo "$out"
  [ "$out" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page found '$out'"
  [ -s "$root$out" ] || fail "$out is not in the root"
done

step "done"
echo "package-check: $(basename "$deb") passed in ${SECONDS} s"
