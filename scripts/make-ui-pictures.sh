#!/usr/bin/env bash
# Draws the launcher page's two pictures from nothing but ImageMagick and cwebp (Debian packages
# imagemagick and webp) and writes them into ui/:
#   ui/logo.webp  600 x 473, lossy with an alpha channel: a gold emblem and the product name;
#   ui/bg.webp   2560 x 1429, lossy and opaque: a dusk sky over layered mountain ridges.
# Every random part uses a fixed seed, so running it again gives the same pictures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/ui}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

serif_bold="DejaVu-Serif-Bold"
if ! convert -list font | grep -q "Font: $serif_bold\$"; then
  serif_bold="$(convert -list font | sed -n 's/^ *Font: //p' | grep -i 'serif.*bold' | head -n 1)"
fi

# ---- Logo ------------------------------------------------------------------------------------
# The shapes are drawn white on black as a mask; a gold gradient is then cut out with it.
convert -size 600x473 xc:black -fill white -stroke white \
  -strokewidth 10 -fill none -draw "polygon 300,18 400,128 300,238 200,128" \
  -strokewidth 0 -fill white -draw "polygon 300,48 372,128 300,208 228,128" \
  -fill black -draw "polygon 262,96 338,96 338,110 284,150 338,150 338,164 262,164 262,150 316,110 262,110" \
  -fill white \
  -draw "polygon 188,128 60,92 120,128 60,164" \
  -draw "polygon 412,128 540,92 480,128 540,164" \
  -draw "rectangle 70,126 190,130" -draw "rectangle 410,126 530,130" \
  -font "$serif_bold" -gravity north \
  -pointsize 132 -kerning 6 -annotate +0+236 "ZARVO" \
  -pointsize 50 -kerning 24 -annotate +0+388 "ONLINE" \
  -draw "rectangle 60,414 150,418" -draw "rectangle 450,414 540,418" \
  "$work/logo-mask.png"

convert -size 600x473 gradient:'#fff0c4'-'#9c7a35' "$work/logo-gold.png"

# Gold cut out by the mask, over a soft dark outline that keeps it readable on any background.
convert "$work/logo-gold.png" "$work/logo-mask.png" -alpha off -compose CopyOpacity -composite "$work/logo-face.png"
convert "$work/logo-mask.png" -morphology Dilate Disk:4 -blur 0x3 "$work/logo-halo-mask.png"
convert -size 600x473 xc:'#140c02' "$work/logo-halo-mask.png" -alpha off -compose CopyOpacity -composite \
  -channel A -evaluate multiply 0.85 +channel "$work/logo-halo.png"
convert "$work/logo-halo.png" "$work/logo-face.png" -compose Over -composite "$work/logo.png"
cwebp -quiet -q 86 -alpha_q 90 -m 6 "$work/logo.png" -o "$out/logo.webp"

# ---- Background --------------------------------------------------------------------------------
width=2560
height=1429

# Sky: deep teal above, a warm band at the horizon, with a sun glow and faint clouds.
convert -size ${width}x${height} gradient:'#0a2636'-'#e09a58' -sigmoidal-contrast 4,72% "$work/sky.png"
convert -size ${width}x${height} xc:black \
  -fill white -draw "circle 1620,760 1620,1180" -blur 0x160 "$work/glow-mask.png"
convert -size ${width}x${height} xc:'#ffd9a0' "$work/glow-mask.png" -alpha off -compose CopyOpacity -composite \
  -channel A -evaluate multiply 0.55 +channel "$work/glow.png"
convert -seed 7 -size 640x358 plasma:fractal -colorspace Gray -blur 0x6 -auto-level \
  -resize ${width}x${height}! -level 55%,100% "$work/cloud-mask.png"
convert -size ${width}x${height} xc:'#b9cdd8' "$work/cloud-mask.png" -alpha off -compose CopyOpacity -composite \
  -channel A -evaluate multiply 0.16 +channel "$work/clouds.png"
convert "$work/sky.png" "$work/glow.png" -compose Screen -composite \
  "$work/clouds.png" -compose Over -composite "$work/scene.png"

# Mountain ridges: a random walk of heights per layer, nearer layers darker, lower and sharper.
ridge() { # seed base_y amplitude step colour blur name
  local points
  points="$(awk -v seed="$1" -v base="$2" -v amp="$3" -v step="$4" -v w="$width" -v h="$height" 'BEGIN {
      srand(seed); y = base; printf "0,%d ", h;
      for (x = 0; x <= w + step; x += step) {
        y += (rand() - 0.5) * amp; if (y < base - amp * 4) y = base - amp * 4 + amp * rand(); if (y > base + amp * 2) y = base + amp * 2 - amp * rand();
        printf "%d,%d ", x, y;
      }
      printf "%d,%d", w, h;
    }')"
  convert -size ${width}x${height} xc:none -fill "$5" -draw "polygon $points" -blur 0x"$6" "$work/$7.png"
}
ridge 11 900 46 40 '#3a5266' 3 ridge-far
ridge 23 1000 90 32 '#1f3344' 2 ridge-mid
ridge 37 1150 110 26 '#0e1d28' 1 ridge-near
ridge 41 1300 60 20 '#071319' 0.6 ridge-front

# A light haze between the ridges gives depth; a vignette darkens the corners.
convert -size ${width}x${height} gradient:'#00000000'-'#e9b27a' -channel A -evaluate multiply 0.18 +channel \
  "$work/haze.png"
convert -size ${width}x${height} radial-gradient:'#00000000'-'#000000' -channel A -evaluate multiply 0.55 +channel \
  "$work/vignette.png"
convert "$work/scene.png" \
  "$work/ridge-far.png" -compose Over -composite \
  "$work/haze.png" -compose Over -composite \
  "$work/ridge-mid.png" -compose Over -composite \
  "$work/ridge-near.png" -compose Over -composite \
  "$work/ridge-front.png" -compose Over -composite \
  "$work/vignette.png" -compose Over -composite \
  -alpha off "$work/bg.png"
cwebp -quiet -q 72 -m 6 -sharp_yuv -noalpha "$work/bg.png" -o "$out/bg.webp"

ls -l "$out/logo.webp" "$out/bg.webp" >&2
