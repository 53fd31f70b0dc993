/*
 * spindrel's NV12 kernels: quarter, half and three-quarter turns of one NV12
 * picture into a second buffer. Included by the one unit of the library (and,
 * alone, by the kernel tests that are cross-compiled for other
 * architectures); everything here has internal linkage.
 *
 * Luma is W x H bytes; chroma follows at offset W*H as h rows of w two-byte
 * pairs (w = W/2, h = H/2), so an odd last column or row has no chroma. The
 * two bytes of a pair move together and keep their order. Offsets are formed
 * in size_t so that pictures past 2^31 pixels do not overflow.
 *
 * The moves are words, not bytes. A quarter turn transposes 16 x 16 luma
 * bytes (8 x 8 chroma pairs) at a time in GCC/Clang vector registers with
 * interleaving shuffles; shuffles name vector elements, which sit in memory
 * order on every byte order. A half turn reverses 64-bit words: the bytes
 * (luma) or the 16-bit lanes (chroma). So the same code serves little- and
 * big-endian machines. Rows and columns that a whole block does not cover
 * are moved one element at a time. Every source element is read once and
 * every destination element written once; nothing is held beyond the
 * vectors of one block (a small array that may sit on the stack).
 */
#ifndef SPINDREL_NV12_KERNELS_H
#define SPINDREL_NV12_KERNELS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef uint8_t nv12_v16 __attribute__((vector_size(16)));

/* gcc has __builtin_shufflevector from 12 on and __builtin_shuffle always;
 * clang has only the former. */
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define NV12_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#endif
#endif
#if !defined(NV12_SHUFFLE) && defined(__GNUC__) && !defined(__clang__)
#define NV12_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, nv12_v16{__VA_ARGS__})
#endif
#ifndef NV12_SHUFFLE
#error "the NV12 kernels need GCC or Clang vector shuffles"
#endif

/* On x86-64 the half-turn loops are also built for AVX2 and the loader picks
 * the variant the processor runs: there the compiler turns the word
 * reversals into byte shuffles of whole vectors, which the x86-64 baseline
 * lacks. The quarter turns gain nothing from it (their interleaves are
 * baseline instructions, and memory bounds them) and are built once. The
 * resolvers are local like the functions. Defining SPINDREL_NV12_BASELINE
 * builds the baseline alone, for testing it on a processor that would pick
 * AVX2. Under ThreadSanitizer the baseline is built alone as well: the
 * loader runs the resolvers while it relocates, before the sanitizer's
 * runtime is up, and an instrumented resolver then faults. */
#if !defined(SPINDREL_NV12_BASELINE) && defined(__SANITIZE_THREAD__)
#define SPINDREL_NV12_BASELINE 1
#endif
#if !defined(SPINDREL_NV12_BASELINE) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SPINDREL_NV12_BASELINE 1
#endif
#endif
#if defined(__x86_64__) && defined(__has_attribute) && !defined(SPINDREL_NV12_BASELINE)
#if __has_attribute(target_clones)
#define NV12_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef NV12_CLONES
#define NV12_CLONES
#endif

#define NV12_INLINE static inline __attribute__((always_inline))

