#!/usr/bin/env bash
# Signs self-update archives with Ed25519 (OpenSSL), the signatures the agent checks
# with libsodium before it extracts anything.
#
#   sign-update.sh keygen KEYFILE            new secret key (PEM, mode 0600); prints the public key hex
#   sign-update.sh pubkey [KEYFILE]          prints the public key hex of a secret key
#   sign-update.sh sign ARCHIVE [KEYFILE]    writes ARCHIVE.sig (64 raw bytes) and checks it
#   sign-update.sh verify ARCHIVE PUBHEX     checks ARCHIVE.sig against a public key hex
#
# KEYFILE defaults to $VEXILO_UPDATE_SECRET_KEY. The secret key must live outside the
# repository; the public key hex goes into the CMake setting VEXILO_UPDATE_PUBKEY.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd -P)"
# DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw 32-byte key follows it.
SPKI_PREFIX="302a300506032b6570032100"

die() { echo "sign-update.sh: $*" >&2; exit 1; }

keyfile() {
  local key="${1:-${VEXILO_UPDATE_SECRET_KEY:-}}"
  [ -n "$key" ] || die "no secret key: give KEYFILE or set VEXILO_UPDATE_SECRET_KEY"
  echo "$key"
}

outside_repo() {
  local dir
  dir="$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)" || die "no folder for $1"
  case "$dir/" in
    "$REPO"/*) die "refusing a secret key inside the repository: $1" ;;
  esac
}

pubhex() {
  local der
  der="$(openssl pkey -in "$1" -pubout -outform DER | od -An -v -tx1 | tr -d ' \n')"
  if [ "${der:0:24}" != "$SPKI_PREFIX" ] || [ ${#der} -ne 88 ]; then die "$1 is not an Ed25519 key"; fi
  echo "${der:24}"
}

verify() {
  local archive="$1" hex="$2" der
  [[ "$hex" =~ ^[0-9a-fA-F]{64}$ ]] || die "public key must be 64 hex digits"
  [ "$(stat -c %s "$archive.sig")" = 64 ] || die "$archive.sig is not 64 bytes"
  der="$(mktemp)"
  # shellcheck disable=SC2064
  trap "rm -f '$der'" RETURN
  printf '%s%s' "$SPKI_PREFIX" "$hex" | sed 's/../\\x&/g' | xargs -0 printf '%b' > "$der"
  openssl pkeyutl -verify -pubin -keyform DER -inkey "$der" -rawin -in "$archive" -sigfile "$archive.sig" >/dev/null
}

cmd="${1:-}"
shift || true
case "$cmd" in
  keygen)
    [ $# -eq 1 ] || die "usage: keygen KEYFILE"
    [ ! -e "$1" ] || die "$1 exists; not overwriting a key"
    outside_repo "$1"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$1")
    pubhex "$1"
    ;;
  pubkey)
    pubhex "$(keyfile "${1:-}")"
    ;;
  sign)
    if [ $# -lt 1 ] || [ $# -gt 2 ]; then die "usage: sign ARCHIVE [KEYFILE]"; fi
    archive="$1"
    key="$(keyfile "${2:-}")"
    outside_repo "$key"
    [ -f "$archive" ] || die "no archive $archive"
    openssl pkeyutl -sign -inkey "$key" -rawin -in "$archive" -out "$archive.sig"
    verify "$archive" "$(pubhex "$key")" || die "the new signature does not verify"
    echo "signed $archive -> $archive.sig with public key $(pubhex "$key")"
    ;;
  verify)
    [ $# -eq 2 ] || die "usage: verify ARCHIVE PUBHEX"
    if verify "$1" "$2"; then echo "signature good"; else die "signature check failed for $1"; fi
    ;;
  *)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
