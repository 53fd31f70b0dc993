// The model of the NV12 turns: the straightforward row-order loops, written
// from the mapping of each turn (turn = quarter turns clockwise, 1 to 3).
// The library's kernels must match it byte for byte; the benchmark times it
// as the baseline the kernels are measured against.
#ifndef SPINDREL_NV12_MODEL_H
#define SPINDREL_NV12_MODEL_H

#include <cstdint>

inline void model_rotate(int turn, const uint8_t *src, uint8_t *dst, int W, int H)
{
    if (H <= 0)
        return;
    for (long y = 0; y < H; y++)
        for (long x = 0; x < W; x++) {
            long o = turn == 1 ? x * H + (H - 1 - y)
                   : turn == 2 ? (H - 1 - y) * W + (W - 1 - x)
                               : (W - 1 - x) * H + y;
            dst[o] = src[y * W + x];
        }
    if (W < 2 || H < 2)
        return;
    long w = W / 2, h = H / 2, base = (long)W * H;
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            long pair = turn == 1 ? x * h + (h - 1 - y)
                      : turn == 2 ? w * h - 1 - (y * w + x)
                                  : (w - 1 - x) * h + y;
            dst[base + 2 * pair] = src[base + 2 * (y * w + x)];
            dst[base + 2 * pair + 1] = src[base + 2 * (y * w + x) + 1];
        }
}

#endif
