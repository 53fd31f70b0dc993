// The turn kernels alone, without the library or a test framework, so that
// they build with a bare cross compiler and run under qemu-user: every turn
// of a picture in the NV12 layout (byte samples) and in the P010/P016 layout
// (16-bit samples) against the row-order model over many sizes (odd, thin
// and past one strip of blocks), the guards, and the round trips. Word moves
// depend on byte order, and a 16-bit sample's two bytes come in one order on
// x86-64 and aarch64 and in the other on big-endian s390x: a kernel that
// split a sample or swapped its bytes shows up on every one of them as a
// value that is not the model's.
//
//   turn_kernels_test [nv12|p010]    (both without an argument)
#include "../src/p010_kernels.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "nv12_model.h"
#include "p010_model.h"

namespace {

typedef void (*kernel)(const uint8_t *, uint8_t *, int, int);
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
