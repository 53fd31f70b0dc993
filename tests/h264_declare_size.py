#!/usr/bin/env python3
"""Rewrites the picture size an H.264 Annex B stream declares in its sequence
parameter sets, leaving every other bit and every slice as the encoder made
them: a real stream that claims a picture larger than it carries.

    h264_declare_size.py IN.h264 OUT.h264 WIDTH HEIGHT

WIDTH and HEIGHT are multiples of 16. The stream must use a profile without
the high-profile chroma fields (baseline, as libx264 -profile:v baseline
makes) and frame macroblocks only."""
import sys


class Bits:
    def __init__(self, data):
        self.bits = [(b >> (7 - i)) & 1 for b in data for i in range(8)]
        self.pos = 0

    def u(self, n):
        v = 0
        for _ in range(n):
            v = v << 1 | self.bits[self.pos]
            self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k % 2 else -(k // 2)


def put_u(out, v, n):
    out.extend((v >> (n - 1 - i)) & 1 for i in range(n))


def put_ue(out, v):
    v += 1
    n = v.bit_length()
    out.extend([0] * (n - 1))
    put_u(out, v, n)


def unescape(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def rewrite_sps(nal, width, height):
    rbsp = unescape(nal)
    r = Bits(rbsp)
    r.u(8)  # NAL header
    profile = r.u(8)
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        sys.exit("high-profile SPS: make the stream with -profile:v baseline")
    r.u(16)  # constraint flags, level
    r.ue()  # seq_parameter_set_id
    r.ue()  # log2_max_frame_num_minus4
    poc_type = r.ue()
    if poc_type == 0:
        r.ue()
    elif poc_type == 1:
        r.u(1)
        r.se()
        r.se()
        for _ in range(r.ue()):
            r.se()
    r.ue()  # max_num_ref_frames
    r.u(1)  # gaps_in_frame_num_value_allowed_flag
    head_end = r.pos
    r.ue()
    r.ue()
    tail_start = r.pos
    stop = len(r.bits) - 1 - r.bits[::-1].index(1)  # rbsp_stop_one_bit
    out = r.bits[:head_end]
    put_ue(out, width // 16 - 1)
    put_ue(out, height // 16 - 1)
    out.extend(r.bits[tail_start:stop])
    out.append(1)
    while len(out) % 8:
        out.append(0)
    data = bytes(sum(out[i + j] << (7 - j) for j in range(8)) for i in range(0, len(out), 8))
    return escape(data)


def main():
    src, dst, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = open(src, "rb").read()
    # Split at start codes, keeping each NAL's own bytes.
    starts, i = [], 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    out, done = bytearray(), 0
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        nal = data[s:end]
        while k + 1 < len(starts) and nal.endswith(b"\x00"):
            nal = nal[:-1]  # the zero of a four-byte start code
        if nal and nal[0] & 0x1F == 7:
            nal = rewrite_sps(nal, width, height)
            done += 1
        out += b"\x00\x00\x00\x01" + nal
    if not done:
        sys.exit("no sequence parameter set found")
    open(dst, "wb").write(bytes(out))


main()
