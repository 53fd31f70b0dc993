#!/usr/bin/env python3
"""Rewrites the sample table of track TRACK (counted from 1) of an MP4 whose
movie box follows its media (as the ffmpeg command line writes it without
fast start) so that it declares COUNT more samples of SIZE bytes each after
the muxer's own, all in one chunk of their own that starts where the media
does, one tick of the track's time scale apart, leaving the media and every
other box as the muxer made them: a real clip whose index counts far more
samples than its media would take (of 0 bytes, samples that cost the file
nothing but their row of the sample sizes).

    mp4_declare_samples.py IN.mp4 OUT.mp4 TRACK COUNT SIZE

The track's samples must be indexed by stsz and stco, as the muxer writes
a clip of less than 4 GiB whose samples differ in size."""
import struct
import sys

from mp4_boxes import box, boxes

CONTAINERS = (b"moov", b"trak", b"mdia", b"minf", b"stbl")




def entries(body):
    """A sample table box's version and flags, and its entry count."""
    return body[:4], struct.unpack(">I", body[4:8])[0]


def declared(kind, body, count, size, chunks, media_offset):
    """Sample table box kind of a track of chunks chunks with count samples
    of size bytes more, in a chunk of their own at media_offset."""
    head, n = entries(body)
    if kind == b"stts":
        return head + struct.pack(">I", n + 1) + body[8:] + struct.pack(">II", count, 1)
    if kind == b"ctts":
        # Shown as decoded.
        return head + struct.pack(">I", n + 1) + body[8:] + struct.pack(">II", count, 0)
    if kind == b"stsz":
        uniform, samples = struct.unpack(">II", body[4:12])
        if uniform != 0:
            raise SystemExit("the track's samples must have sizes of their own")
        return (head + struct.pack(">II", 0, samples + count) + body[12:] +
                struct.pack(">I", size) * count)
    if kind == b"stsc":
        return (head + struct.pack(">I", n + 1) + body[8:] +
                struct.pack(">III", chunks + 1, count, 1))
    if kind == b"stco":
        return head + struct.pack(">I", n + 1) + body[8:] + struct.pack(">I", media_offset)
    return body


def rewrite(data, at, end, kind, track, count, size, media_offset):
    """Box kind of data[at:end], the samples of track track declared."""
    if kind not in CONTAINERS:
        return data[at:end]
    children = list(boxes(data, at + 8, end))
    body = bytearray()
    if kind == b"stbl":
        table = {k: data[b + 8:b + n] for b, n, k in children}
        if b"stsz" not in table or b"stco" not in table:
            raise SystemExit("the track's samples must be indexed by stsz and stco")
        _, chunks = entries(table[b"stco"])
        for b, n, k in children:
            body += box(k, declared(k, data[b + 8:b + n], count, size, chunks, media_offset))
        return box(kind, bytes(body))
    traks = 0
    for b, n, k in children:
        traks += k == b"trak"
        if k == b"trak" and traks != track:
            body += data[b:b + n]
        else:
            body += rewrite(data, b, b + n, k, track, count, size, media_offset)
    return box(kind, bytes(body))


def main():
    src, dst = sys.argv[1], sys.argv[2]
    track, count, size = (int(a) for a in sys.argv[3:6])
    data = open(src, "rb").read()
    top = list(boxes(data, 0, len(data)))
    kinds = [k for _, _, k in top]
    if b"moov" not in kinds or b"mdat" not in kinds or kinds.index(b"moov") < kinds.index(b"mdat"):
        raise SystemExit("the movie box must follow the media")
    media_offset = next(at + 8 for at, _, k in top if k == b"mdat")
    out = bytearray()
    for at, n, kind in top:
        out += rewrite(data, at, at + n, kind, track, count, size, media_offset)
    open(dst, "wb").write(out)


main()
