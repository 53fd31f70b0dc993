// The 16-bit kernels alone, like nv12_kernels_test: every turn of a picture
// in the P010/P016 layout against the row-order model over many sizes, the
// guards and the round trips, built with a bare cross compiler and run under
// qemu-user. Samples are two bytes whose order differs between x86-64 and
// aarch64 on one side and big-endian s390x on the other; a kernel that
// split a sample or swapped its bytes shows up on every one of them as a
// value that is not the model's.
#include "../src/p010_kernels.h"

#include <cstdio>
#include <vector>

#include "p010_model.h"

// The NV12 kernels come with the header; nv12_kernels_test checks them.
// Naming them here keeps the compiler from calling them unused.
[[maybe_unused]] static const void *const kNv12[] = {(const void *)nv12_rotate90,
                                                     (const void *)nv12_rotate180,
                                                     (const void *)nv12_rotate270};

namespace {

typedef void (*kernel)(const uint8_t *, uint8_t *, int, int);
const kernel kTurns[3] = {p010_rotate90, p010_rotate180, p010_rotate270};

int g_passed = 0, g_failed = 0;

void check(bool ok, const char *what, int W, int H, int turn)
{
    if (ok) {
        g_passed++;
        return;
    }
    g_failed++;
    std::printf("FAILED: %s, %dx%d, turn %d\n", what, W, H, turn * 90);
}

size_t p010_size(int W, int H)
{
    if (W <= 0 || H <= 0)
        return 0;
    return 2 * ((size_t)W * H + 2 * (size_t)(W / 2) * (H / 2));
}

// Bytes past the picture that no turn may touch.
const size_t kGuard = 64;

// Random samples, written as 16-bit values so that both bytes of each differ.
std::vector<uint8_t> picture(int W, int H, uint32_t seed)
{
    std::vector<uint8_t> p(p010_size(W, H) + kGuard);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i + 1 < p.size(); i += 2) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        model_put(p.data(), (long)(i / 2), (uint16_t)(x >> 16));
    }
    return p;
}

void matches_model(int W, int H)
{
    std::vector<uint8_t> src = picture(W, H, (uint32_t)(W * 7919 + H));
    for (int turn = 1; turn <= 3; turn++) {
        std::vector<uint8_t> want(p010_size(W, H) + kGuard, 0xEE);
        std::vector<uint8_t> got(want);
        model_rotate16(turn, src.data(), want.data(), W, H);
        kTurns[turn - 1](src.data(), got.data(), W, H);
        check(got == want, "differs from the model", W, H, turn);
    }
}

// 4x2: luma samples L0..L7 (10-bit values in the high bits, as P010 holds
// them), one chroma row of pairs P and Q, each sample with two distinct
// bytes; read back as values.
void small_picture_turns_as_drawn()
{
    const uint16_t L[8] = {0x0040, 0x1080, 0x20C0, 0x3100, 0x4140, 0x5180, 0x61C0, 0xFFC0};
    const uint16_t P0 = 0x8040, P1 = 0x7FC0, Q0 = 0x0A80, Q1 = 0xF500;
    const uint16_t src[12] = {L[0], L[1], L[2], L[3], L[4], L[5], L[6], L[7], P0, P1, Q0, Q1};
    const uint16_t want[3][12] = {
        {L[4], L[0], L[5], L[1], L[6], L[2], L[7], L[3], P0, P1, Q0, Q1},
        {L[7], L[6], L[5], L[4], L[3], L[2], L[1], L[0], Q0, Q1, P0, P1},
        {L[3], L[7], L[2], L[6], L[1], L[5], L[0], L[4], Q0, Q1, P0, P1}};
    for (int turn = 1; turn <= 3; turn++) {
        uint16_t dst[12] = {0};
        kTurns[turn - 1]((const uint8_t *)src, (uint8_t *)dst, 4, 2);
        check(std::vector<uint16_t>(dst, dst + 12) ==
                  std::vector<uint16_t>(want[turn - 1], want[turn - 1] + 12),
              "4x2 picture", 4, 2, turn);
    }
}

void non_positive_dimensions_write_nothing()
{
    const int dims[][2] = {{16, 0}, {16, -3}, {0, 16}, {-5, 16}, {0, 0}, {-1, -1}};
    std::vector<uint8_t> src(8192, 1);
    for (auto &d : dims)
        for (int turn = 1; turn <= 3; turn++) {
            std::vector<uint8_t> dst(8192, 0xEE);
            kTurns[turn - 1](src.data(), dst.data(), d[0], d[1]);
            check(dst == std::vector<uint8_t>(8192, 0xEE), "wrote with a non-positive dimension",
                  d[0], d[1], turn);
        }
}

void turns_compose_and_undo(int W, int H)
{
    const size_t n = p010_size(W, H);
    std::vector<uint8_t> src = picture(W, H, 11);
    src.resize(n);
    std::vector<uint8_t> a(n), b(n), c(n), d(n);
    p010_rotate90(src.data(), a.data(), W, H);
    p010_rotate270(a.data(), b.data(), H, W);
    check(b == src, "90 then 270", W, H, 1);
    p010_rotate90(a.data(), b.data(), H, W);
    p010_rotate180(src.data(), c.data(), W, H);
    check(b == c, "90 twice is 180", W, H, 2);
    p010_rotate180(c.data(), d.data(), W, H);
    check(d == src, "180 twice", W, H, 2);
    p010_rotate90(b.data(), c.data(), W, H);
    p010_rotate90(c.data(), d.data(), H, W);
    check(d == src, "four quarter turns", W, H, 1);
}

} // namespace

int main()
{
    // Every size up to 40 x 40 covers each remainder of the 8-sample luma
    // blocks and of the 4-pair chroma blocks, odd and thin pictures included.
    for (int W = 1; W <= 40; W++)
        for (int H = 1; H <= 40; H++)
            matches_model(W, H);
    // Long thin pictures, and pictures past one strip of blocks (128 luma
    // rows, 64 chroma rows) in either direction, with ragged edges.
    const int larger[][2] = {{1, 1000}, {1000, 1}, {2, 999}, {999, 2}, {47, 513}, {513, 47},
                             {130, 266}, {266, 130}, {258, 530}, {640, 360}, {333, 17},
                             {1920, 1080}};
    for (auto &s : larger)
        matches_model(s[0], s[1]);
    small_picture_turns_as_drawn();
    non_positive_dimensions_write_nothing();
    const int even[][2] = {{2, 2}, {16, 8}, {64, 36}, {320, 180}, {512, 272}};
    for (auto &s : even)
        turns_compose_and_undo(s[0], s[1]);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
