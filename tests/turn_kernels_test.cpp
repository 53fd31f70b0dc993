// The turn kernels alone, without the library or a test framework, so that
// they build with a bare cross compiler and run under qemu-user: every turn
// of a picture in the NV12 layout (byte samples) and in the P010/P016 layout
// (16-bit samples) against the row-order model over many sizes (odd, thin
// and past one strip of blocks), the guards, and the round trips. Word moves
// depend on byte order, and a 16-bit sample's two bytes come in one order on
// x86-64 and aarch64 and in the other on big-endian s390x: a kernel that
// split a sample or swapped its bytes shows up on every one of them as a
// value that is not the model's. The planes are also handed over with row
// padding on either side, and read from their last row up (a negative
// stride), as the engine hands over a decoder's pictures.
//
//   turn_kernels_test [nv12|p010]    (both without an argument)
#include "../src/turn_kernels.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "nv12_model.h"
#include "p010_model.h"

namespace {

typedef void (*kernel)(const uint8_t *, uint8_t *, int, int);

// The P010 turns of packed pictures, through the same dispatch as NV12's.
void p010_rotate90(const uint8_t *src, uint8_t *dst, int W, int H)
{
    packed_picture_turn(1, 2, src, dst, W, H);
}
void p010_rotate180(const uint8_t *src, uint8_t *dst, int W, int H)
{
    packed_picture_turn(2, 2, src, dst, W, H);
}
void p010_rotate270(const uint8_t *src, uint8_t *dst, int W, int H)
{
    packed_picture_turn(3, 2, src, dst, W, H);
}
typedef void (*model)(int turn, const uint8_t *src, uint8_t *dst, int W, int H);

// One picture layout: the size of its samples, its three turns (entry k-1
// turns k quarter turns clockwise) and its model.
struct Layout {
    const char *name;
    size_t sample;
    kernel turns[3];
    model rotate;
};

const Layout kNv12 = {"nv12", 1, {nv12_rotate90, nv12_rotate180, nv12_rotate270}, model_rotate};
const Layout kP010 = {"p010", 2, {p010_rotate90, p010_rotate180, p010_rotate270}, model_rotate16};

int g_passed = 0, g_failed = 0;

void check(const Layout &L, bool ok, const char *what, int W, int H, int turn)
{
    if (ok) {
        g_passed++;
        return;
    }
    g_failed++;
    std::printf("FAILED: %s: %s, %dx%d, turn %d\n", L.name, what, W, H, turn * 90);
}

size_t picture_size(const Layout &L, int W, int H)
{
    if (W <= 0 || H <= 0)
        return 0;
    return L.sample * ((size_t)W * H + 2 * (size_t)(W / 2) * (H / 2));
}

// Bytes past the picture that no turn may touch.
const size_t kGuard = 64;

// Random samples; 16-bit ones written as values, so that both bytes of each
// differ.
std::vector<uint8_t> picture(const Layout &L, int W, int H, uint32_t seed)
{
    std::vector<uint8_t> p(picture_size(L, W, H) + kGuard);
    uint32_t x = seed * 2654435761u + 1;
    if (L.sample == 1) {
        for (auto &b : p) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = (uint8_t)(x >> 24);
        }
    } else {
        for (size_t i = 0; i + 1 < p.size(); i += 2) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            model_put(p.data(), (long)(i / 2), (uint16_t)(x >> 16));
        }
    }
    return p;
}

void matches_model(const Layout &L, int W, int H)
{
    std::vector<uint8_t> src = picture(L, W, H, (uint32_t)(W * 7919 + H));
    for (int turn = 1; turn <= 3; turn++) {
        std::vector<uint8_t> want(picture_size(L, W, H) + kGuard, 0xEE);
        std::vector<uint8_t> got(want);
        L.rotate(turn, src.data(), want.data(), W, H);
        L.turns[turn - 1](src.data(), got.data(), W, H);
        check(L, got == want, "differs from the model", W, H, turn);
    }
}

// A 4x2 picture: luma samples L0..L7, one chroma row of pairs P and Q; read
// back as samples.
template <typename S>
void small_picture_turns_as_drawn(const Layout &L, const S (&src)[12], const S (&want)[3][12])
{
    for (int turn = 1; turn <= 3; turn++) {
        S dst[12] = {0};
        L.turns[turn - 1]((const uint8_t *)src, (uint8_t *)dst, 4, 2);
        check(L, std::vector<S>(dst, dst + 12) == std::vector<S>(want[turn - 1], want[turn - 1] + 12),
              "4x2 picture", 4, 2, turn);
    }
}

