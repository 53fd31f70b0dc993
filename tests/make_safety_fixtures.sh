#!/usr/bin/env bash
# Makes the clips of the engine's safety tests, once per checkout and FFmpeg: a clip
# fed to jobs through a FIFO piece by piece, a picture-size bomb, an 8K
# clip, sound declared at 1 Hz and a Matroska file cut before its first
# frame. The hostile texts (playlists, concat lists) are made by the tests
# themselves, around paths of their own.
#
#   make_safety_fixtures.sh OUTDIR
set -euo pipefail
# Made once for every build tree of the checkout, and copied into OUTDIR.
. "$(dirname "$0")/fixture_store.sh"
out=$1
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -v error -y "$@"; }
x264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1)

# Matroska reads from a pipe: 20 s, so that the part a test writes first
# holds more than libavformat looks at before the job starts running.
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=20 "${x264[@]}" -g 50 feed.mkv

# The private clip a playlist may point at.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "${x264[@]}" private.mp4
# The same with its index first, as a FIFO can give it.
ff -i private.mp4 -c copy -movflags +faststart private_faststart.mp4

# A real H.264 stream of 160x128 pictures whose parameter sets declare
# 16000x16000, as a raw stream named like an upload.
ff -f lavfi -i testsrc=size=160x128:rate=25:duration=1 -c:v libx264 -profile:v baseline \
   -preset ultrafast -pix_fmt yuv420p -threads 1 -bsf:v h264_mp4toannexb small.h264
python3 "$here/h264_declare_size.py" small.h264 bomb.mp4 16000 16000
rm small.h264

# 8K UHD, one picture: as large as the job takes.
ff -f lavfi -i testsrc=size=7680x4320:rate=25:duration=0.04 "${x264[@]}" uhd8k.mp4

# PCM audio declared at 1 Hz next to video: 8,000 samples last 8,000 s.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
   -f lavfi -i sine=sample_rate=8000:duration=1 -af asetrate=1 "${x264[@]}" \
   -c:a pcm_s16le low_rate.mov

# A Matroska remux cut at 3,000 bytes: tracks, no whole frame.
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=2 "${x264[@]}" whole.mkv
head -c 3000 whole.mkv > cut.mkv
rm whole.mkv

# FLAC whose frames change shape midway, each beside 2 s of video: FLAC
# frames carry their own channel count and rate, and the decoder follows
# them. Two halves of 1 s joined by the concat demuxer, the
# second half's frames copied as they are.
shape_change() { # OUT FIRST-HALF-OPTIONS... -- SECOND-HALF-OPTIONS...
    local name=$1
    shift
    local first=() second=()
    while [[ $1 != -- ]]; do first+=("$1"); shift; done
    shift
    second=("$@")
    ff -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "${first[@]}" -c:a flac a.flac
    ff -f lavfi -i sine=frequency=660:sample_rate=48000:duration=1 "${second[@]}" -c:a flac b.flac
    printf 'ffconcat version 1.0\nfile a.flac\nfile b.flac\n' > halves.txt
    ff -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f concat -safe 0 -i halves.txt \
       -map 0 -map 1 "${x264[@]}" -c:a copy "$name"
    rm a.flac b.flac halves.txt
}
shape_change flac_8_to_1_channels.mkv -af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' \
    -- -ac 1
shape_change flac_1_to_8_channels.mkv -ac 1 \
    -- -af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0'
shape_change flac_48_to_8_khz.mkv -ac 2 -- -ac 2 -ar 8000
# Which of MP4 and MOV this FFmpeg's muxers take FLAC into as it is (newer
# ones' MP4 writer does): copy_flac.EXT holds 1 where the command line can
# copy it, and there the job copies it too.
for ext in mp4 mov; do
  if ff -i flac_8_to_1_channels.mkv -map 0:a -c copy "probe_copy.$ext" 2>/dev/null; then
    echo 1 > "copy_flac.$ext"
  else
    echo 0 > "copy_flac.$ext"
  fi
  rm -f "probe_copy.$ext"
done

