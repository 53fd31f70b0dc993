#!/usr/bin/env bash
# Makes the clips the lossless turn's box edit is tested on, into the
# folder of the engine's clips, from land.mp4 and rot90.mp4 there: the
# index first and last, a portrait source, two video tracks, a fragmented
# file, MOV and 3GP, HEVC signalled as Dolby Vision (where libx265 is
# there to make it), and the broken and hostile files mp4_hostile_boxes.py
# derives from them.
#
#   make_box_fixtures.sh OUTDIR MAKE_MEDIA
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make_media=$2
cd "$1"
ff() { ffmpeg -nostdin -v error -y "$@"; }

cp land.mp4 boxes_up_last.mp4
ff -i land.mp4 -map 0 -c copy -movflags +faststart boxes_up_first.mp4
cp rot90.mp4 boxes_portrait_last.mp4
ff -i rot90.mp4 -map 0 -c copy -movflags +faststart boxes_portrait_first.mp4
# Two video tracks, the second shown portrait, and the sound.
ff -i land.mp4 -i rot90.mp4 -map 0:v -map 1:v -map 0:a -c copy boxes_two_video.mp4
ff -i land.mp4 -map 0 -c copy -movflags +frag_keyframe+empty_moov boxes_fragmented.mp4
ff -i land.mp4 -map 0 -c copy boxes_land.mov
# A timecode track (tmcd) and a language code beside the video, in MOV.
ff -i land.mp4 -map 0 -c copy -timecode 10:00:00:00 -metadata:s:a:0 language=fra \
   boxes_timecode.mov
ff -i land.mp4 -map 0 -c copy -f 3gp boxes_land.3gp
# A Dolby Vision configuration (dvvC) that no muxer would write again
# without being told to; none where the release has no such record.
if ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx265 -preset ultrafast \
      -x265-params log-level=error -pix_fmt yuv420p10le boxes_hevc.mp4 2>/dev/null; then
  "$make_media" boxes_hevc.mp4 boxes_dolby_vision.mp4 0 dovi || rm -f boxes_dolby_vision.mp4
  rm -f boxes_hevc.mp4
fi
python3 "$here/mp4_hostile_boxes.py" boxes_up_last.mp4 boxes_up_first.mp4 .
