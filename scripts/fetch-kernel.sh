#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# usage: scripts/fetch-kernel.sh [x64|aa64]
# Fetches the kernel of Debian's linux-image package for the architecture
# (x64: linux-image-amd64's kernel, the default; aa64: linux-image-arm64's)
# with apt-get download, keeps its EFI-stub image (vmlinuz) and build
# configuration in a cache outside the checkout, keyed by package and
# version, and prints the path of the vmlinuz as its last line. A second run
# costs an apt-cache look-up. x64 uses the machine's package lists; without
# them it runs apt-get update first (as root). aa64 keeps package lists of
# its own in the cache (apt-get update with its own lists folder, state and
# architecture, so the machine's lists and configuration stay as they are),
# renewed once a week. A new kernel replaces the older one of its
# architecture in the cache. With no way to reach the packages it falls back
# to the kernel of the architecture already in the cache.
#   VX_CACHE_DIR=dir   cache root (default: $XDG_CACHE_HOME/ruzovorozu or ~/.cache/ruzovorozu)
set -euo pipefail
arch=x64
case "${1:-}" in
  -h | --help) sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  "" | x64) ;;
  aa64) arch=aa64 ;;
  *) echo "$(basename "$0"): unknown argument '$1' (--help for usage)" >&2; exit 2 ;;
esac
cache_root=${VX_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-$(cd ~ && pwd)}/.cache}/ruzovorozu}
cache="$cache_root/linux/$arch"
mkdir -p "$cache"

# As root apt-get would download as its _apt user, who cannot write to a
# cache in root's home: download as root.
apt_opts=()
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
case "$arch" in
  x64) meta=linux-image-amd64 ;;
  aa64)
    meta=linux-image-arm64
    state="$cache/apt"
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    apt_opts+=(-o APT::Architecture=arm64 -o APT::Architectures=arm64 -o Dir::State="$state"
      -o Dir::Cache="$state/cache" -o Dir::State::status=/dev/null)
    ;;
esac

# The kernel package the meta-package depends on, and its candidate version.
resolve() {
  package=$(apt-cache "${apt_opts[@]}" depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
  [ -n "$package" ] || return 1
  version=$(apt-cache "${apt_opts[@]}" policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$version" ] && [ "$version" != "(none)" ]
}

newest_cached() {
  ls -1d "$cache"/*/vmlinuz 2>/dev/null | sort -V | tail -n1
}

# One fetch of an architecture at a time.
exec 9>"$cache/.lock"
flock 9

update() {
  apt-get "${apt_opts[@]}" update -qq >&2 && { [ "$arch" = x64 ] || touch "$state/updated"; }
}

# The architecture's own package lists are renewed once a week.
if [ "$arch" != x64 ] && [ -f "$state/updated" ] && [ -n "$(find "$state/updated" -mtime +7)" ]; then
  update || true
fi
if ! resolve; then
  if [ "$(id -u)" -eq 0 ] || [ "$arch" != x64 ]; then
    update || true
  fi
  if ! resolve; then
    cached=$(newest_cached)
    if [ -n "$cached" ]; then
      echo "fetch-kernel: $meta not in the package lists; using the cached $cached" >&2
      echo "$cached"
      exit 0
    fi
    echo "fetch-kernel: $meta is not in the package lists (run apt-get update as root)" >&2
    exit 1
  fi
fi

entry="$cache/${package}_${version}"
if [ ! -f "$entry/vmlinuz" ]; then
  work=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "fetch-kernel: downloading $package $version" >&2
  (cd "$work" && apt-get download -qq "${apt_opts[@]}" "$package=$version" >&2)
  deb=$(ls "$work"/*.deb)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards './boot/vmlinuz-*' './boot/config-*'
  mkdir -p "$work/entry"
  mv "$work"/boot/vmlinuz-* "$work/entry/vmlinuz"
  mv "$work"/boot/config-* "$work/entry/config"
  rm -rf "$entry"
  mv "$work/entry" "$entry"
  # Older kernels of the architecture go.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'linux-image-*' ! -name "$(basename "$entry")" -exec rm -rf {} +
fi
echo "$entry/vmlinuz"
