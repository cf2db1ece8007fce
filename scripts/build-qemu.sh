#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds QEMU with the VX5310 as a PCI device (-device vx5310): Debian's own
# source package of the installed QEMU, the device files of qemu/ and the chip
# model of sim/vx5310 added to it, qemu-system-x86_64 and qemu-system-aarch64
# with the few features the firmware tests use. The result is cached outside
# the checkout, keyed by a hash of everything that goes into it, so a second
# run takes seconds. The last line printed is the folder holding both binaries.
# usage: scripts/build-qemu.sh [--print-key] [--help]
#   --print-key      print the cache key and exit (nothing is built)
#   JOBS=N           build jobs (default: nproc)
#   VX_QEMU_CACHE=D  cache folder (default: ${XDG_CACHE_HOME:-~/.cache}/ruzovorozu/qemu)
# The source comes through apt-get with a source list, package lists and
# package cache of its own (under the cache folder): the machine's apt
# configuration and package lists are not touched. The build dependencies it
# installs when missing (apt-get install, as root): dpkg-dev (apt-get source
# unpacks with it), libglib2.0-dev, libpixman-1-dev, libfdt-dev, zlib1g-dev
# (already there with libpng-dev), meson.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
print_key=
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --print-key) print_key=1 ;;
    *) echo "build-qemu.sh: unknown argument '$arg' (--help for usage)" >&2; exit 2 ;;
  esac
done

jobs=${JOBS:-$(nproc)}
cache=${VX_QEMU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ruzovorozu/qemu}
log() { echo "build-qemu: $*" >&2; }

# The QEMU the README installs, and its source package's version.
version=$(dpkg-query -W -f='${source:Version}' qemu-system-x86 2>/dev/null || true)
if [ -z "$version" ]; then
  log "qemu-system-x86 is not installed (see the README's prerequisites)"
  exit 1
fi

