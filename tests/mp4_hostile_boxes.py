#!/usr/bin/env python3
"""Derives from two real clips (LAST.mp4, its index after its media as the
ffmpeg command line writes it by default, and FIRST.mp4, the same with
fast start) the files the lossless turn's box walk reads: boxes whose
sizes lie (past the end of the file or of their parent, smaller than their
header, 0 inside the index), boxes nested past any real file's depth, chunk
offsets that point outside the media, too many boxes, item locations that
would move, two indexes or none, a track header cut short; and two files that are odd but sound (64-bit sizes, a last box
of size 0 that runs to the end). Every other byte is the muxer's.

    mp4_hostile_boxes.py LAST.mp4 FIRST.mp4 OUTDIR"""
import os
import struct
import sys

from mp4_boxes import boxes

CONTAINERS = (b"moov", b"trak", b"mdia", b"minf", b"stbl")


def find(data, path, start=0, end=None):
    """The offset and size of the first box along path (a list of types)."""
    end = len(data) if end is None else end
    for at, size, kind in boxes(data, start, end):
        if kind == path[0]:
            if len(path) == 1:
                return at, size
            return find(data, path[1:], at + 8, at + size)
    raise SystemExit("no %s" % path[0].decode())


def set_size(data, at, size):
    data[at:at + 4] = struct.pack(">I", size)


def grow(data, path, by):
    """Adds by to the size of each box along path, outermost first."""
    start, end = 0, len(data)
    for kind in path:
        at, size = find(data, [kind], start, end)
        set_size(data, at, size + by)
        start, end = at + 8, at + size


def main():
    last, first, out = sys.argv[1:4]
    L = open(last, "rb").read()
    F = open(first, "rb").read()
    made = {}

    made["truncated"] = F[:len(F) - 100]

    d = bytearray(L)
    at, size = find(d, [b"moov"])
    set_size(d, at, size + 1000)
    made["past_end"] = d

    d = bytearray(L)
    at, size = find(d, [b"free"])
    set_size(d, at, 4)
    made["smaller_than_header"] = d

    d = bytearray(L)
    m_at, m_size = find(d, [b"moov"])
    kids = list(boxes(d, m_at + 8, m_at + m_size))
    set_size(d, kids[-1][0], 0)
    made["zero_inside"] = d

    d = bytearray(L)
    t_at, t_size = find(d, [b"moov", b"trak"])
    k_at, k_size = find(d, [b"tkhd"], t_at + 8, t_at + t_size)
    set_size(d, k_at, t_size)
    made["past_parent"] = d

    # Twenty edit boxes, each inside the last, at the end of the first track.
    d = bytearray(L)
    depth = 20
    nest = b""
    for _ in range(depth):
        nest = struct.pack(">I4s", 8 + len(nest), b"edts") + nest
    t_at, t_size = find(d, [b"moov", b"trak"])
    d[t_at + t_size:t_at + t_size] = nest
    grow(d, [b"moov", b"trak"], len(nest))
    made["nested_deep"] = d

    for name, where in [("offset_past_end", lambda d, m: len(d) + 100),
                        ("offset_into_index", lambda d, m: m + 8)]:
        d = bytearray(L)
        m_at, _ = find(d, [b"moov"])
        s_at, _ = find(d, [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stco"])
        d[s_at + 16:s_at + 20] = struct.pack(">I", where(d, m_at))
        made[name] = d

    # More boxes inside the index than any real one holds.
    d = bytearray(L)
    m_at, m_size = find(d, [b"moov"])
    many = struct.pack(">I4s", 8, b"free") * 70000
    d[m_at + m_size:m_at + m_size] = many
    set_size(d, m_at, m_size + len(many))
    made["too_many_boxes"] = d

    # A meta box at the top whose item locations count from the file's
    # start: moving the index would move what they point at.
    iloc = struct.pack(">I4s", 16, b"iloc") + bytes(8)
    made["item_locations"] = L + struct.pack(">I4s", 12 + len(iloc), b"meta") + bytes(4) + iloc

    m_at, m_size = find(L, [b"moov"])
    made["two_indexes"] = L + L[m_at:m_at + m_size]
    made["no_index"] = L[:m_at] + L[m_at + m_size:]

    # The track header cut to 20 bytes, the rest of it a free box.
    d = bytearray(L)
    k_at, k_size = find(d, [b"moov", b"trak", b"tkhd"])
    set_size(d, k_at, 20)
    d[k_at + 20:k_at + 28] = struct.pack(">I4s", k_size - 20, b"free")
    made["short_track_header"] = d

    # Sound: the free box and the mdat header before the media become one
    # 16-byte header with a 64-bit size, the media where it was.
    d = bytearray(L)
    f_at, f_size = find(d, [b"free"])
    a_at, a_size = find(d, [b"mdat"])
    if f_size != 8 or a_at != f_at + 8:
        raise SystemExit("unexpected box layout")
    d[f_at:a_at + 8] = struct.pack(">I4sQ", 1, b"mdat", a_size + 8)
    made["sound_64bit_size"] = d

    # Sound: the last box (the media, after a fast-start index) of size 0.
    d = bytearray(F)
    a_at, a_size = find(d, [b"mdat"])
    if a_at + a_size != len(d):
        raise SystemExit("unexpected box layout")
    set_size(d, a_at, 0)
    made["sound_zero_last"] = d

    for name, data in made.items():
        with open(os.path.join(out, "boxes_%s.mp4" % name), "wb") as f:
            f.write(data)


main()
