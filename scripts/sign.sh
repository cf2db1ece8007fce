#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Signs EFI images for Secure Boot (Authenticode, sbsigntool) with the key and
# certificate you give, and checks each signature against the certificate.
#
# usage: scripts/sign.sh --key KEY.pem --cert CERT.pem [--passin ARG] [--out DIR | --output FILE] [IMAGE...]
#
# Without IMAGE it signs the release images of both architectures,
# build/firmware/efi/RuZovorOzu.efi and build/firmware-aa64/efi/RuZovorOzu.efi
# (or those of VX_FIRMWARE_BUILD_DIR and VX_FIRMWARE_AA64_BUILD_DIR), into
# DIR/x64/ and DIR/aa64/ (DIR defaults to build/signed). With IMAGEs each
# goes to DIR/ under its own name (DIR defaults to the current folder), or with
# --output FILE the single IMAGE goes to FILE.
# --passin unlocks a passphrase-protected key, in OpenSSL's -passin form
# (pass:WORD, env:VAR, file:PATH); the unlocked key only lives in a private
# temporary file that is removed on exit.
# For option ROMs, vxoptionrom signs each image itself: --key/--cert/--passin.
set -euo pipefail

usage() {
  sed -n '3,17p' "$0" | sed 's/^# \{0,1\}//'
}

key= cert= passin= out= output=
images=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=${2:?}; shift 2 ;;
    --cert) cert=${2:?}; shift 2 ;;
    --passin) passin=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --output) output=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "sign.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) images+=("$1"); shift ;;
  esac
done
[ -n "$key" ] && [ -n "$cert" ] || { echo "sign.sh: --key and --cert are required" >&2; usage >&2; exit 2; }
for tool in sbsign sbverify; do
  command -v "$tool" >/dev/null || { echo "sign.sh: $tool missing: apt-get install -y sbsigntool" >&2; exit 1; }
done
[ -z "$output" ] || [ ${#images[@]} -eq 1 ] || { echo "sign.sh: --output takes exactly one IMAGE" >&2; exit 2; }
for file in "$key" "$cert"; do
  what=$([ "$file" = "$key" ] && echo key || echo certificate)
  if [ ! -e "$file" ]; then
    echo "sign.sh: the $what $file does not exist" >&2; exit 2
  elif [ ! -f "$file" ] || [ ! -r "$file" ]; then
    echo "sign.sh: the $what $file cannot be read (not a readable file)" >&2; exit 2
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$passin" ]; then
  (umask 077 && openssl pkey -in "$key" -passin "$passin" -out "$tmp/key.pem") || {
    echo "sign.sh: the key $key could not be unlocked with --passin (a wrong passphrase, or no PEM private key; OpenSSL's words are above)" >&2
    exit 1
  }
  key=$tmp/key.pem
fi

sign() {  # IMAGE OUTPUT
  mkdir -p "$(dirname "$2")"
  [ -f "$1" ] || { echo "sign.sh: the image $1 does not exist" >&2; exit 1; }
  sbsign --key "$key" --cert "$cert" --output "$2.partial" "$1" >/dev/null || {
    echo "sign.sh: signing $1 failed: sbsign could not sign it with the key $key and the certificate $cert (its words are above)" >&2
    rm -f "$2.partial"
    exit 1
  }
  sbverify --cert "$cert" "$2.partial" >/dev/null || {
    echo "sign.sh: the signature on $2 does not verify against $cert (the key and the certificate are not a pair?)" >&2
    rm -f "$2.partial"
    exit 1
  }
  mv "$2.partial" "$2"
  echo "signed $2"
}

here=$(cd "$(dirname "$0")/.." && pwd)
if [ ${#images[@]} -eq 0 ]; then
  out=${out:-$here/build/signed}
  sign "${VX_FIRMWARE_BUILD_DIR:-$here/build/firmware}/efi/RuZovorOzu.efi" "$out/x64/RuZovorOzu.efi"
  sign "${VX_FIRMWARE_AA64_BUILD_DIR:-$here/build/firmware-aa64}/efi/RuZovorOzu.efi" "$out/aa64/RuZovorOzu.efi"
elif [ -n "$output" ]; then
  sign "${images[0]}" "$output"
else
  for image in "${images[@]}"; do
    sign "$image" "${out:-.}/$(basename "$image")"
  done
fi
