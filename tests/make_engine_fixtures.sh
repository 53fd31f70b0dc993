#!/usr/bin/env bash
# Makes the clips the rotation jobs are tested on, once per checkout and FFmpeg, with
# the ffmpeg command line and make_media (libav* API). Small pictures and
# short clips keep the jobs fast; only long.mp4 lasts long enough to be
# cancelled while it runs.
#
#   make_engine_fixtures.sh OUTDIR MAKE_MEDIA
set -euo pipefail
# Made once for every build tree of the checkout, and copied into OUTDIR.
. "$(dirname "$0")/fixture_store.sh"
out=$1
make_media=$2
here=$(cd "$(dirname "$0")" && pwd)
out_abs=$(mkdir -p "$out" && cd "$out" && pwd)
# A small disk a test mounted stays behind if that test crashed.
if [ -d "$out" ]; then
  awk -v d="$(cd "$out" && pwd)/" 'index($2, d) == 1 {print $2}' /proc/mounts | xargs -r umount
fi
rm -rf "$out"
mkdir -p "$out/scratch"
cd "$out"

ff() { ffmpeg -nostdin -v error -y "$@"; }
src_v() { echo "testsrc=size=$1:rate=$2:duration=$3"; }
sine() { echo "sine=frequency=440:sample_rate=48000:duration=$1"; }
x264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1)
# The option that keeps every frame with its own timestamp moved in 5.1.
if ffmpeg -hide_banner -h long 2>/dev/null | grep -- '-fps_mode' >/dev/null; then
  passthrough=(-fps_mode passthrough)
else
  passthrough=(-vsync passthrough)
fi

# Landscape with AAC audio and container metadata a job must carry over.
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" \
   -c:a aac -b:a 64k -shortest -metadata creation_time=2024-05-01T10:00:00Z \
   -metadata location=+48.8584+002.2945/ -metadata title=spindrel land.mp4

# Display matrices, on a copy of the same packets. make_media's angle is what
# av_display_rotation_get reads: counter-clockwise, so the probe reports
# portrait as 90 and 90 as 270.
"$make_media" land.mp4 rot90.mp4 0 portrait
"$make_media" land.mp4 rot180.mp4 0 180
"$make_media" land.mp4 rot270.mp4 0 90
"$make_media" land.mp4 hflip.mp4 0 hflip

# Pictures the decoder gives in other formats than 8-bit 4:2:0.
ff -f lavfi -i "$(src_v 160x120 25 1)" -c:v libx264 -preset ultrafast -threads 1 \
   -pix_fmt yuv444p yuv444.mp4
ff -f lavfi -i "$(src_v 160x120 25 1)" -c:v libx264 -preset ultrafast -threads 1 \
   -pix_fmt yuv420p10le ten_bit.mkv
# Long enough that its encoder emits packets while a part is held back.
ff -f lavfi -i "$(src_v 160x120 25 4)" -c:v libx264 -preset ultrafast -threads 1 \
   -pix_fmt yuv420p10le ten_bit_4s.mkv
# Fewer frames than libx265 looks ahead: every packet of its job comes out
# of the encoder's flush.
ff -f lavfi -i "$(src_v 640x360 25 0.48)" -c:v libx264 -preset ultrafast -threads 1 \
   -pix_fmt yuv420p10le ten_bit_flush.mkv

# An odd size (MPEG-4 Part 2 takes one) and a variable frame rate.
ff -f lavfi -i "$(src_v 161x121 25 1)" -c:v mpeg4 -q:v 2 odd.mp4
# Odd 4:2:0 sizes down to a single pixel, lossless (FFV1 takes any size).
for size in 17x31 1x1 1x30; do
  ff -f lavfi -i "$(src_v "$size" 25 0.4)" -c:v ffv1 -slices 1 -threads 1 -pix_fmt yuv420p \
     "odd_$size.mkv"
done
ff -f lavfi -i "$(src_v 160x120 25 2)" \
   -vf "select='lt(mod(n\,7)\,3)+eq(n\,20)',setpts='PTS+if(gt(N\,8)\,7\,0)'" \
   "${passthrough[@]}" "${x264[@]}" vfr.mkv

