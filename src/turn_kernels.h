/*
 * spindrel's turn kernels: quarter, half and three-quarter turns of one
 * picture into a second buffer, in the NV12 layout (byte samples) and in the
 * P010/P016 layout (16-bit samples, for sources above 8 bits), each plane
 * read and written through its own row stride, so that a caller hands over
 * the planes where they lie, padding and all (a negative stride reads a
 * plane from its last row up). Compiled once in each build: in the
 * probe-only build inside its one unit, spindrel.cpp, with internal linkage;
 * in the engine build in the engine's object of its own,
 * src/engine/kernels.cpp, which gives the dispatch below external (hidden)
 * linkage for the video stage (src/engine/kernels.h). The standalone kernel
 * test, cross-compiled for other architectures, includes it alone.
 *
 * A plane is rows of cols elements of 1, 2 or 4 bytes: NV12 luma bytes,
 * NV12 chroma pairs and 16-bit luma samples, P010 chroma pairs. Chroma is
 * h rows of w pairs (w = W/2, h = H/2), so an odd last column or row has no
 * chroma. The kernels never look inside an element: the two bytes of a pair
 * or of a sample move together and keep their order. Offsets are formed in
 * size_t (and ptrdiff_t for strides) so that pictures past 2^31 pixels do
 * not overflow.
 *
 * The moves are words, not bytes. A quarter turn transposes 16 x 16 luma
 * bytes (8 x 8 chroma pairs, 4 x 4 P010 chroma pairs) at a time in
 * GCC/Clang vector registers with interleaving shuffles; shuffles name
 * vector elements, which sit in memory order on every byte order. A half
 * turn reverses 64-bit words: the bytes, the 16-bit lanes or the 32-bit
 * halves. So the same code serves little- and big-endian machines. Rows and
 * columns that a whole block does not cover are moved one element at a
 * time. Every source element is read once and every destination element
 * written once; nothing is held beyond the vectors of one block (a small
 * array that may sit on the stack).
 */
#ifndef SPINDREL_TURN_KERNELS_H
#define SPINDREL_TURN_KERNELS_H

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

/* Row y of a plane: strides are signed, and may be negative. */
NV12_INLINE const uint8_t *plane_row(const uint8_t *plane, ptrdiff_t stride, size_t y)
{
    return plane + (ptrdiff_t)y * stride;
}

NV12_INLINE uint8_t *plane_row(uint8_t *plane, ptrdiff_t stride, size_t y)
{
    return plane + (ptrdiff_t)y * stride;
}

/* Moves the one element (x, y) of a quarter turn of a cols x rows plane.
 * Clockwise, element (x, y) goes to row x, column rows-1-y of the turned
 * plane; counter-clockwise to row cols-1-x, column y. */
template <size_t N, bool clockwise>
NV12_INLINE void nv12_quarter_turn_element(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                                           ptrdiff_t dst_stride, size_t cols, size_t rows,
                                           size_t x, size_t y)
{
    uint8_t *to = clockwise ? plane_row(dst, dst_stride, x) + (rows - 1 - y) * N
                            : plane_row(dst, dst_stride, cols - 1 - x) + y * N;
    memcpy(to, plane_row(src, src_stride, y) + x * N, N);
}

/* Turns the block of K x K elements whose top left is (x0, y0). Clockwise
 * the rows are taken bottom first, so that each transposed column comes out
 * already reversed. */
template <size_t N, bool clockwise>
NV12_INLINE void nv12_quarter_turn_block(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                                         ptrdiff_t dst_stride, size_t cols, size_t rows,
                                         size_t x0, size_t y0)
{
    const size_t K = 16 / N;
    nv12_v16 r[K];
#pragma GCC unroll 16
    for (size_t i = 0; i < K; i++)
        r[i] = nv12_load(plane_row(src, src_stride, y0 + (clockwise ? K - 1 - i : i)) + x0 * N);
    nv12_transpose<N>(r);
#pragma GCC unroll 16
    for (size_t c = 0; c < K; c++) {
        uint8_t *to = clockwise ? plane_row(dst, dst_stride, x0 + c) + (rows - K - y0) * N
                                : plane_row(dst, dst_stride, cols - 1 - x0 - c) + y0 * N;
        nv12_store(to, r[nv12_column_slot<K>(c)]);
    }
}

