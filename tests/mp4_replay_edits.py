#!/usr/bin/env python3
"""Rewrites every track's edit list of an MP4 whose movie box follows its
media (as the ffmpeg command line writes it without fast start) so that the
track's whole media plays COUNT times over, leaving the media, the sample
tables and every declared duration as the muxer made them: a real clip that
claims far more presentation than it holds.

    mp4_replay_edits.py IN.mp4 OUT.mp4 COUNT"""
import struct
import sys

from mp4_boxes import box, boxes



def replayed_edts(old_elst, count):
    """An edts box whose edit list repeats the first edit count times."""
    version = old_elst[8]
    if version == 1:
        duration, media_time = struct.unpack(">Qq", old_elst[16:32])
    else:
        duration, media_time = struct.unpack(">Ii", old_elst[16:24])
    entry = struct.pack(">IiHH", duration, media_time, 1, 0)
    elst = struct.pack(">I4sII", 16 + len(entry) * count, b"elst", 0, count) + entry * count
    return box(b"edts", elst)


def rewrite_trak(data, at, size, count):
    out = bytearray()
    for b, n, kind in boxes(data, at + 8, at + size):
        if kind == b"edts":
            for e, m, k in boxes(data, b + 8, b + n):
                if k == b"elst":
                    out += replayed_edts(data[e:e + m], count)
        else:
            out += data[b:b + n]
    return struct.pack(">I4s", 8 + len(out), b"trak") + out


def main():
    src, dst, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = open(src, "rb").read()
    out = bytearray()
    for at, size, kind in boxes(data, 0, len(data)):
        if kind != b"moov":
            out += data[at:at + size]
            continue
        body = bytearray()
        for b, n, k in boxes(data, at + 8, at + size):
            body += rewrite_trak(data, b, n, count) if k == b"trak" else data[b:b + n]
        out += struct.pack(">I4s", 8 + len(body), b"moov") + body
    if data.find(b"moov") < data.find(b"mdat"):
        raise SystemExit("the movie box must follow the media")
    open(dst, "wb").write(out)


main()