# A picture beyond the limit midway, and first: 35.5 million pixels
# (8192 x 4336), just past 8K's, between pictures of 320x240. HEVC with its
# parameter sets in every key frame, so that the large picture's own come
# with it; and 10-bit ProRes, which has none, whose Matroska header is then
# made to declare the small size (what the first frame turns out to be is
# left to the decoders, the HDR peek's among them).
x265=(-c:v libx265 -preset ultrafast -x265-params log-level=error:frame-threads=1:pools=1:repeat-headers=1 -pix_fmt yuv420p)
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=1 "${x265[@]}" small.mkv
ff -f lavfi -i color=gray:size=8192x4336:rate=25:duration=0.04 "${x265[@]}" large.mkv
printf 'ffconcat version 1.0\nfile small.mkv\nfile large.mkv\nfile small.mkv\n' > parts.txt
ff -f concat -safe 0 -i parts.txt -c copy hevc_large_midway.mkv
prores=(-c:v prores_ks -profile:v 0 -pix_fmt yuv422p10le)
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=1 "${prores[@]}" small.mkv
ff -f lavfi -i color=gray:size=8192x4336:rate=25:duration=0.04 "${prores[@]}" large.mkv
printf 'ffconcat version 1.0\nfile large.mkv\nfile small.mkv\n' > parts.txt
ff -f concat -safe 0 -i parts.txt -c copy large_first.mkv
python3 - large_first.mkv prores_large_first.mkv <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
# PixelWidth (0xB0) and PixelHeight (0xBA), two bytes each: 8192x4336 -> 320x240.
for old, new in ((b"\xb0\x82\x20\x00", b"\xb0\x82\x01\x40"), (b"\xba\x82\x10\xf0", b"\xba\x82\x00\xf0")):
    assert data.count(old) == 1
    at = data.index(old)
    data[at:at + 4] = new
open(sys.argv[2], "wb").write(data)
PY
# The same small pictures alone: the peak memory a job of them takes.
mv small.mkv prores_small.mkv
rm large.mkv parts.txt large_first.mkv

# Many FLAC streams beside 1 s of video: 40, within the limit, and 65,
# past it.
many_streams() { # OUT COUNT
    local maps=()
    for ((i = 0; i < $2; i++)); do maps+=(-map 1:a); done
    ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
       -f lavfi -i sine=sample_rate=48000:duration=1 -map 0 "${maps[@]}" "${x264[@]}" \
       -c:a flac "$1"
}
many_streams flac_40_streams.mkv 40
many_streams flac_65_streams.mkv 65

# Edit lists that play a 2 s clip 10,000 times over, its header still
# saying 2 s.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2 \
   "${x264[@]}" -c:a aac -use_editlist 1 clip.mp4
python3 "$here/mp4_replay_edits.py" clip.mp4 replay_edits.mp4 10000
rm clip.mp4

# Indexes that declare many samples more than the muxer wrote, after its
# own, on a clip without an edit list: 200,000 of 0 bytes in the video's
# (the file holds nothing of them but their rows of the sample sizes, and
# the demuxer gives no packet for them), 100,000 of a byte each in the
# sound's. Beside each, the ffmpeg command line's copy of it with fast
# start.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2 \
   "${x264[@]}" -c:a aac -use_editlist 0 clip.mp4
python3 "$here/mp4_declare_samples.py" clip.mp4 empty_samples.mp4 1 200000 0
python3 "$here/mp4_declare_samples.py" clip.mp4 byte_samples.mp4 2 100000 1
for clip in empty_samples byte_samples; do
  ff -i "$clip.mp4" -map 0 -c copy -movflags +faststart "$clip.ffmpeg_copy.mp4"
done
rm clip.mp4

# Two clips with AAC joined as they are: the second's first sound packet
# comes at the first's last time (Matroska takes equal times).
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 \
   "${x264[@]}" -c:a aac part.mp4
printf 'ffconcat version 1.0\nfile part.mp4\nfile part.mp4\n' > parts.txt
ff -f concat -safe 0 -i parts.txt -c copy aac_joined.mkv
rm part.mp4 parts.txt

# 0.08 s of video whose Matroska header says it lasts an hour.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=0.08 "${x264[@]}" short.mkv
python3 - short.mkv hour_declared.mkv <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
# Duration (0x4489), an 8-byte float in the segment's millisecond ticks.
at = data.index(b"\x44\x89\x88")
data[at + 3:at + 11] = struct.pack(">d", 3600000.0)
open(sys.argv[2], "wb").write(data)
PY
rm short.mkv

# A fifth of a second of video beside 20 s of FLAC: made AAC for MP4, the
# sound is nearly all of the job.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=0.2 -f lavfi -i sine=sample_rate=8000:duration=20 \
   "${x264[@]}" -c:a flac long_sound.mkv