/* Quarter turn of a plane of cols x rows elements of N bytes (1: NV12 luma
 * byte; 2: NV12 chroma pair or 16-bit luma sample; 4: P010 chroma pair). The
 * blocks are walked in strips 16 blocks high: one column of blocks in a
 * strip writes 256 contiguous bytes of each of its destination rows, in
 * ascending order (clockwise the strips and the blocks in them are taken
 * bottom up), while the strip's source lines stay in L1 for the next columns
 * of blocks that read on along them. Long ascending runs of whole
 * destination lines are what keeps a picture larger than the caches near
 * memory speed. */
template <size_t N, bool clockwise>
NV12_INLINE void nv12_quarter_turn(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                                   ptrdiff_t dst_stride, size_t cols, size_t rows)
{
    const size_t K = 16 / N, strip = 16 * K;
    const size_t block_cols = cols - cols % K, block_rows = rows - rows % K;
    for (size_t done = 0; done < block_rows; done += strip) {
        const size_t n = block_rows - done < strip ? block_rows - done : strip;
        const size_t y0 = clockwise ? block_rows - done - n : done;
        for (size_t x0 = 0; x0 < block_cols; x0 += K)
            for (size_t b = 0; b < n; b += K)
                nv12_quarter_turn_block<N, clockwise>(src, src_stride, dst, dst_stride, cols, rows,
                                                      x0, clockwise ? y0 + n - K - b : y0 + b);
        for (size_t y = y0; y < y0 + n; y++)
            for (size_t x = block_cols; x < cols; x++)
                nv12_quarter_turn_element<N, clockwise>(src, src_stride, dst, dst_stride, cols,
                                                        rows, x, y);
    }
    for (size_t y = block_rows; y < rows; y++)
        for (size_t x = 0; x < cols; x++)
            nv12_quarter_turn_element<N, clockwise>(src, src_stride, dst, dst_stride, cols, rows,
                                                    x, y);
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

/* One row of count elements of N bytes, reversed: the last element comes
 * first. Two words at a time: the byte shuffles of a vector reversal are
 * not in every instruction set (x86-64's baseline lacks them). */
template <size_t N>
NV12_INLINE void nv12_reverse_row(const uint8_t *src, uint8_t *dst, size_t count)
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

/* Half turn of a plane of cols x rows elements of N bytes: the last row,
 * reversed, comes first. A plane without padding on either side is one row
 * of them all, which keeps the word moves going across row ends. */
template <size_t N>
NV12_INLINE void nv12_half_turn(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                                ptrdiff_t dst_stride, size_t cols, size_t rows)
{
    if (rows == 0)
        return;
    const ptrdiff_t packed = (ptrdiff_t)(cols * N);
    if (src_stride == packed && dst_stride == packed) {
        nv12_reverse_row<N>(src, dst, cols * rows);
        return;
    }
    for (size_t y = 0; y < rows; y++)
        nv12_reverse_row<N>(plane_row(src, src_stride, y), plane_row(dst, dst_stride, rows - 1 - y),
                            cols);
}

/* The plane loops, named after the width of the plane's elements and the
 * turn: 8 for NV12 luma, 16 for NV12 chroma pairs and 16-bit luma (and each
 * plane of planar 10-bit 4:2:0), 32 for P010 chroma pairs. */
typedef void (*plane_kernel)(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                             ptrdiff_t dst_stride, size_t cols, size_t rows);

static void plane8_rotate90(const uint8_t *src, ptrdiff_t ss, uint8_t *dst, ptrdiff_t ds,
                            size_t cols, size_t rows)
{
    nv12_quarter_turn<1, true>(src, ss, dst, ds, cols, rows);
}

NV12_CLONES static void plane8_rotate180(const uint8_t *src, ptrdiff_t ss, uint8_t *dst,
                                         ptrdiff_t ds, size_t cols, size_t rows)
{
    nv12_half_turn<1>(src, ss, dst, ds, cols, rows);
}

static void plane8_rotate270(const uint8_t *src, ptrdiff_t ss, uint8_t *dst, ptrdiff_t ds,
                             size_t cols, size_t rows)
{
    nv12_quarter_turn<1, false>(src, ss, dst, ds, cols, rows);
}

static void plane16_rotate90(const uint8_t *src, ptrdiff_t ss, uint8_t *dst, ptrdiff_t ds,
                             size_t cols, size_t rows)
{
    nv12_quarter_turn<2, true>(src, ss, dst, ds, cols, rows);
}

NV12_CLONES static void plane16_rotate180(const uint8_t *src, ptrdiff_t ss, uint8_t *dst,
                                          ptrdiff_t ds, size_t cols, size_t rows)
{
    nv12_half_turn<2>(src, ss, dst, ds, cols, rows);
}

static void plane16_rotate270(const uint8_t *src, ptrdiff_t ss, uint8_t *dst, ptrdiff_t ds,
                              size_t cols, size_t rows)
{
    nv12_quarter_turn<2, false>(src, ss, dst, ds, cols, rows);
}

static void plane32_rotate90(const uint8_t *src, ptrdiff_t ss, uint8_t *dst, ptrdiff_t ds,
                             size_t cols, size_t rows)
{
    nv12_quarter_turn<4, true>(src, ss, dst, ds, cols, rows);
}

NV12_CLONES static void plane32_rotate180(const uint8_t *src, ptrdiff_t ss, uint8_t *dst,
                                          ptrdiff_t ds, size_t cols, size_t rows)
{
    nv12_half_turn<4>(src, ss, dst, ds, cols, rows);
}

static void plane32_rotate270(const uint8_t *src, ptrdiff_t ss, uint8_t *dst, ptrdiff_t ds,
                              size_t cols, size_t rows)
{
    nv12_quarter_turn<4, false>(src, ss, dst, ds, cols, rows);
}

/* What the dispatch below and the picture turns after it are given: internal
 * linkage unless the including unit says otherwise (the engine's kernels
 * object, and the unit compiled for white-box tests). */
#ifndef TURN_KERNEL
#define TURN_KERNEL static
#endif

/* The one dispatch, by element size (1, 2 or 4 bytes) and turn (quarter
 * turns clockwise, 1 to 3): turns a plane of cols x rows elements into one
 * of rows x cols (cols x rows for a half turn). Any other size or turn
 * writes nothing. */
TURN_KERNEL void plane_turn(int turn, size_t element, const uint8_t *src, ptrdiff_t src_stride,
                            uint8_t *dst, ptrdiff_t dst_stride, size_t cols, size_t rows)
{
    static const plane_kernel k_plane_turns[3][3] = {
        {plane8_rotate90, plane8_rotate180, plane8_rotate270},
        {plane16_rotate90, plane16_rotate180, plane16_rotate270},
        {plane32_rotate90, plane32_rotate180, plane32_rotate270}};
    const int size = element == 1 ? 0 : element == 2 ? 1
                                    : element == 4   ? 2
                                                     : -1;
    if (size < 0 || turn < 1 || turn > 3)
        return;
    k_plane_turns[size][turn - 1](src, src_stride, dst, dst_stride, cols, rows);
}

/* Turns a picture of two planes, luma and interleaved chroma, of width x
 * height samples of sample bytes (1: NV12, 2: P010), each plane through its
 * own pointer and row stride. Height 0 or less writes nothing, width 0 or
 * less no luma; chroma is turned only when both dimensions are at least 2. */
TURN_KERNEL void picture_turn(int turn, size_t sample, const uint8_t *const src[2],
                              const ptrdiff_t src_stride[2], uint8_t *const dst[2],
                              const ptrdiff_t dst_stride[2], int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    plane_turn(turn, sample, src[0], src_stride[0], dst[0], dst_stride[0], W, H);
    if (width >= 2 && height >= 2)
        plane_turn(turn, 2 * sample, src[1], src_stride[1], dst[1], dst_stride[1], W / 2, H / 2);
}

/* A picture without row padding: luma W x H samples, chroma straight after
 * it; the turned picture likewise, OW = H wide for a quarter turn. */
static inline void packed_picture_turn(int turn, size_t sample, const uint8_t *src, uint8_t *dst,
                                       int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    const size_t OW = turn & 1 ? H : W, luma = W * H * sample;
    const uint8_t *const s[2] = {src, src + luma};
    uint8_t *const d[2] = {dst, dst + luma};
    const ptrdiff_t ss[2] = {(ptrdiff_t)(W * sample), (ptrdiff_t)(W / 2 * 2 * sample)};
    const ptrdiff_t ds[2] = {(ptrdiff_t)(OW * sample), (ptrdiff_t)(OW / 2 * 2 * sample)};
    picture_turn(turn, sample, s, ss, d, ds, width, height);
}

/* The three NV12 turns of packed pictures, the probe-only build's kernels. */
TURN_KERNEL void nv12_rotate90(const uint8_t *src, uint8_t *dst, int width, int height)
{
    packed_picture_turn(1, 1, src, dst, width, height);
}

TURN_KERNEL void nv12_rotate180(const uint8_t *src, uint8_t *dst, int width, int height)
{
    packed_picture_turn(2, 1, src, dst, width, height);
}

TURN_KERNEL void nv12_rotate270(const uint8_t *src, uint8_t *dst, int width, int height)
{
    packed_picture_turn(3, 1, src, dst, width, height);
}

#endif
