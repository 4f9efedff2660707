#!/usr/bin/env bash
# Draws the launcher's icon (a gold "Z" stroke on a deep-blue rounded tile) at every size the
# package carries. The pictures are made here with ImageMagick; run again after changing them.
set -euo pipefail
cd "$(dirname "$0")"

draw() {
    local size=$1 out=$2
    local s=$((size * 4)) # drawn at four times the size, then scaled down for smooth edges
    local r=$((s / 6)) m=$((s / 16))
    local a=$((s * 27 / 100)) b=$((s * 73 / 100)) t=$((s * 28 / 100)) u=$((s * 72 / 100))
    local w=$((s / 9))
    convert -size "${s}x${s}" xc:none \
        -fill '#0d2350' -draw "roundrectangle $m,$m $((s - m - 1)),$((s - m - 1)) $r,$r" \
        -fill none -stroke '#1f4f9e' -strokewidth $((s / 40)) \
        -draw "roundrectangle $((m * 2)),$((m * 2)) $((s - 2 * m - 1)),$((s - 2 * m - 1)) $r,$r" \
        -stroke '#f2b632' -strokewidth "$w" \
        -draw "stroke-linecap round stroke-linejoin round polyline $a,$t $b,$t $a,$u $b,$u" \
        -stroke '#ffe08a' -strokewidth $((w / 3)) \
        -draw "stroke-linecap round line $((a + w)),$((t - w / 4)) $((b - w)),$((t - w / 4))" \
        -resize "${size}x${size}" -strip "PNG32:$out"
}

draw 32 32x32.png
draw 48 48x48.png
draw 64 64x64.png
draw 128 128x128.png
draw 256 128x128@2x.png
