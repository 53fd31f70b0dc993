#!/usr/bin/env bash
# Makes the clips the picture tests of the engine run on, once per checkout and FFmpeg,
# with the ffmpeg command line: full-range 8-bit sources (full-range H.264 as
# Android phones write it, MJPEG, gray) and sources above 8 bits (HEVC Main
# 10 with HLG, HEVC Main 10 HDR10 with mastering-display and light-level
# data, 10-bit ProRes 4:2:2), interlaced sources, and display matrices that
# mirror (written by make_media, through the libav* API).
#
#   make_pixel_fixtures.sh OUTDIR MAKE_MEDIA
set -euo pipefail
# Made once for every build tree of the checkout, and copied into OUTDIR.
. "$(dirname "$0")/fixture_store.sh"
out=$1
make_media=$(realpath "$2")
rm -rf "$out"
mkdir -p "$out/scratch"
cd "$out"

ff() { ffmpeg -nostdin -v error -y "$@"; }
# Colour bars, ramps and black and white: the whole span of levels.
src="testsrc2=size=160x120:rate=25:duration=1"

# Full range: the H.264 stream says so in its VUI, MJPEG by its format.
ff -f lavfi -i "$src" -c:v libx264 -preset ultrafast -threads 1 -pix_fmt yuvj420p full_range.mp4
ff -f lavfi -i "$src" -c:v mjpeg -q:v 2 -pix_fmt yuvj420p mjpeg.avi
ff -f lavfi -i "$src" -c:v libx264 -preset ultrafast -threads 1 -pix_fmt gray -color_range pc \
   gray.mkv

# Above 8 bits. The container's colour tags and the stream's VUI agree.
encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
if grep -q " libx265 " <<<"$encoders"; then
  master="G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
  x265=(-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020
        -colorspace bt2020nc -tag:v hvc1)
  ff -f lavfi -i "$src" "${x265[@]}" -color_trc arib-std-b67 \
     -x265-params "log-level=error:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc" \
     hlg.mp4
  ff -f lavfi -i "$src" "${x265[@]}" -color_trc smpte2084 \
     -x265-params "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=$master:max-cll=1000,400" \
     hdr10.mp4
  ff -i hlg.mp4 -c copy hlg.mkv
  ff -i hdr10.mp4 -c copy hdr10.mkv
fi
ff -f lavfi -i "$src" -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le -color_primaries bt709 \
   -color_trc bt709 -colorspace bt709 prores.mov

# Interlaced: a moving picture woven two fields a frame (the fields 1/50 s
# apart), coded as fields are (interlaced DCT and motion search), a few
# frames each, at a camera's rate rather than a small one (the output's rate
# is bounded by the source's). PAL and HD top field first in H.264, NTSC
# bottom field first in MPEG-2, as DVDs carry it.
ildct=(-flags +ildct+ilme -threads 1)
ff -f lavfi -i "testsrc2=size=720x576:rate=50:duration=0.32" -vf tinterlace=interleave_top \
   -c:v libx264 -preset ultrafast -crf 10 -pix_fmt yuv420p -x264opts tff=1 "${ildct[@]}" i576.mp4
ff -f lavfi -i "testsrc2=size=720x576:rate=50:duration=0.32" -vf tinterlace=interleave_top \
   -c:v libx264 -preset ultrafast -crf 10 -pix_fmt yuv420p10le -x264opts tff=1 "${ildct[@]}" \
   i576_10bit.mkv
ff -f lavfi -i "testsrc2=size=1920x1080:rate=50:duration=0.16" -vf tinterlace=interleave_top \
   -c:v libx264 -preset ultrafast -crf 10 -pix_fmt yuv420p -x264opts tff=1 "${ildct[@]}" i1080.mkv
ff -f lavfi -i "testsrc2=size=720x480:rate=60000/1001:duration=0.27" \
   -vf tinterlace=interleave_bottom -c:v mpeg2video -q:v 1 "${ildct[@]}" i480.mpg
# Broadcast that changes its picture size midway: two interlaced MPEG-2
# transport streams, one after the other in one file.
ff -f lavfi -i "testsrc2=size=720x576:rate=50:duration=0.32" -vf tinterlace=interleave_top \
   -c:v mpeg2video -q:v 2 "${ildct[@]}" scratch/a.ts
ff -f lavfi -i "testsrc2=size=704x576:rate=50:duration=0.32" -vf tinterlace=interleave_top \
   -c:v mpeg2video -q:v 2 "${ildct[@]}" -output_ts_offset 0.32 scratch/b.ts
cat scratch/a.ts scratch/b.ts > i576_resized.ts

# Display matrices that mirror, on a copy of the same packets: turned by the
# angle (as av_display_rotation_get reads it) and then flipped left to right,
# as av_display_matrix_flip writes it; and the matrix across the diagonal.
ff -f lavfi -i "testsrc=size=320x240:rate=25:duration=0.4" -c:v libx264 -preset ultrafast \
   -pix_fmt yuv420p -threads 1 scratch/plain.mp4
for a in 0 90 180 270; do
  "$make_media" scratch/plain.mp4 "mirror$a.mp4" 0 "hflip:$a"
done
"$make_media" scratch/plain.mp4 transposed.mp4 0 transpose
# Above 8 bits, where the pictures are turned plane by plane as decoded.
ff -f lavfi -i "testsrc=size=320x240:rate=25:duration=0.4" -c:v libx264 -preset ultrafast \
   -pix_fmt yuv420p10le -threads 1 scratch/plain10.mp4
"$make_media" scratch/plain10.mp4 mirror90_10bit.mp4 0 hflip:90
