#!/usr/bin/env bash
# Makes the clips of the fidelity tests (what an output keeps of its
# source: frame timing, start time, codec tags, audio, aspect, timecode,
# subtitles), once per checkout and FFmpeg, with the ffmpeg command line.
#
#   make_fidelity_fixtures.sh OUTDIR MAKE_BITMAP_SUBS
set -euo pipefail
# Made once for every build tree of the checkout, and copied into OUTDIR.
. "$(dirname "$0")/fixture_store.sh"
out=$1
make_bitmap_subs=$2
rm -rf "$out"
mkdir -p "$out/scratch"
cd "$out"

ff() { ffmpeg -nostdin -v error -y "$@"; }
src_v() { echo "testsrc=size=$1:rate=$2:duration=$3"; }
sine() { echo "sine=frequency=440:sample_rate=48000:duration=$1"; }
# B-frames on, as phones and most encoders write them.
x264=(-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -threads 1)

# Constant frame rates with B-frames, in MP4 and Matroska.
ff -f lavfi -i "$(src_v 160x120 30 3)" -f lavfi -i "$(sine 3)" "${x264[@]}" \
   -c:a aac -b:a 64k -shortest bframes30.mp4
ff -f lavfi -i "$(src_v 160x120 25 2)" "${x264[@]}" bframes25.mkv
# Rates whose frames Matroska's milliseconds cannot count evenly.
ff -f lavfi -i "$(src_v 160x120 30 3)" "${x264[@]}" bframes30.mkv
ff -f lavfi -i "$(src_v 160x120 24000/1001 3)" "${x264[@]}" bframes2397.mkv
ff -f lavfi -i "$(src_v 160x120 30000/1001 3)" -c:v libvpx -b:v 200k -threads 1 vp8_2997.webm
# Variable timing at a nominal 30 fps: frames dropped, the rest 10 ms late
# after the first second; no B-frames, whose decode times a copy would have
# to make up from lengths this Matroska writer may leave out. The option
# that keeps every frame with its own time moved in 5.1.
if ffmpeg -hide_banner -h long 2>/dev/null | grep -- '-fps_mode' >/dev/null; then
  passthrough=(-fps_mode passthrough)
else
  passthrough=(-vsync passthrough)
fi
ff -f lavfi -i "$(src_v 160x120 30 2)" \
   -vf "select='lt(mod(n\,7)\,4)',settb=1/1000,setpts='PTS+if(gt(N\,20)\,10\,0)'" \
   "${passthrough[@]}" -enc_time_base 1/1000 "${x264[@]}" -bf 0 vfr30.mkv

# A broadcast recording: MPEG-TS whose clock starts at 3600 s.
ff -f lavfi -i "$(src_v 160x120 25 2)" -f lavfi -i "$(sine 2)" "${x264[@]}" \
   -c:a aac -b:a 64k -shortest -output_ts_offset 3600 start3600.ts

# Codec tags Apple's players look for: HEVC as hvc1, ProRes 422 as apcn;
# and HEVC with no tag of its own (Matroska).
if ffmpeg -hide_banner -encoders 2>/dev/null | grep -w libx265 >/dev/null; then
  x265=(-c:v libx265 -preset ultrafast -x265-params log-level=none -pix_fmt yuv420p)
  ff -f lavfi -i "$(src_v 160x120 25 1)" "${x265[@]}" -tag:v hvc1 hvc1.mp4
  ff -f lavfi -i "$(src_v 160x120 25 1)" "${x265[@]}" -tag:v hvc1 hvc1.mov
  ff -f lavfi -i "$(src_v 160x120 25 1)" "${x265[@]}" hevc.mkv
fi
ff -f lavfi -i "$(src_v 160x120 25 1)" -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le \
   prores_apcn.mov

# Clips as a messaging app leaves them: noisy moving pictures at a low
# bitrate, which a plain CRF re-encode would nearly double.
noisy="testsrc2=size=854x480:rate=30:duration=2,noise=alls=8:allf=t"
ff -f lavfi -i "$noisy" -c:v libx264 -preset medium -b:v 1000k -maxrate 1200k -bufsize 2000k \
   -pix_fmt yuv420p -threads 2 messaging_h264.mp4
# Matroska names no stream's bitrate: the job reckons it from the file.
ff -i messaging_h264.mp4 -c copy messaging_h264.mkv
# A raw H.264 stream says neither a bitrate nor a duration.
ff -i messaging_h264.mp4 -c copy -f h264 messaging.h264
if ffmpeg -hide_banner -encoders 2>/dev/null | grep -w libx265 >/dev/null; then
  ff -f lavfi -i "$noisy" -c:v libx265 -preset fast -b:v 700k -maxrate 840k -bufsize 1400k \
     -x265-params log-level=none:pools=2 -pix_fmt yuv420p -tag:v hvc1 messaging_hevc.mp4
