#!/usr/bin/env bash
# Makes the test media once per checkout and FFmpeg, with the ffmpeg command line and
# make_media (libav* API), and records ffprobe's view of each good file in
# NAME.ffprobe.json so the tests can check the probe against an independent
# reading of the same file.
#
#   make_fixtures.sh OUTDIR MAKE_MEDIA
set -euo pipefail
# Made once for every build tree of the checkout, and copied into OUTDIR.
. "$(dirname "$0")/fixture_store.sh"
out=$1
make_media=$2
rm -rf "$out"
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -v error -y "$@"; }
src_v() { echo "testsrc=size=$1:rate=$2:duration=$3"; }
x264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1)

# Video and audio.
ff -f lavfi -i "$(src_v 320x240 25 1)" -f lavfi -i sine=frequency=440:duration=1 \
   "${x264[@]}" -c:a aac -b:a 64k -shortest h264_aac.mp4
ff -f lavfi -i "$(src_v 160x120 25 1)" "${x264[@]}" -movflags +faststart video.mp4
ff -f lavfi -i "$(src_v 160x120 60 1)" "${x264[@]}" fps60.mp4
ff -f lavfi -i "$(src_v 160x120 1/3 9)" "${x264[@]}" fps_third.mp4
ff -f lavfi -i "$(src_v 160x120 30000/1001 1)" "${x264[@]}" fps_ntsc.mp4
ff -f lavfi -i "$(src_v 160x120 25 1)" "${x264[@]}" -f h264 raw.h264
# Ten seconds in Matroska: libavformat has all it needs long before the end.
ff -f lavfi -i "$(src_v 64x48 25 10)" "${x264[@]}" ten_seconds.mkv

# Display matrices. make_media's angle is what av_display_rotation_get reads.
"$make_media" video.mp4 rot_portrait.mp4 0 portrait
"$make_media" video.mp4 rot_p90.mp4 0 90
"$make_media" video.mp4 rot_180.mp4 0 180
"$make_media" video.mp4 rot_m45_5.mp4 0 -45.5
"$make_media" video.mp4 rot_p45_5.mp4 0 45.5
"$make_media" video.mp4 rot_degenerate.mp4 0 degenerate
# A matrix the command line writes while copying: up to FFmpeg 5.1 the
# muxer turns the rotate tag into one; from 6.0 the tag is kept as it is and
# only -display_rotation on the input writes a matrix (the same number giving
# the same matrix).
help=$(ffmpeg -hide_banner -h long 2>/dev/null || true)
if [[ $help == *-display_rotation* ]]; then
  ff -display_rotation:v:0 90 -i video.mp4 -c copy rot_tag90.mov
else
  ff -i video.mp4 -c copy -metadata:s:v:0 rotate=90 rot_tag90.mov
fi
# Two video streams, the matrix only on the second.
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(src_v 64x48 25 1)" \
   -map 0:v -map 1:v "${x264[@]}" two_video_plain.mp4
"$make_media" two_video_plain.mp4 two_video.mp4 1 -90

# Audio only.
ff -f lavfi -i sine=frequency=440:duration=1 -c:a aac -b:a 64k audio.m4a
ff -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame -b:a 64k audio.mp3

# A subtitle stream next to video.
printf '1\n00:00:00,000 --> 00:00:00,800\nhello\n' > subs.srt
ff -f lavfi -i "$(src_v 160x120 25 1)" -i subs.srt -map 0 -map 1 \
   "${x264[@]}" -c:s srt subs.mkv

# No streams at all: an ffmetadata text opens with zero streams.
ff -i video.mp4 -f ffmetadata nostreams.ffmeta

# More streams than the 64 KiB text holds.
maps=()
for _ in $(seq 700); do maps+=(-map 0:a); done
ff -f lavfi -i anullsrc=r=8000:cl=mono -t 0.05 "${maps[@]}" -c:a pcm_s16le many.mkv

# More streams than libavformat accepts (1,000).
ff -f lavfi -i anullsrc=r=8000:cl=mono -t 0.05 -c:a pcm_s16le one_audio.mkv
"$make_media" one_audio.mkv toomany.mkv copies 1001
rm one_audio.mkv

# Broken inputs.
: > empty.bin
printf 'This is a plain text file.\nIt is no media at all.\n' > text.txt
mkdir -p a_directory
ff -f lavfi -i "$(src_v 160x120 25 1)" "${x264[@]}" moov_at_end.mp4
head -c "$(( $(stat -c %s moov_at_end.mp4) / 2 ))" moov_at_end.mp4 > truncated.mp4
rm moov_at_end.mp4
# A faststart mp4 cut inside its media data: the header is whole.
head -c "$(( $(stat -c %s video.mp4) * 2 / 3 ))" video.mp4 > cut_in_media.mp4
# Noise, made reproducibly.
ff -f lavfi -i anoisesrc=seed=7:d=1:r=44100 -f s16le random.bin
# Beyond 32-bit sizes: a valid header region followed by a 5 GiB hole.
mkdir -p sparse
cp video.mp4 sparse/big.mp4
truncate -s 5G sparse/big.mp4
# A name with a quote, a backslash and a byte that is not UTF-8.
cp video.mp4 "$(printf 'odd"name\\x\377.mp4')"

for f in h264_aac.mp4 video.mp4 fps60.mp4 fps_third.mp4 fps_ntsc.mp4 raw.h264 \
         rot_portrait.mp4 rot_p90.mp4 rot_180.mp4 rot_m45_5.mp4 rot_p45_5.mp4 \
         rot_degenerate.mp4 rot_tag90.mov two_video.mp4 audio.m4a audio.mp3 \
         subs.mkv nostreams.ffmeta many.mkv cut_in_media.mp4; do
  # ffprobe 4.3 knows no stream_side_data section; every version knows the
  # list above it.
  ffprobe -v error -show_entries format=duration:stream=index,bit_rate:stream_side_data_list \
          -of json "$f" > "$f.ffprobe.json"
done
# Whether the running libavformat opens a file with more streams than its
# limit, and what it says when it does not.
ffprobe -v error -show_error \
        -show_entries format=duration,nb_streams:stream=index,bit_rate:stream_side_data_list -of json toomany.mkv \
        > toomany.mkv.ffprobe.json 2>/dev/null || true