void small_pictures_turn_as_drawn(const Layout &L)
{
    if (L.sample == 1) {
        const uint8_t src[12] = {0, 1, 2, 3, 4, 5, 6, 7, 'P', 'p', 'Q', 'q'};
        const uint8_t want[3][12] = {{4, 0, 5, 1, 6, 2, 7, 3, 'P', 'p', 'Q', 'q'},
                                     {7, 6, 5, 4, 3, 2, 1, 0, 'Q', 'q', 'P', 'p'},
                                     {3, 7, 2, 6, 1, 5, 0, 4, 'Q', 'q', 'P', 'p'}};
        small_picture_turns_as_drawn(L, src, want);
        return;
    }
    // 10-bit values in the high bits, as P010 holds them, each sample with
    // two distinct bytes.
    const uint16_t Y[8] = {0x0040, 0x1080, 0x20C0, 0x3100, 0x4140, 0x5180, 0x61C0, 0xFFC0};
    const uint16_t P0 = 0x8040, P1 = 0x7FC0, Q0 = 0x0A80, Q1 = 0xF500;
    const uint16_t src[12] = {Y[0], Y[1], Y[2], Y[3], Y[4], Y[5], Y[6], Y[7], P0, P1, Q0, Q1};
    const uint16_t want[3][12] = {
        {Y[4], Y[0], Y[5], Y[1], Y[6], Y[2], Y[7], Y[3], P0, P1, Q0, Q1},
        {Y[7], Y[6], Y[5], Y[4], Y[3], Y[2], Y[1], Y[0], Q0, Q1, P0, P1},
        {Y[3], Y[7], Y[2], Y[6], Y[1], Y[5], Y[0], Y[4], Q0, Q1, P0, P1}};
    small_picture_turns_as_drawn(L, src, want);
}

void non_positive_dimensions_write_nothing(const Layout &L)
{
    const int dims[][2] = {{16, 0}, {16, -3}, {0, 16}, {-5, 16}, {0, 0}, {-1, -1}};
    const size_t n = 4096 * L.sample;
    std::vector<uint8_t> src(n, 1);
    for (auto &d : dims)
        for (int turn = 1; turn <= 3; turn++) {
            std::vector<uint8_t> dst(n, 0xEE);
            L.turns[turn - 1](src.data(), dst.data(), d[0], d[1]);
            check(L, dst == std::vector<uint8_t>(n, 0xEE), "wrote with a non-positive dimension",
                  d[0], d[1], turn);
        }
}

// A picture's two planes, each row followed by pad bytes: from packed (the
// model's layout) into a padded copy, and back.
struct Padded {
    std::vector<uint8_t> bytes;
    size_t row[2], stride[2], rows[2], offset[2];
};

Padded padded(const Layout &L, int W, int H, size_t pad, uint8_t fill)
{
    Padded p;
    p.row[0] = L.sample * W;
    p.row[1] = L.sample * 2 * (W / 2);
    p.rows[0] = H;
    p.rows[1] = H / 2;
    p.stride[0] = p.row[0] + pad;
    p.stride[1] = p.row[1] + pad;
    p.offset[0] = 0;
    p.offset[1] = p.stride[0] * p.rows[0];
    p.bytes.assign(p.offset[1] + p.stride[1] * p.rows[1] + kGuard, fill);
    return p;
}

void pack_into(Padded &p, const uint8_t *packed)
{
    for (int k = 0; k < 2; k++)
        for (size_t y = 0; y < p.rows[k]; y++)
            std::memcpy(&p.bytes[p.offset[k] + y * p.stride[k]], packed, p.row[k]),
                packed += p.row[k];
}

// The padded copy's planes packed again, and whether every pad byte still
// holds fill.
bool unpack(const Padded &p, uint8_t *packed, uint8_t fill)
{
    bool pads_kept = true;
    for (int k = 0; k < 2; k++)
        for (size_t y = 0; y < p.rows[k]; y++) {
            const uint8_t *r = &p.bytes[p.offset[k] + y * p.stride[k]];
            std::memcpy(packed, r, p.row[k]);
            packed += p.row[k];
            for (size_t i = p.row[k]; i < p.stride[k]; i++)
                pads_kept = pads_kept && r[i] == fill;
        }
    for (size_t i = p.offset[1] + p.stride[1] * p.rows[1]; i < p.bytes.size(); i++)
        pads_kept = pads_kept && p.bytes[i] == fill;
    return pads_kept;
}

// The picture with its rows in reverse order, plane by plane.
std::vector<uint8_t> upside_down(const Layout &L, const std::vector<uint8_t> &src, int W, int H)
{
    std::vector<uint8_t> out(src);
    const size_t row[2] = {L.sample * W, L.sample * 2 * (W / 2)};
    const size_t rows[2] = {(size_t)H, (size_t)H / 2};
    size_t at = 0;
    for (int k = 0; k < 2; k++) {
        for (size_t y = 0; y < rows[k]; y++)
            std::memcpy(&out[at + y * row[k]], &src[at + (rows[k] - 1 - y) * row[k]], row[k]);
        at += row[k] * rows[k];
    }
    return out;
}