fi

# A still held for three seconds at the low rate that a still costs, and a
# second whose first picture is nearly all of the file (a detailed frame,
# then a slow pan): a re-encode held to one second of the source's rate
# blurred both keyframes.
still="testsrc2=size=640x360:rate=30:duration=0.04,loop=loop=89:size=1,setpts=N/30/TB"
ff -f lavfi -i "$still" -c:v libx264 -preset fast -b:v 60k -maxrate 72k -bufsize 120k -g 300 \
   -pix_fmt yuv420p -threads 2 still_h264.mp4
heavy="testsrc2=size=640x360:rate=30:duration=0.04,loop=loop=29:size=1,setpts=N/30/TB"
heavy+=",noise=alls=6,crop=iw-8:ih-8:4*t:4*t,scale=640:360"
ff -f lavfi -i "$heavy" -c:v libx264 -preset fast -crf 20 -g 300 -pix_fmt yuv420p -threads 2 \
   heavy_key_h264.mp4

# 10-bit 4:2:2 H.264 as cameras write it (XAVC S, GH5), at the sizes and
# rates for which the QuickTime writer has AVC-Intra tags; a few frames
# each. Also as Matroska, whose copy comes with no tag of its own.
for clip in 1280x720:25:mp4 1920x1080:24:mp4 1920x1080:25:mp4 1920x1080:30:mp4 \
            3840x2160:25:mp4 1920x1080:25:mkv; do
  IFS=: read -r size rate ext <<<"$clip"
  ff -f lavfi -i "$(src_v "$size" "$rate" 1)" -frames:v 4 -c:v libx264 -preset ultrafast \
     -profile:v high422 -pix_fmt yuv422p10le -b:v 200k -threads 1 \
     "h264_422_${size#*x}p$rate.$ext" 2>/dev/null || true
done

# Audio the MP4 and MOV writers refuse at their header although the codec
# query says yes; PCM with no channel layout of its own (AVI).
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" \
   -c:a flac -shortest flac.mkv
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" \
   -c:a libopus -b:a 32k -shortest opus.mkv
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" \
   -c:a truehd -strict -2 -shortest truehd.mkv
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" -c:v mjpeg -q:v 3 \
   -c:a pcm_s16le -ac 2 -shortest pcm.avi
# Which of these this FFmpeg's own muxers take as they are: copy_CODEC.EXT
# holds 1 when the command line can copy the audio there.
for clip in flac opus truehd; do
  for ext in mp4 mov mkv; do
    if ff -i "$clip.mkv" -map 0:a -c copy "probe_copy.$ext" 2>/dev/null; then
      echo 1 > "copy_$clip.$ext"
    else
      echo 0 > "copy_$clip.$ext"
    fi
    rm -f "probe_copy.$ext"
  done
done

# A phone clip's keyed QuickTime metadata: where, when and on what it was
# shot, as an iPhone writes it.
ff -f lavfi -i "$(src_v 160x120 25 1)" "${x264[@]}" \
   -metadata com.apple.quicktime.location.ISO6709=+48.8584+002.2945+035.000/ \
   -metadata com.apple.quicktime.make=Apple -metadata "com.apple.quicktime.model=iPhone 15 Pro" \
   -metadata com.apple.quicktime.software=17.5.1 \
   -metadata com.apple.quicktime.creationdate=2024-06-01T12:00:00+0200 \
   -movflags use_metadata_tags iphone_keys.mov

# Three named chapters, in each container that carries them.
printf ';FFMETADATA1\n' > chapters.txt
for ch in 0:700:Arrival 700:1500:Middle 1500:2000:Leaving; do
  IFS=: read -r start end title <<<"$ch"
  printf '[CHAPTER]\nTIMEBASE=1/1000\nSTART=%s\nEND=%s\ntitle=%s\n' "$start" "$end" "$title" \
    >> chapters.txt
done
for ext in mp4 mkv mov; do
  ff -f lavfi -i "$(src_v 160x120 25 2)" -i chapters.txt -map 0 -map_chapters 1 "${x264[@]}" \
     "chapters.$ext"
done
rm chapters.txt

# A MOV with a timecode track, as cameras and iPhones write one.
ff -f lavfi -i "$(src_v 160x120 25 1)" "${x264[@]}" -timecode 01:00:00:00 timecode.mov

# A DVD rip: the aspect ratio set by the Matroska container alone.
ff -f lavfi -i "$(src_v 180x120 25 1)" "${x264[@]}" -bsf:v h264_metadata=sample_aspect_ratio=0/1 \
   plain_sar.mp4
