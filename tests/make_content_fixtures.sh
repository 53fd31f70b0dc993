#!/usr/bin/env bash
# Makes the clips the content turn is tested on, from real pictures of
# people in Debian packages (OpenCV's Megamind clip, matplotlib's
# photograph of Grace Hopper) and pictures with none (OpenCV's fruits, FFmpeg's
# test pattern): the clip at the four quarter turns, stored upright
# (no display matrix), and two with a matrix to be applied first.
#
#   make_content_fixtures.sh OUTDIR MAKE_MEDIA
# Prints "missing: ..." and exits 77 when a source picture is not installed.
set -euo pipefail
out=$1
make_media=$2
data=/usr/share/doc/opencv-doc/examples/data
hopper=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg
for f in "$hopper" "$data/Megamind.avi" "$data/fruits.jpg"; do
  [ -r "$f" ] || { echo "missing: $f (python-matplotlib-data, opencv-doc)"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -v error -y "$@"; }
x264=(-c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -threads 1 -an)
# The filter that shows the picture turned clockwise by each quarter turn.
turned() {
  case $1 in
    0) echo null ;; 90) echo transpose=clock ;; 180) echo hflip,vflip ;; 270) echo transpose=cclock ;;
  esac
}
# NAME_K.mp4 shows the picture turned K clockwise, so its content turn is
# the rest of the circle.
ff -loop 1 -i "$hopper" -t 1 -r 4 "${x264[@]}" hopper_0.mp4
for k in 0 90 180 270; do
  ff -ss 1 -i "$data/Megamind.avi" -t 2 -r 4 -vf "$(turned $k)" "${x264[@]}" megamind_$k.mp4
done
ff -loop 1 -i "$data/fruits.jpg" -t 1 -r 4 -vf "scale=256:-2,transpose=clock" "${x264[@]}" fruits.mp4
ff -f lavfi -i testsrc=size=256x192:rate=4:duration=1 "${x264[@]}" testsrc.mp4
# A phone's portrait matrix (shown a quarter turn clockwise): over pixels
# stored a quarter turn the other way the clip plays upright; over upright
# pixels it plays sideways and needs the three quarters.
ff -ss 1 -i "$data/Megamind.avi" -t 2 -r 4 -vf transpose=cclock "${x264[@]}" stored_cclock.mp4
"$make_media" stored_cclock.mp4 matrix_upright.mp4 0 portrait
"$make_media" megamind_0.mp4 matrix_sideways.mp4 0 portrait
rm stored_cclock.mp4
echo "content fixtures in $out"
