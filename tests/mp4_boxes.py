"""The box walk the MP4 fixture scripts share: the boxes of a real file as
the muxer laid them out, and a box made of a body."""
import struct


def boxes(data, start, end):
    """(offset, size, kind) of each box between start and end; a layout the
    scripts do not expect (a 64-bit or to-the-end size, a box past its
    parent) ends the script, since the fixture would not be what it says."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > end:
            raise SystemExit("unexpected box layout")
        yield at, size, kind
        at += size


def box(kind, body):
    return struct.pack(">I4s", 8 + len(body), kind) + body
