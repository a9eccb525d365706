#!/usr/bin/env bash
# Makes the seeds of the jpeg_restore fuzz target: small JPEG files of the kinds
# that libjxl transcodes (the target turns them into stored streams), made with
# libjpeg-turbo's tools from the smallest photo of lomiri-wallpapers-20.04, and
# crash.jxl, a stored stream that crashes libjxl's decoder (the JPEG XL container
# of the colour JPEG with the JPEG reconstruction box of the greyscale one), made
# by CRASH_SEED (the build's jpeg_crash_seed). Called by scripts/fuzz.sh; on its
# own:
#
#   fuzz/make_jpeg_seeds.sh CRASH_SEED OUT
#
# leaves OUT/*.jpg and OUT/crash.jxl and nothing else (OUT is replaced).
set -euo pipefail

crash_seed=$1
out=$2
photo=$(ls -S /usr/share/backgrounds/*.jpg | tail -n 1)
rm -rf "$out"
mkdir -p "$out"
image=$(mktemp)
trap 'rm -f "$image"' EXIT
djpeg -scale 1/16 "$photo" >"$image"
cjpeg -quality 50 -sample 2x2 "$image" >"$out/q50-420.jpg"
cjpeg -quality 85 "$image" >"$out/q85-colour.jpg"
cjpeg -quality 90 -sample 1x1 "$image" >"$out/q90-444.jpg"
cjpeg -quality 85 -grayscale "$image" >"$out/gray.jpg"
cjpeg -quality 85 -progressive "$image" >"$out/progressive.jpg"
cjpeg -quality 85 -restart 1 -optimize "$image" >"$out/restart-optimized.jpg"
"$crash_seed" "$out/q85-colour.jpg" "$out/gray.jpg" "$out/crash.jxl"
