#!/usr/bin/env bash
# Regenerates the raster pictures of the administration pages from scripts/images/logo.svg:
#   static/img/favicon.ico  seven images (256, 128, 96, 64, 48, 32, 16 px), 32 bits per pixel;
#                           the 256 px one stored as PNG, the smaller ones as 32-bit DIBs so
#                           that every icon reader can show them
#   static/img/logo.png     48x48 PNG with alpha, the logo of the menu bar
# The outputs are committed; the build only embeds them. Needs rsvg-convert (librsvg2-bin)
# and icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in rsvg-convert icotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "make-images: $tool is missing (apt-get install librsvg2-bin icoutils)" >&2
    exit 1
  fi
done

src=scripts/images/logo.svg
out=static/img
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 256 128 96 64 48 32 16; do
  rsvg-convert --width="$size" --height="$size" --format=png "$src" --output="$work/$size.png"
done

icotool --create --bit-depth=32 --output="$work/favicon.ico" \
  --raw="$work/256.png" \
  "$work/128.png" "$work/96.png" "$work/64.png" "$work/48.png" "$work/32.png" "$work/16.png"

mkdir -p "$out"
cp "$work/favicon.ico" "$out/favicon.ico"
cp "$work/48.png" "$out/logo.png"

icotool --list "$out/favicon.ico"
echo "make-images: wrote $out/favicon.ico ($(stat -c %s "$out/favicon.ico") bytes) and $out/logo.png ($(stat -c %s "$out/logo.png") bytes)"
