#!/usr/bin/env bash
# Builds the real-kernel bench's initramfs: busybox, the programs given and their shared
# libraries, udevd with Debian's rules and the package's own, the kernel's USB and serial modules
# in dependency order, the guest's init and its scenarios, and the bench files.
#
#   mkimage.sh GUEST_DIR OUT.cpio.gz SOURCE_DIR ENV_FILE RULES_FILE PROGRAM...
#
# GUEST_DIR is what scripts/fetch-guest.sh unpacked (the kernel package, udev). Libraries are
# copied to the path they resolve to, those of the unpacked packages first. ENV_FILE (the build's
# bridge IDs) becomes /etc/guest.env, which the scenarios' helpers read. RULES_FILE is the udev
# rules file the package installs (the build's packaging/60-quintara.rules).
set -euo pipefail
guest=$1 out=$2 source=$3 env=$4 rules=$5
shift 5
pkg=$guest/root
root=$out.root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,run,tmp,etc,lib64,var,usr/bin,usr/sbin,benches,scenarios}
ln -s ../run "$root/var/run"

cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# Libraries (none for a static program): resolved against the unpacked packages before the host's, and copied to the same
# path inside the guest (udevadm's RUNPATH names the systemd folder).
libpath="$pkg/usr/lib/x86_64-linux-gnu/systemd:$pkg/usr/lib/x86_64-linux-gnu:$pkg/lib/x86_64-linux-gnu"
copy_libs() {
  local lib target
  for program in "$@"; do
    { LD_LIBRARY_PATH=$libpath ldd "$program" || true; } | awk '/=>/ && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
      while read -r lib; do
        target=${lib#"$pkg"}
        [ -e "$root$target" ] && continue
        mkdir -p "$root$(dirname "$target")"
        cp -L "$lib" "$root$target"
      done
  done
}

for program in "$@"; do
  strip --strip-debug -o "$root/bin/$(basename "$program")" "$program"  # the guest needs no debug info
  copy_libs "$program"
done

# udevd: udevadm is systemd-udevd under that name.
cp "$pkg/bin/udevadm" "$root/bin/udevadm"
mkdir -p "$root/lib/systemd" "$root/lib/udev" "$root/etc/udev"
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
cp -r "$pkg/lib/udev/rules.d" "$root/lib/udev/"
for helper in "$pkg"/lib/udev/*_id; do cp "$helper" "$root/lib/udev/"; done
copy_libs "$pkg/bin/udevadm"
# The package's rules file where the package puts it, so that the scenarios test what is installed.
mkdir -p "$root/usr/lib/udev/rules.d"
cp "$rules" "$root/usr/lib/udev/rules.d/"
# ser2net, the remote ports' server, with the gensio plugins its connections load (telnet for
# RFC 2217, net for tcp, serialdev for the ttys, trace for a scenario's record of the telnet
# streams) and their libraries. A guest folder fetched before ser2net was added has none: the
# scenario that needs it skips.
if [ -x "$pkg/usr/sbin/ser2net" ]; then
  mkdir -p "$root/usr/sbin" "$root/var/lock"
  cp "$pkg/usr/sbin/ser2net" "$root/usr/sbin/ser2net"
  plugins=
  for folder in "$pkg"/usr/libexec/x86_64-linux-gnu/gensio/*/; do
    target=${folder#"$pkg"}
    mkdir -p "$root$target"
    for plugin in telnet net serialdev trace; do
      cp "$folder/libgensio_$plugin.so" "$root$target"
      plugins="$plugins $folder/libgensio_$plugin.so"
    done
  done
  copy_libs "$pkg/usr/sbin/ser2net" $plugins
  # A library left out would only show in the guest, as a ser2net that does not start.
  missing=$(LD_LIBRARY_PATH=$libpath ldd "$pkg/usr/sbin/ser2net" $plugins 2>&1 | grep 'not found' | sort -u || true)
  if [ -n "$missing" ]; then
    echo "mkimage.sh: ser2net's libraries are not all here (install ser2net: scripts/install-deps.sh):" >&2
    echo "$missing" >&2
    exit 1
  fi
fi

# root, and an operator who may use the serial ports (dialout, by Debian's rules) and the bridges
# (the build's bridge group, dialout too by default) and nothing else. udevd looks the rules' groups up here (nsswitch: files).
. "$env"
printf '%s\n' root:x:0:0:root:/root:/bin/sh 'operator:x:1000:1000:bench operator:/tmp:/bin/sh' > "$root/etc/passwd"
groups="root:x:0: tty:x:5: disk:x:6: lp:x:7: kmem:x:15: dialout:x:20: cdrom:x:24: floppy:x:25: tape:x:26:
  audio:x:29: video:x:44: plugdev:x:46: input:x:101: kvm:x:102: render:x:103: sgx:x:104:"
{
  for entry in $groups; do
    case $entry in dialout:* | "$BRIDGE_GROUP":*) entry=${entry}operator ;; esac
    echo "$entry"
  done
  case " $groups " in *[[:space:]]"$BRIDGE_GROUP":*) ;; *) echo "$BRIDGE_GROUP:x:1001:operator" ;; esac
  echo operator:x:1000:
} > "$root/etc/group"
printf '%s\n' 'passwd: files' 'group: files' > "$root/etc/nsswitch.conf"

# Modules: uncompressed in the package and without modules.dep, so each one's depends= orders them.
moddir=$(ls -d "$pkg"/lib/modules/*/)
mkdir -p "$root/lib/modules"
python3 - "$moddir" "$root" <<'PY'
import os, re, shutil, sys
moddir, root = sys.argv[1], sys.argv[2]
found = {}
for folder, _, files in os.walk(moddir):
    for name in files:
        if name.endswith(".ko"):
            found[name[:-3].replace("-", "_")] = os.path.join(folder, name)
def depends(module):
    data = open(found[module], "rb").read()
    match = re.search(rb"\x00depends=([^\x00]*)\x00", data)
    return [d.decode().replace("-", "_") for d in match.group(1).split(b",") if d] if match else []
wanted = ("usb_common usbcore udc_core dummy_hcd configfs libcomposite u_serial usb_f_acm usb_f_fs "
          "cdc_acm usbserial ftdi_sio ch341 cp210x xhci_hcd xhci_pci").split()
order, seen = [], set()
def visit(module):
    if module in seen:
        return
    seen.add(module)
    for dependency in depends(module):
        visit(dependency)
    order.append(module)
for module in wanted:
    visit(module)
with open(os.path.join(root, "etc/modules.order"), "w") as listing:
    for module in order:
        shutil.copy(found[module], os.path.join(root, "lib/modules", module + ".ko"))
        listing.write(module + "\n")
PY

cp "$env" "$root/etc/guest.env"
cp "$source/tests/kernel/guest/init" "$root/init"
cp "$source/tests/kernel/guest/lib.sh" "$root/lib.sh"
cp "$source"/tests/kernel/scenarios/*.sh "$root/scenarios/"
cp "$source"/benches/*.json "$root/benches/"
chmod +x "$root/init"
(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1 > "$out.part")
mv "$out.part" "$out"
echo "guest image: $(du -sh "$root" | cut -f1) unpacked, $(( $(stat -c %s "$out") / 1024 )) KiB ($out)"
rm -rf "$root"