ff -i plain_sar.mp4 -c copy -aspect 16:9 container_sar.mkv
rm plain_sar.mp4

# Text subtitles as SubRip in Matroska and as mov_text in MP4.
printf '1\n00:00:00,100 --> 00:00:00,800\nhello\n\n2\n00:00:00,900 --> 00:00:01,000\nworld\n' \
  > subs.srt
ff -f lavfi -i "$(src_v 160x120 25 1)" -i subs.srt "${x264[@]}" -c:s srt srt.mkv
ff -f lavfi -i "$(src_v 160x120 25 1)" -i subs.srt "${x264[@]}" -c:s mov_text mov_text.mp4
rm subs.srt
# DVD (bitmap) subtitles in Matroska, drawn by libavcodec's encoder.
ff -f lavfi -i "$(src_v 160x120 25 1)" "${x264[@]}" plain.mkv
"$make_bitmap_subs" plain.mkv dvdsub.mkv
rm plain.mkv

# Variable timing with B-frames where no Matroska block says how long a
# frame lasts (a nominal rate beyond the millisecond clock leaves the
# default duration out): the reader guesses every decode time.
# FFmpeg 8 and later refuse an output rate beside passthrough timing: there
# the writer is left to choose, and the timing stays variable all the same.
vfr_bframes() { # [OUTPUT OPTIONS...]
  ff -f lavfi -i "$(src_v 160x120 30 2)" \
     -vf "select='lt(mod(n\,7)\,4)',settb=1/1000,setpts='PTS+if(gt(N\,20)\,10\,0)'" \
     "${passthrough[@]}" "$@" "${x264[@]}" -x264-params b-adapt=0 vfr_bframes.mkv
}
vfr_bframes -r 2000 2>/dev/null || vfr_bframes

# Cover art: a portrait picture beside a landscape video, as a JPEG in MP4,
# a PNG in M4V (iTunes), an attachment in Matroska.
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" -c:a aac \
   -shortest plain_av.mp4
ff -f lavfi -i smptebars=size=64x96 -frames:v 1 cover.jpg
ff -f lavfi -i smptebars=size=64x96 -frames:v 1 cover.png
ff -i plain_av.mp4 -i cover.jpg -map 0 -map 1 -c copy -disposition:v:1 attached_pic cover_jpg.mp4
ff -i plain_av.mp4 -i cover.png -map 0 -map 1 -c copy -disposition:v:1 attached_pic cover_png.m4v
ff -i plain_av.mp4 -map 0 -c copy -attach cover.jpg -metadata:s:t mimetype=image/jpeg \
   -metadata:s:t filename=cover.jpg cover.mkv
# A song with its album cover.
ff -i plain_av.mp4 -i cover.jpg -map 0:a -map 1 -c copy -disposition:v:0 attached_pic song.m4a
rm cover.jpg cover.png

# ASS subtitles with the font they name, attached, as fansubs carry them;
# only where this machine has a TrueType font to attach.
font=$(find /usr/share/fonts -name '*.ttf' 2>/dev/null | sort | head -n 1 || true)
if [ -n "$font" ]; then
  printf '1\n00:00:00,100 --> 00:00:00,800\nhello\n' > subs.srt
  ff -i plain_av.mp4 -i subs.srt -map 0 -map 1 -c:v copy -c:a copy -c:s ass -attach "$font" \
     -metadata:s:t mimetype=application/x-truetype-font ass_fonts.mkv
  rm subs.srt
fi

# A clip trimmed by a stream copy: the edit list starts it 1.3 s into the
# group of pictures it keeps, the frames before decoded but never shown.
ff -f lavfi -i "$(src_v 160x120 30 4)" -f lavfi -i "$(sine 4)" "${x264[@]}" -g 60 \
   -c:a aac -b:a 64k -shortest untrimmed.mp4
ff -ss 1.3 -i untrimmed.mp4 -c copy trimmed.mp4
rm untrimmed.mp4 plain_av.mp4

# Named tracks, as a Matroska release names its camera angle and
# commentary.
ff -f lavfi -i "$(src_v 160x120 25 1)" -f lavfi -i "$(sine 1)" "${x264[@]}" -c:a aac -shortest \
   -metadata:s:v "title=Main camera" -metadata:s:a "title=Director's commentary" titles.mkv

# VP9 with an alpha channel, as WebM carries it (AlphaMode).
ff -f lavfi -i "$(src_v 160x120 25 1),format=yuva420p" -c:v libvpx-vp9 -pix_fmt yuva420p \
   -b:v 200k -threads 1 alpha.webm

# Pictures at JPEG levels: gray (FFV1 in Matroska); MJPEG is pcm.avi's.
ff -f lavfi -i "$(src_v 160x120 25 1)" -c:v ffv1 -pix_fmt gray gray.mkv
