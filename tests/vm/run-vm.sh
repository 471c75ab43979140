#!/usr/bin/env bash
# Boots Debian's own kernel in qemu (TCG) with the virtual TV card (vivid) and
# the ALSA loopback card (snd-aloop) loaded, and runs a command from the
# host-built tree inside it.
#
#   run-vm.sh BUILD_DIR COMMAND [ARGS...]
#
# The guest sees the host's root read-only and BUILD_DIR read-write at the
# same paths, and runs COMMAND chrooted into that root with /tmp a fresh
# tmpfs. Its exit code comes back through the isa-debug-exit port (0xf4):
# qemu exits with 2*code+1, so this script turns that back into the code.
# Exit 77 (a skip for ctest) only when qemu cannot run at all.
#
# The kernel, its modules and the initramfs are cached under
# BUILD_DIR/vm-kernel; delete that folder to fetch the current kernel again.
# ZORV_VM_KEEP_OUTPUT=1 keeps the guest's kernel messages on the console.
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "run-vm: $*" >&2; exit 1; }

[ $# -ge 2 ] || die "usage: run-vm.sh BUILD_DIR COMMAND [ARGS...]"
build=$(cd "$1" && pwd); shift

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
"$qemu" -accel help 2>/dev/null | grep -qx tcg || skip "this qemu has no TCG accelerator"
busybox=/bin/busybox
[ -x "$busybox" ] && ! readelf -l "$busybox" 2>/dev/null | grep -q INTERP \
  || die "a static busybox is needed (Debian package busybox-static)"
for tool in cpio xz depmod dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing (packages: cpio xz-utils kmod dpkg apt)"
done

cache=$build/vm-kernel
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9   # parallel ctest runs share one cache

# --- kernel and modules -------------------------------------------------
if [ ! -s "$cache/vmlinux" ] || [ ! -s "$cache/kver" ]; then
  kernel_pkg() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-6/{print $2; exit}'; }
  pkg=$(kernel_pkg)
  if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true  # package lists not fetched yet
    pkg=$(kernel_pkg)
  fi
  [ -n "$pkg" ] || die "cannot find the kernel package behind linux-image-amd64 (apt-get update?)"
  case "$pkg" in *-cloud-*) die "$pkg is a cloud kernel without vivid";; esac
  rm -rf "$cache/dl" "$cache/root" "$cache/initrd"
  mkdir -p "$cache/dl" "$cache/root"
  echo "run-vm: fetching $pkg"
  (cd "$cache/dl" && apt-get download "$pkg" >/dev/null 2>&1) || die "apt-get download $pkg failed"
  deb=$(ls "$cache"/dl/*.deb | head -n 1)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$cache/root" \
    --wildcards './boot/vmlinuz-*' './lib/modules/*/modules.*' \
    './lib/modules/*/kernel/drivers/media' './lib/modules/*/kernel/drivers/virtio' \
    './lib/modules/*/kernel/net/9p' './lib/modules/*/kernel/fs/9p' \
    './lib/modules/*/kernel/fs/netfs' './lib/modules/*/kernel/fs/fscache' \
    './lib/modules/*/kernel/sound'
  kver=$(ls "$cache/root/lib/modules")
  depmod -b "$cache/root" "$kver"
  # The guest decompresses slowly under TCG: boot the plain kernel image.
  vmlinuz=$(ls "$cache"/root/boot/vmlinuz-*)
  off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
  [ -n "$off" ] || die "no xz payload in $vmlinuz"
  tail -c +$((off + 1)) "$vmlinuz" | xz -dc --single-stream > "$cache/vmlinux.tmp" 2>/dev/null || true
  [ -s "$cache/vmlinux.tmp" ] || die "could not unpack $vmlinuz"
  mv "$cache/vmlinux.tmp" "$cache/vmlinux"
  echo "$kver" > "$cache/kver"
  rm -rf "$cache/dl"
fi

# --- initramfs: busybox, the modules, and init (again when this script changes)
if [ ! -s "$cache/initrd.cpio" ] || [ "$0" -nt "$cache/initrd.cpio" ]; then
  kver=$(cat "$cache/kver")
  ir=$cache/initrd
  rm -rf "$ir"
  mkdir -p "$ir"/{bin,dev,proc,sys,host,lib/modules}
  cp "$busybox" "$ir/bin/busybox"
  ln -s busybox "$ir/bin/sh"
  mods=()
  for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
           netfs fscache 9pnet 9pnet_virtio 9p \
           rc-core cec mc videodev videobuf2-common videobuf2-v4l2 videobuf2-memops \
           videobuf2-vmalloc videobuf2-dma-contig v4l2-dv-timings v4l2-tpg vivid \
           soundcore snd snd-timer snd-pcm snd-aloop; do
    path=$(modprobe -d "$cache/root" -S "$kver" --show-depends "$m" 2>/dev/null \
           | awk '$1=="insmod"{print $2}' | tail -n 1)
    if [ -z "$path" ]; then
      # Built into the kernel: nothing to load.
      grep -q "/$m.ko" "$cache/root/lib/modules/$kver/modules.builtin" 2>/dev/null \
        || grep -q "/${m//-/_}.ko" "$cache/root/lib/modules/$kver/modules.builtin" 2>/dev/null \
        || die "module $m not found in kernel $kver"
      continue
    fi
    case "$path" in *.xz) xz -dc "$path" > "$ir/lib/modules/$m.ko";; *) cp "$path" "$ir/lib/modules/$m.ko";; esac
    mods+=("$m")
  done
  cat > "$ir/init" <<EOF
#!/bin/sh
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
report() {  # exit code to the host through port 0xf4
  printf "\\\\\$(printf %o \$1)" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  poweroff -f
}
for m in ${mods[*]}; do
  case \$m in
    vivid) insmod /lib/modules/vivid.ko n_devs=1 node_types=0xd num_inputs=3 input_types=0x29 || report 120 ;;
    *) insmod /lib/modules/\$m.ko 2>/dev/null || { echo "insmod \$m failed"; report 121; } ;;
  esac
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host || report 122
build=\$(cat /proc/cmdline | tr ' ' '\n' | sed -n 's/^zorv.build=//p')
run=\$(cat /proc/cmdline | tr ' ' '\n' | sed -n 's/^zorv.run=//p')
mount -t tmpfs tmp /host/tmp || report 125
mkdir -p "/host\$build" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 build "/host\$build" || report 123
mount --bind /dev /host/dev && mount --bind /proc /host/proc && mount --bind /sys /host/sys || report 124
mount -t tmpfs run /host/run 2>/dev/null
mkdir -p /host/tmp/home
# A run that unplugs vivid (its Disconnect button) and has more to do asks
# for the driver back by leaving /tmp/zorv-reload-vivid: the module is
# loaded again and the command runs once more (it keeps its own progress).
while :; do
  rm -f /host/tmp/zorv-reload-vivid
  chroot /host /usr/bin/env -i HOME=/tmp/home PATH=/usr/local/bin:/usr/bin:/bin \
    TERM=dumb ZORV_IN_VM=1 /bin/sh "\$run"
  rc=\$?
  [ -f /host/tmp/zorv-reload-vivid ] || break
  rmmod vivid && insmod /lib/modules/vivid.ko n_devs=1 node_types=0xd num_inputs=3 input_types=0x29 || report 126
  mdev -s 2>/dev/null
done
report \$rc
EOF
  chmod +x "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet) > "$cache/initrd.cpio.tmp"
  mv "$cache/initrd.cpio.tmp" "$cache/initrd.cpio"
fi
flock -u 9

# --- the command for the guest (one file per run: runs may overlap) -------
mkdir -p "$build/vm-run"
run=$(mktemp "$build/vm-run/guest-XXXXXX.sh")
trap 'rm -f "$run"' EXIT
{
  echo "cd '$PWD' 2>/dev/null || cd '$build'"
  printf '%q ' "$@"
  echo
} > "$run"

quiet="quiet loglevel=0"
[ -n "${ZORV_VM_KEEP_OUTPUT:-}" ] && quiet=""
set +e
"$qemu" -accel tcg,thread=multi -cpu max -smp 2 -m 1024 \
  -display none -serial stdio -monitor none -no-reboot -net none \
  -kernel "$cache/vmlinux" -initrd "$cache/initrd.cpio" \
  -append "console=ttyS0 $quiet panic=-1 zorv.build=$build zorv.run=$run" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x01 \
  -virtfs local,path=/,mount_tag=hostroot,readonly=on,multidevs=remap,security_model=none,id=hostroot \
  -virtfs local,path="$build",mount_tag=build,security_model=none,multidevs=remap,id=build \
  </dev/null
rc=$?
set -e
if [ $rc -eq 0 ]; then
  echo "run-vm: the guest died without reporting an exit code" >&2
  exit 1
fi
if [ $((rc % 2)) -ne 1 ]; then
  echo "run-vm: qemu failed with exit code $rc" >&2
  exit 1
fi
exit $(((rc - 1) / 2))
