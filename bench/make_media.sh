#!/usr/bin/env bash
# The benchmark's media: one file for each common container, 5 s each.
#
#   make_media.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff() { [ -f "${@: -1}" ] || ffmpeg -nostdin -v error -y "$@"; }
v=(-f lavfi -i testsrc2=size=640x360:rate=30:duration=5)
a=(-f lavfi -i sine=frequency=440:duration=5)
ff "${v[@]}" "${a[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest clip.mp4
ff "${v[@]}" "${a[@]}" -c:v libvpx -deadline realtime -c:a libopus -shortest clip.webm
ff "${v[@]}" "${a[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest clip.ts
ff "${a[@]}" -c:a libmp3lame -b:a 128k clip.mp3
ff "${v[@]}" "${a[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest clip.mkv
ff "${v[@]}" "${a[@]}" -c:v mpeg4 -c:a libmp3lame -shortest clip.avi