# Opus audio next to video, and audio alone.
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" \
   -c:a libopus -b:a 32k -shortest opus.mkv
ff -f lavfi -i "$(sine 1)" -c:a aac -b:a 64k audio.m4a
# PCM audio (which MP4 does not take), two audio streams, and a subtitle
# stream, each next to video.
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" \
   -c:a pcm_s16le -shortest pcm.mov
ff -i land.mp4 -i opus.mkv -map 0:v -map 0:a -map 1:a -c copy two_audio.mkv
printf '1\n00:00:00,000 --> 00:00:00,800\nhello\n' > subs.srt
ff -i land.mp4 -i subs.srt -map 0 -map 1 -c copy -c:s srt subs.mkv
# Neither picture nor sound: subtitles alone.
ff -i subs.srt -c:s srt subs_only.mkv
rm subs.srt
# Which audio codec each output container takes as it is, by this FFmpeg's
# own muxers: copy_CODEC.EXT holds 1 when the command line can copy it
# there. A job must copy the stream where it can and make AAC of it where
# it cannot.
ff -i land.mp4 -map 0:a -c copy a_aac.mkv
ff -i opus.mkv -map 0:a -c copy a_opus.mkv
ff -i pcm.mov -map 0:a -c copy a_pcm_s16le.mkv
for codec in aac opus pcm_s16le; do
  for ext in mp4 m4v mov mkv; do
    if ff -i "a_$codec.mkv" -c copy "probe_copy.$ext" 2>/dev/null; then
      echo 1 > "copy_$codec.$ext"
    else
      echo 0 > "copy_$codec.$ext"
    fi
    rm -f "probe_copy.$ext"
  done
  rm "a_$codec.mkv"
done

# Long enough that a job is still running when it is cancelled or freed.
ff -f lavfi -i "$(src_v 320x240 25 120)" -f lavfi -i "$(sine 120)" "${x264[@]}" \
   -g 250 -c:a aac -b:a 32k -shortest long.mp4

# Cut and mutated clips for the jobs that must end, done or failed, without
# a crash or a hang. Mutations overwrite bytes with noise made reproducibly.
ff -f lavfi -i anoisesrc=seed=11:d=1:r=8000 -f u8 noise.bin
mutate() { # FILE OFFSET COUNT: overwrite COUNT bytes at OFFSET with noise
  dd if=noise.bin of="$1" bs=1 skip=$(( $2 % 4000 )) seek="$2" count="$3" conv=notrunc status=none
}
size_of() { stat -c %s "$1"; }
ff -i land.mp4 -c copy -movflags +faststart land_faststart.mp4
mkdir -p broken
head -c "$(( $(size_of land_faststart.mp4) * 2 / 3 ))" land_faststart.mp4 > broken/cut_in_media.mp4
head -c "$(( $(size_of land.mp4) / 2 ))" land.mp4 > broken/cut_before_index.mp4
head -c "$(( $(size_of opus.mkv) / 2 ))" opus.mkv > broken/cut_half.mkv
cp land_faststart.mp4 broken/mutated_media.mp4
n=$(size_of broken/mutated_media.mp4)
for k in 3 4 5 6 7 8 9; do mutate broken/mutated_media.mp4 $(( n * k / 10 )) 64; done
cp land_faststart.mp4 broken/mutated_index.mp4
mutate broken/mutated_index.mp4 600 200
cp opus.mkv broken/mutated.mkv
n=$(size_of broken/mutated.mkv)
for k in 1 3 5 7; do mutate broken/mutated.mkv $(( n * k / 8 )) 48; done
cp odd.mp4 broken/mutated_mpeg4.mp4
n=$(size_of broken/mutated_mpeg4.mp4)
for k in 2 4 6; do mutate broken/mutated_mpeg4.mp4 $(( n * k / 8 )) 32; done
rm -f noise.bin land_faststart.mp4

# The box edit's clips, from land.mp4 and rot90.mp4.
bash "$here/make_box_fixtures.sh" "$out_abs" "$make_media"
