// The model of the 16-bit (P010/P016 layout) turns: the straightforward
// row-order loops over 16-bit samples, written from the mapping of each turn
// (turn = quarter turns clockwise, 1 to 3). The library's kernels must match
// it byte for byte.
#ifndef SPINDREL_P010_MODEL_H
#define SPINDREL_P010_MODEL_H

#include <cstdint>
#include <cstring>

inline uint16_t model_sample(const uint8_t *p, long i)
{
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}

inline void model_put(uint8_t *p, long i, uint16_t v) { std::memcpy(p + 2 * i, &v, 2); }

inline void model_rotate16(int turn, const uint8_t *src, uint8_t *dst, int W, int H)
{
    if (H <= 0)
        return;
    for (long y = 0; y < H; y++)
        for (long x = 0; x < W; x++) {
            long o = turn == 1 ? x * H + (H - 1 - y)
                   : turn == 2 ? (H - 1 - y) * W + (W - 1 - x)
                               : (W - 1 - x) * H + y;
            model_put(dst, o, model_sample(src, y * W + x));
        }
    if (W < 2 || H < 2)
        return;
    // Chroma in samples from the start: pair k is samples base + 2k, +2k+1.
    long w = W / 2, h = H / 2, base = (long)W * H;
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            long pair = turn == 1 ? x * h + (h - 1 - y)
                      : turn == 2 ? w * h - 1 - (y * w + x)
                                  : (w - 1 - x) * h + y;
            long from = base + 2 * (y * w + x);
            model_put(dst, base + 2 * pair, model_sample(src, from));
            model_put(dst, base + 2 * pair + 1, model_sample(src, from + 1));
        }
}

#endif
