/*
 * What spindrel.cpp keeps to itself, and the white-box tests, the fuzz
 * targets and the kernel benchmark reach: the unit includes this header, and
 * so do they. In the shipped library SPINDREL_INTERNAL is `static`, so that
 * only the exports leave the unit; the object the tests link
 * (spindrel_internals in CMake, built with SPINDREL_INTERNALS_VISIBLE) gives
 * these names external linkage instead, declared below.
 */
#ifndef SPINDREL_INTERNALS_H
#define SPINDREL_INTERNALS_H

#include <stddef.h>
#include <stdint.h>

#include "session.h"

/* A turn of a packed NV12 picture: src, dst, width, height. */
typedef void (*nv12_kernel)(const uint8_t *, uint8_t *, int, int);

#ifdef SPINDREL_INTERNALS_VISIBLE
#define SPINDREL_INTERNAL

/* The probe's text. */
extern char g_probe_json[65536];
/* The two job slots. */
extern session g_sessions[2];
/* A byte string made safe between the quotes of a JSON string, cut to fit
 * cap bytes with its terminator. */
void json_escape(const char *src, char *dst, size_t cap);

/* The probe-only build's kernels and the table that keeps them (entry k-1
 * turns k quarter turns clockwise). */
void nv12_rotate90(const uint8_t *src, uint8_t *dst, int width, int height);
void nv12_rotate180(const uint8_t *src, uint8_t *dst, int width, int height);
void nv12_rotate270(const uint8_t *src, uint8_t *dst, int width, int height);
void plane_turn(int turn, size_t element, const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                ptrdiff_t dst_stride, size_t cols, size_t rows);
void picture_turn(int turn, size_t sample, const uint8_t *const src[2],
                  const ptrdiff_t src_stride[2], uint8_t *const dst[2],
                  const ptrdiff_t dst_stride[2], int width, int height);
extern const nv12_kernel _spindrel_keep[3];
#else
#define SPINDREL_INTERNAL static
#endif

#endif /* SPINDREL_INTERNALS_H */