NV12_INLINE nv12_v16 nv12_load(const uint8_t *p)
{
    nv12_v16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

NV12_INLINE void nv12_store(uint8_t *p, nv12_v16 v) { memcpy(p, &v, sizeof v); }

/* Interleave units of U bytes of a and b, from their low halves (lo) or
 * high halves (hi): a0 b0 a1 b1 ... */
template <int U> NV12_INLINE nv12_v16 nv12_interleave_lo(nv12_v16 a, nv12_v16 b)
{
    if constexpr (U == 1)
        return NV12_SHUFFLE(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    else if constexpr (U == 2)
        return NV12_SHUFFLE(a, b, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    else if constexpr (U == 4)
        return NV12_SHUFFLE(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    else
        return NV12_SHUFFLE(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
}

template <int U> NV12_INLINE nv12_v16 nv12_interleave_hi(nv12_v16 a, nv12_v16 b)
{
    if constexpr (U == 1)
        return NV12_SHUFFLE(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    else if constexpr (U == 2)
        return NV12_SHUFFLE(a, b, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    else if constexpr (U == 4)
        return NV12_SHUFFLE(a, b, 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    else
        return NV12_SHUFFLE(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
}

/* One interleaving step over K rows: row pairs (2k, 2k+1) become vector k
 * (low halves) and vector K/2 + k (high halves). */
template <int U, size_t K> NV12_INLINE void nv12_interleave_rows(nv12_v16 *r)
{
    nv12_v16 t[K];
#pragma GCC unroll 16
    for (size_t k = 0; k < K / 2; k++) {
        t[k] = nv12_interleave_lo<U>(r[2 * k], r[2 * k + 1]);
        t[K / 2 + k] = nv12_interleave_hi<U>(r[2 * k], r[2 * k + 1]);
    }
#pragma GCC unroll 16
    for (size_t k = 0; k < K; k++)
        r[k] = t[k];
}

/* Index of the vector that holds column c after a transpose of K elements:
 * each step moves one more bit of the column from the position into the
 * vector index, so the column number ends up bit-reversed. */
template <size_t K> constexpr size_t nv12_column_slot(size_t c)
{
    return K == 16  ? ((c & 1) << 3 | (c & 2) << 1 | (c & 4) >> 1 | (c & 8) >> 3)
           : K == 8 ? ((c & 1) << 2 | (c & 2) | (c & 4) >> 2)
                    : ((c & 1) << 1 | (c & 2) >> 1);
}

/* Transposes K rows of K elements of N bytes (K = 16 / N: 1, 2 or 4) in
 * registers: afterwards r[nv12_column_slot<K>(c)] holds column c, from row 0
 * on. */
template <size_t N> NV12_INLINE void nv12_transpose(nv12_v16 *r)
{
    const size_t K = 16 / N;
    if constexpr (N == 1)
        nv12_interleave_rows<1, K>(r);
    if constexpr (N <= 2)
        nv12_interleave_rows<2, K>(r);
    nv12_interleave_rows<4, K>(r);
    nv12_interleave_rows<8, K>(r);
}

/* Moves the one element (x, y) of a quarter turn of a cols x rows plane.
 * Clockwise, element (x, y) goes to row x, column rows-1-y of the turned
 * plane; counter-clockwise to row cols-1-x, column y. */
template <size_t N, bool clockwise>
NV12_INLINE void nv12_quarter_turn_element(const uint8_t *src, uint8_t *dst, size_t cols,
                                           size_t rows, size_t x, size_t y)
{
    const size_t to = clockwise ? x * rows + (rows - 1 - y) : (cols - 1 - x) * rows + y;
    memcpy(dst + to * N, src + (y * cols + x) * N, N);
}

/* Turns the block of K x K elements whose top left is (x0, y0). Clockwise
 * the rows are taken bottom first, so that each transposed column comes out
 * already reversed. */
template <size_t N, bool clockwise>
NV12_INLINE void nv12_quarter_turn_block(const uint8_t *src, uint8_t *dst, size_t cols,
                                         size_t rows, size_t x0, size_t y0)
{
    const size_t K = 16 / N;
    nv12_v16 r[K];
#pragma GCC unroll 16
    for (size_t i = 0; i < K; i++)
        r[i] = nv12_load(src + ((y0 + (clockwise ? K - 1 - i : i)) * cols + x0) * N);
    nv12_transpose<N>(r);
#pragma GCC unroll 16
    for (size_t c = 0; c < K; c++) {
        const size_t to = clockwise ? (x0 + c) * rows + (rows - K - y0)
                                    : (cols - 1 - x0 - c) * rows + y0;
        nv12_store(dst + to * N, r[nv12_column_slot<K>(c)]);
    }
}

/* Quarter turn of a plane of cols x rows elements of N bytes (1: luma byte,
 * 2: chroma pair; the 16-bit kernels of p010_kernels.h add 2: luma sample
 * and 4: chroma pair). The blocks are walked in strips 16 blocks high: one
 * column of blocks in a strip writes 256 contiguous bytes of each of its
 * destination rows, in ascending order (clockwise the strips and the blocks
 * in them are taken bottom up), while the strip's source lines stay in L1
 * for the next columns of blocks that read on along them. Long ascending
 * runs of whole destination lines are what keeps a picture larger than the
 * caches near memory speed. */
template <size_t N, bool clockwise>
NV12_INLINE void nv12_quarter_turn(const uint8_t *src, uint8_t *dst, size_t cols, size_t rows)
{
    const size_t K = 16 / N, strip = 16 * K;
    const size_t block_cols = cols - cols % K, block_rows = rows - rows % K;
    for (size_t done = 0; done < block_rows; done += strip) {
        const size_t n = block_rows - done < strip ? block_rows - done : strip;
        const size_t y0 = clockwise ? block_rows - done - n : done;
        for (size_t x0 = 0; x0 < block_cols; x0 += K)
            for (size_t b = 0; b < n; b += K)
                nv12_quarter_turn_block<N, clockwise>(src, dst, cols, rows, x0,
                                                      clockwise ? y0 + n - K - b : y0 + b);
        for (size_t y = y0; y < y0 + n; y++)
            for (size_t x = block_cols; x < cols; x++)
                nv12_quarter_turn_element<N, clockwise>(src, dst, cols, rows, x, y);
    }
    for (size_t y = block_rows; y < rows; y++)
        for (size_t x = 0; x < cols; x++)
            nv12_quarter_turn_element<N, clockwise>(src, dst, cols, rows, x, y);
}

/* The elements (N bytes each) of a 64-bit word in reverse order. Reversing
 * the order of the bytes, of the 16-bit lanes or of the two 32-bit halves is
 * the same operation whichever end of the word the first byte in memory sits
 * at. */
template <size_t N> NV12_INLINE uint64_t nv12_reverse_word(uint64_t v)
{
    if constexpr (N == 1)
        return __builtin_bswap64(v);
    v = v << 32 | v >> 32;
    if constexpr (N == 4)
        return v;
    return (v & 0x0000FFFF0000FFFFull) << 16 | ((v >> 16) & 0x0000FFFF0000FFFFull);
}

/* Half turn of a plane of count elements of N bytes: the last element comes
 * first. Two words at a time: the byte shuffles of a vector reversal are
 * not in every instruction set (x86-64's baseline lacks them). */
template <size_t N>
NV12_INLINE void nv12_half_turn(const uint8_t *src, uint8_t *dst, size_t count)
{
    const size_t K = 16 / N;
    size_t i = 0;
#pragma GCC unroll 4
    for (; i + K <= count; i += K) {
        uint64_t a, b;
        memcpy(&a, src + i * N, 8);
        memcpy(&b, src + i * N + 8, 8);
        a = nv12_reverse_word<N>(a);
        b = nv12_reverse_word<N>(b);
        memcpy(dst + (count - i) * N - 16, &b, 8);
        memcpy(dst + (count - i) * N - 8, &a, 8);
    }
    for (; i < count; i++)
        memcpy(dst + (count - 1 - i) * N, src + i * N, N);
}

/* A unit that turns wider elements with the block loops above defines
 * NV12_BLOCK_LOOPS_ONLY and gets no NV12 turns of its own: the library holds
 * one compiled copy of those. */
#ifndef NV12_BLOCK_LOOPS_ONLY

/* The plane loops, named after the plane and the turn. */
static void luma_rotate90(const uint8_t *src, uint8_t *dst, size_t W, size_t H)
{
    nv12_quarter_turn<1, true>(src, dst, W, H);
}

static void chroma_rotate90(const uint8_t *src, uint8_t *dst, size_t w, size_t h)
{
    nv12_quarter_turn<2, true>(src, dst, w, h);
}

NV12_CLONES static void luma_rotate180(const uint8_t *src, uint8_t *dst, size_t W, size_t H)
{
    nv12_half_turn<1>(src, dst, W * H);
}

NV12_CLONES static void chroma_rotate180(const uint8_t *src, uint8_t *dst, size_t w, size_t h)
{
    nv12_half_turn<2>(src, dst, w * h);
}

static void luma_rotate270(const uint8_t *src, uint8_t *dst, size_t W, size_t H)
{
    nv12_quarter_turn<1, false>(src, dst, W, H);
}

static void chroma_rotate270(const uint8_t *src, uint8_t *dst, size_t w, size_t h)
{
    nv12_quarter_turn<2, false>(src, dst, w, h);
}

/* The three turns. Height 0 or less writes nothing, width 0 or less no luma;
 * chroma is turned only when both dimensions are at least 2. */

static void nv12_rotate90(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    luma_rotate90(src, dst, W, H);
    if (width >= 2 && height >= 2)
        chroma_rotate90(src + W * H, dst + W * H, W / 2, H / 2);
}

static void nv12_rotate180(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    luma_rotate180(src, dst, W, H);
    if (width >= 2 && height >= 2)
        chroma_rotate180(src + W * H, dst + W * H, W / 2, H / 2);
}

static void nv12_rotate270(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    luma_rotate270(src, dst, W, H);
    if (width >= 2 && height >= 2)
        chroma_rotate270(src + W * H, dst + W * H, W / 2, H / 2);
}

#endif /* NV12_BLOCK_LOOPS_ONLY */

#endif
