#!/bin/sh
# Review sheets for the cat's frames: a contact sheet of every frame on a checkerboard
# (so transparency and the baseline show), the same at display size, and animated
# previews of each clip at its frame duration on a light and on a dark background.
# Needs ImageMagick (apt-get install imagemagick).
#
#   tools/cat_review.sh <app resources dir> [out dir, default /tmp/cat-review]
set -eu
res=${1:?usage: cat_review.sh <app resources dir> [out dir]}
out=${2:-/tmp/cat-review}
sprites=$res/Characters/cat/sprites
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rows=""
for clip in idle_walk:13 scared_run:5 corner_loop:8; do
  name=${clip%%:*}
  delay=${clip##*:}
  frames=$(ls "$sprites/$name"/*.png)
  # Tiles of eight, each on a checkerboard with a red line one pixel under the frame's
  # bottom row: feet must sit right on it.
  i=0
  for f in $frames; do
    i=$((i + 1))
    size=$(identify -format '%wx%h' "$f")
    convert -size "$size" pattern:checkerboard -fill none "$f" -composite \
      -background '#d03030' -gravity south -splice 0x2 \
      -background white -gravity north -splice 0x16 -pointsize 12 -fill black \
      -annotate +0+1 "$(basename "$f" .png | sed 's/.*_//')" \
      "$tmp/$name-$(printf %02d $i).png"
  done
  montage "$tmp/$name"-*.png -tile 8x -geometry +3+3 -background white "$tmp/$name-sheet.png"
  convert "$tmp/$name-sheet.png" -background white -gravity northwest -splice 0x26 -pointsize 18 \
    -fill black -annotate +6+3 "$name  (${delay}0 ms per frame)" "$tmp/row-$name.png"
  rows="$rows $tmp/row-$name.png"
  for bg in light:'#f2f2f2' dark:'#262a33'; do
    convert -delay "$delay" -dispose background $frames -background "${bg#*:}" -alpha remove -alpha off \
      -loop 0 "$out/${name}_${bg%%:*}.gif"
  done
done
# shellcheck disable=SC2086  # the row list is split on purpose
convert $rows -background white -gravity northwest -append "$out/contact_sheet.png"
convert "$out/contact_sheet.png" -resize 50% "$out/contact_sheet_half.png"
echo "wrote $out/contact_sheet.png and the previews in $out"