// Every turn through the strided dispatch, with src_pad and dst_pad bytes
// after each source and destination row, the source read top down or (flip)
// from its last row up, against the model of the packed picture; no pad
// byte of the destination may change.
void strided_matches_model(const Layout &L, int W, int H, size_t src_pad, size_t dst_pad,
                           bool flip)
{
    std::vector<uint8_t> src = picture(L, W, H, (uint32_t)(W * 31 + H));
    Padded in = padded(L, W, H, src_pad, 0x5A);
    pack_into(in, src.data());
    const std::vector<uint8_t> seen = flip ? upside_down(L, src, W, H) : src;
    for (int turn = 1; turn <= 3; turn++) {
        const int OW = turn == 2 ? W : H, OH = turn == 2 ? H : W;
        std::vector<uint8_t> want(picture_size(L, W, H) + kGuard, 0xEE);
        L.rotate(turn, seen.data(), want.data(), W, H);
        Padded out = padded(L, OW, OH, dst_pad, 0xEE);
        const uint8_t *s[2];
        ptrdiff_t ss[2];
        for (int k = 0; k < 2; k++) {
            const uint8_t *first = &in.bytes[in.offset[k]];
            const size_t last = in.rows[k] ? in.rows[k] - 1 : 0;
            s[k] = flip ? first + last * in.stride[k] : first;
            ss[k] = flip ? -(ptrdiff_t)in.stride[k] : (ptrdiff_t)in.stride[k];
        }
        uint8_t *const d[2] = {&out.bytes[out.offset[0]], &out.bytes[out.offset[1]]};
        const ptrdiff_t ds[2] = {(ptrdiff_t)out.stride[0], (ptrdiff_t)out.stride[1]};
        picture_turn(turn, L.sample, s, ss, d, ds, W, H);
        std::vector<uint8_t> got(want.size(), 0xEE);
        const bool pads_kept = unpack(out, got.data(), 0xEE);
        check(L, got == want, flip ? "strided, last row up, differs from the model"
                                   : "strided differs from the model",
              W, H, turn);
        check(L, pads_kept, "wrote into a row's padding", W, H, turn);
    }
}

void turns_compose_and_undo(const Layout &L, int W, int H)
{
    const size_t n = picture_size(L, W, H);
    std::vector<uint8_t> src = picture(L, W, H, 11);
    src.resize(n);
    std::vector<uint8_t> a(n), b(n), c(n), d(n);
    kernel r90 = L.turns[0], r180 = L.turns[1], r270 = L.turns[2];
    r90(src.data(), a.data(), W, H);
    r270(a.data(), b.data(), H, W);
    check(L, b == src, "90 then 270", W, H, 1);
    r90(a.data(), b.data(), H, W);
    r180(src.data(), c.data(), W, H);
    check(L, b == c, "90 twice is 180", W, H, 2);
    r180(c.data(), d.data(), W, H);
    check(L, d == src, "180 twice", W, H, 2);
    r90(b.data(), c.data(), W, H);
    r90(c.data(), d.data(), H, W);
    check(L, d == src, "four quarter turns", W, H, 1);
}

void run_all(const Layout &L)
{
    // Every size up to 40 x 40 covers each remainder of the blocks (16 luma
    // bytes and 8 chroma pairs for NV12, 8 luma samples and 4 pairs for
    // P010), odd and thin pictures included.
    for (int W = 1; W <= 40; W++)
        for (int H = 1; H <= 40; H++)
            matches_model(L, W, H);
    // Long thin pictures, and pictures past one strip of blocks (256 luma
    // rows and 128 chroma rows for NV12, half that for P010) in either
    // direction, with ragged edges.
    const int larger[][2] = {{1, 1000}, {1000, 1}, {2, 999}, {999, 2}, {47, 513}, {513, 47},
                             {130, 266}, {266, 130}, {258, 530}, {530, 258}, {640, 360},
                             {333, 17}, {1920, 1080}};
    for (auto &s : larger)
        matches_model(L, s[0], s[1]);
    // Row padding in the source, the destination or both: none, less than
    // an element, an odd count, whole vectors, a 64-byte alignment's worth;
    // read top down and from the last row up.
    const struct {
        int W, H;
        size_t src_pad, dst_pad;
    } strided[] = {{1, 1, 3, 5},      {2, 2, 1, 0},      {5, 3, 0, 7},     {16, 16, 16, 0},
                   {17, 9, 0, 16},    {33, 40, 13, 3},   {40, 33, 64, 64}, {64, 36, 48, 1},
                   {130, 266, 62, 2}, {266, 130, 2, 62}, {333, 17, 5, 11}, {1, 300, 31, 0},
                   {300, 1, 0, 31},   {640, 360, 128, 0}};
    for (auto &c : strided)
        for (bool flip : {false, true})
            strided_matches_model(L, c.W, c.H, c.src_pad, c.dst_pad, flip);
    small_pictures_turn_as_drawn(L);
    non_positive_dimensions_write_nothing(L);
    const int even[][2] = {{2, 2}, {16, 8}, {64, 36}, {320, 180}, {512, 272}};
    for (auto &s : even)
        turns_compose_and_undo(L, s[0], s[1]);
}

} // namespace

int main(int argc, char **argv)
{
    const char *only = argc > 1 ? argv[1] : nullptr;
    int ran = 0;
    for (const Layout *L : {&kNv12, &kP010})
        if (!only || !std::strcmp(only, L->name)) {
            run_all(*L);
            ran++;
        }
    if (!ran) {
        std::printf("no layout named %s (nv12, p010)\n", only);
        return 2;
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