# Everything that goes into the binaries: the source version, this script, the
# device and its build lines, the chip model and the fault-word parser.
model_files=(sim/vx5310/*.cpp sim/vx5310/*.h sim/board/FaultWords.cpp sim/board/FaultWords.h
             sim/board/BoardPciIo.h uefi/Uefi.h uefi/Guids.h uefi/Guids.cpp uefi/Library/DebugLib.h
             uefi/Library/UefiLib.h uefi/Library/DriverEntryPoint.cpp uefi/Library/PrintLib.cpp
             uefi/Library/UefiLib.cpp uefi/Protocol/*.h)
inputs=(scripts/build-qemu.sh qemu/* "${model_files[@]}")
key=$({ echo "qemu $version"; sha256sum "${inputs[@]}"; } | sha256sum | cut -c1-16)
if [ -n "$print_key" ]; then
  echo "$key"
  exit 0
fi
out=$cache/build-$key
if [ -x "$out/bin/qemu-system-x86_64" ] && [ -x "$out/bin/qemu-system-aarch64" ]; then
  log "cached (key $key)"
  echo "$out/bin"
  exit 0
fi
mkdir -p "$cache"
# One build at a time per cache folder (parallel ctest runs wait here).
exec 9>"$cache/lock"
flock 9
if [ -x "$out/bin/qemu-system-x86_64" ] && [ -x "$out/bin/qemu-system-aarch64" ]; then
  log "cached (key $key, built meanwhile)"
  echo "$out/bin"
  exit 0
fi

start=$(date +%s)
export DEBIAN_FRONTEND=noninteractive
# Build dependencies, each only when missing.
need=()
for pkg in dpkg-dev libglib2.0-dev libpixman-1-dev libfdt-dev zlib1g-dev meson; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  apt-get install -y -qq "${need[@]}" >&2 || { apt-get update -qq >&2 && apt-get install -y -qq "${need[@]}" >&2; }
fi

# The source package, through apt of our own: deb-src stanzas made from the
# machine's Debian sources (the same mirrors and suites), package lists and
# cache under the cache folder.
src=$cache/src/$version
if [ ! -f "$src/.complete" ]; then
  apt=$cache/apt
  rm -rf "$src"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$src"
  : >"$apt/sources.list"
  python3 - "$apt/parts/debian-src.sources" <<'PY'
import glob, sys
stanzas = []
for name in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    for block in open(name).read().split('\n\n'):
        fields = {}
        for line in block.splitlines():
            if line.startswith('#') or ':' not in line or line.startswith(' '):
                continue
            k, v = line.split(':', 1)
            fields[k.strip()] = v.strip()
        if 'deb' in fields.get('Types', '').split() and 'debian-archive-keyring' in fields.get('Signed-By', ''):
            fields['Types'] = 'deb-src'
            fields.pop('Architectures', None)
            stanzas.append('\n'.join(f'{k}: {v}' for k, v in fields.items()))
for line in open('/etc/apt/sources.list').read().splitlines() if glob.glob('/etc/apt/sources.list') else []:
    words = line.split()
    if words and words[0] == 'deb' and any('debian' in w for w in words[1:3]):
        stanzas.append('#' + line)  # one-line entries are kept as a record only
if not any(not s.startswith('#') for s in stanzas):
    sys.exit('build-qemu: no Debian package source on this machine to take the QEMU source from')
open(sys.argv[1], 'w').write('\n\n'.join(stanzas) + '\n')
PY
  aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
           -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
           -o "Dir::Cache::archives=$apt/cache/archives" -o "APT::Sandbox::User=root")
  log "fetching the source of qemu $version"
  if ! { apt-get "${aptopts[@]}" update -qq && (cd "$src" && apt-get "${aptopts[@]}" source -qq "qemu=$version"); } \
      >"$cache/fetch.log" 2>&1; then
    tail -n 20 "$cache/fetch.log" >&2
    log "fetching the source failed; the whole log: $cache/fetch.log"
    exit 1
  fi
  touch "$src/.complete"
fi

# The build tree: the unpacked source with the build patch, configured once
# per source version, patch and option set; the device files are copied in on
# every run (only when changed), so a change of the device or the model
# rebuilds just those objects.
srcdir=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -n 1)
options=(--target-list=x86_64-softmmu,aarch64-softmmu --without-default-features
         --enable-vvfat --enable-qcow1 --enable-png --enable-vnc --enable-fdt=system --enable-tcg
         --disable-docs --disable-tools --disable-guest-agent --disable-werror --disable-debug-info
         --disable-install-blobs
         --firmwarepath=/usr/share/qemu:/usr/share/seabios:/usr/lib/ipxe/qemu)
tree_key=$({ echo "qemu $version"; echo "${options[*]}"; sha256sum qemu/qemu-build.patch; } | sha256sum | cut -c1-16)
tree=$cache/tree-$tree_key
if [ ! -f "$tree/.unpacked" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  log "configuring in $tree"
  cp -a "$srcdir" "$tree/qemu"
  patch -s -p1 -d "$tree/qemu" <qemu/qemu-build.patch
  mkdir -p "$tree/build"
  touch "$tree/.unpacked"
fi
# Every chip-model source must be in the device's build list.
for f in sim/vx5310/*.cpp; do
  grep -q "'src/$f'" qemu/meson.build || { log "qemu/meson.build does not list $f"; exit 1; }
done
sync_file() {  # sync_file FROM TO: copy only when the content differs (keeps ninja's view)
  mkdir -p "$(dirname "$2")"
  cmp -s "$1" "$2" || cp "$1" "$2"
}
dev=$tree/qemu/hw/display/vx5310
for f in qemu/*; do
  case $f in qemu/qemu-build.patch) continue ;; esac
  sync_file "$f" "$dev/$(basename "$f")"
done
for f in "${model_files[@]}"; do
  sync_file "$f" "$dev/src/$f"
done
if [ ! -f "$tree/.configured" ]; then
  (cd "$tree/build" && PATH=/usr/bin:$PATH ../qemu/configure --prefix="$tree/prefix" "${options[@]}" >configure.log 2>&1) || {
    tail -n 30 "$tree/build/configure.log" >&2
    exit 1
  }
  touch "$tree/.configured"
fi

log "building qemu-system-x86_64 and qemu-system-aarch64 with $jobs jobs"
if ! ninja -C "$tree/build" -j "$jobs" qemu-system-x86_64 qemu-system-aarch64 >"$tree/build.log" 2>&1; then
  grep -E -A5 "error|FAILED" "$tree/build.log" | cut -c1-300 | head -n 60 >&2
  log "build failed; the whole log: $tree/build.log"
  exit 1
fi
mkdir -p "$out.tmp/bin"
cp "$tree/build/qemu-system-x86_64" "$tree/build/qemu-system-aarch64" "$out.tmp/bin/"
rm -rf "$out"
mv "$out.tmp" "$out"
log "built in $(($(date +%s) - start)) s (key $key)"
echo "$out/bin"
