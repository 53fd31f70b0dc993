/*
 * The turn kernels as the engine build's units call them: the dispatch of
 * turn_kernels.h and its NV12 turns, compiled once for the engine build in
 * kernels.cpp. Nothing here is exported (the library's symbols are hidden
 * but for the exports).
 */
#ifndef SPINDREL_ENGINE_KERNELS_H
#define SPINDREL_ENGINE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

/* Turns a plane of cols x rows elements of element bytes (1, 2 or 4) by
 * turn quarter turns clockwise (1 to 3), each side through its own row
 * stride (negative for a plane read from its last row up). */
void plane_turn(int turn, size_t element, const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                ptrdiff_t dst_stride, size_t cols, size_t rows);

/* Turns a picture of luma and interleaved chroma planes of width x height
 * samples of sample bytes (1: NV12, 2: P010), each plane through its own
 * pointer and stride. */
void picture_turn(int turn, size_t sample, const uint8_t *const src[2],
                  const ptrdiff_t src_stride[2], uint8_t *const dst[2],
                  const ptrdiff_t dst_stride[2], int width, int height);

/* The NV12 turns of packed pictures, which spindrel.cpp's retention table
 * names. */
void nv12_rotate90(const uint8_t *src, uint8_t *dst, int width, int height);
void nv12_rotate180(const uint8_t *src, uint8_t *dst, int width, int height);
void nv12_rotate270(const uint8_t *src, uint8_t *dst, int width, int height);

#endif /* SPINDREL_ENGINE_KERNELS_H */
