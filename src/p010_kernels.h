/*
 * spindrel's 16-bit kernels: quarter, half and three-quarter turns of one
 * picture in the P010/P016 layout into a second buffer, for sources above 8
 * bits. Included by the engine's video stage, beside the NV12 kernels in the
 * same namespace (the probe-only build never sees it and carries the NV12
 * kernels alone), and by its standalone test; everything here has internal
 * linkage.
 *
 * Luma is W x H samples of two bytes; chroma follows at byte offset 2*W*H as
 * h rows of w pairs of two samples (w = W/2, h = H/2), four bytes a pair, so
 * an odd last column or row has no chroma. A sample's two bytes move
 * together and keep their order, whichever byte order the machine has, and
 * so do the two samples of a pair: the kernels never look inside a sample.
 *
 * They are the NV12 kernels' block loops over wider elements: a quarter turn
 * transposes 8 x 8 luma samples (4 x 4 chroma pairs) per block of 16-byte
 * vectors, a half turn reverses the 16-bit lanes (luma) or the 32-bit halves
 * (chroma) of 64-bit words. See nv12_kernels.h for the walk and its reasons.
 */
#ifndef SPINDREL_P010_KERNELS_H
#define SPINDREL_P010_KERNELS_H

#include "nv12_kernels.h"

/* The plane loops, named after the plane and the turn. */
static void luma16_rotate90(const uint8_t *src, uint8_t *dst, size_t W, size_t H)
{
    nv12_quarter_turn<2, true>(src, dst, W, H);
}

static void chroma16_rotate90(const uint8_t *src, uint8_t *dst, size_t w, size_t h)
{
    nv12_quarter_turn<4, true>(src, dst, w, h);
}

NV12_CLONES static void luma16_rotate180(const uint8_t *src, uint8_t *dst, size_t W, size_t H)
{
    nv12_half_turn<2>(src, dst, W * H);
}

NV12_CLONES static void chroma16_rotate180(const uint8_t *src, uint8_t *dst, size_t w, size_t h)
{
    nv12_half_turn<4>(src, dst, w * h);
}

static void luma16_rotate270(const uint8_t *src, uint8_t *dst, size_t W, size_t H)
{
    nv12_quarter_turn<2, false>(src, dst, W, H);
}

static void chroma16_rotate270(const uint8_t *src, uint8_t *dst, size_t w, size_t h)
{
    nv12_quarter_turn<4, false>(src, dst, w, h);
}

/* The three turns, with the NV12 kernels' guards: height 0 or less writes
 * nothing, width 0 or less no luma; chroma is turned only when both
 * dimensions are at least 2. */

static void p010_rotate90(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    luma16_rotate90(src, dst, W, H);
    if (width >= 2 && height >= 2)
        chroma16_rotate90(src + 2 * W * H, dst + 2 * W * H, W / 2, H / 2);
}

static void p010_rotate180(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    luma16_rotate180(src, dst, W, H);
    if (width >= 2 && height >= 2)
        chroma16_rotate180(src + 2 * W * H, dst + 2 * W * H, W / 2, H / 2);
}

static void p010_rotate270(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    luma16_rotate270(src, dst, W, H);
    if (width >= 2 && height >= 2)
        chroma16_rotate270(src + 2 * W * H, dst + 2 * W * H, W / 2, H / 2);
}

#endif
