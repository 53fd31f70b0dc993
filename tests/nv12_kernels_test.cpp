// The NV12 kernels alone, without the library or a test framework, so that
// they build with a bare cross compiler and run under qemu-user: every turn
// against the row-order model over many sizes (odd, thin and past one strip
// of blocks), the guards, and the round trips. Word moves depend on byte
// order; this runs on x86-64, aarch64 and big-endian s390x.
#include "../src/nv12_kernels.h"

#include <cstdio>
#include <vector>

#include "nv12_model.h"

namespace {

typedef void (*kernel)(const uint8_t *, uint8_t *, int, int);
const kernel kTurns[3] = {nv12_rotate90, nv12_rotate180, nv12_rotate270};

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

size_t nv12_size(int W, int H)
{
    if (W <= 0 || H <= 0)
        return 0;
    return (size_t)W * H + 2 * (size_t)(W / 2) * (H / 2);
}

// Bytes past the picture that no turn may touch.
const size_t kGuard = 64;

std::vector<uint8_t> picture(int W, int H, uint32_t seed)
{
    std::vector<uint8_t> p(nv12_size(W, H) + kGuard);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : p) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (uint8_t)(x >> 24);
    }
    return p;
}

void matches_model(int W, int H)
{
    std::vector<uint8_t> src = picture(W, H, (uint32_t)(W * 7919 + H));
    for (int turn = 1; turn <= 3; turn++) {
        std::vector<uint8_t> want(nv12_size(W, H) + kGuard, 0xEE);
        std::vector<uint8_t> got(want);
        model_rotate(turn, src.data(), want.data(), W, H);
        kTurns[turn - 1](src.data(), got.data(), W, H);
        check(got == want, "differs from the model", W, H, turn);
    }
}

void small_picture_turns_as_drawn()
{
    // 4x2: luma L0..L7, one chroma row P Q.
    const uint8_t src[12] = {0, 1, 2, 3, 4, 5, 6, 7, 'P', 'p', 'Q', 'q'};
    const uint8_t want[3][12] = {{4, 0, 5, 1, 6, 2, 7, 3, 'P', 'p', 'Q', 'q'},
                                 {7, 6, 5, 4, 3, 2, 1, 0, 'Q', 'q', 'P', 'p'},
                                 {3, 7, 2, 6, 1, 5, 0, 4, 'Q', 'q', 'P', 'p'}};
    for (int turn = 1; turn <= 3; turn++) {
        uint8_t dst[12] = {0};
        kTurns[turn - 1](src, dst, 4, 2);
        check(std::vector<uint8_t>(dst, dst + 12) == std::vector<uint8_t>(want[turn - 1], want[turn - 1] + 12),
              "4x2 picture", 4, 2, turn);
    }
}

void non_positive_dimensions_write_nothing()
{
    const int dims[][2] = {{16, 0}, {16, -3}, {0, 16}, {-5, 16}, {0, 0}, {-1, -1}};
    std::vector<uint8_t> src(4096, 1);
    for (auto &d : dims)
        for (int turn = 1; turn <= 3; turn++) {
            std::vector<uint8_t> dst(4096, 0xEE);
            kTurns[turn - 1](src.data(), dst.data(), d[0], d[1]);
            check(dst == std::vector<uint8_t>(4096, 0xEE), "wrote with a non-positive dimension",
                  d[0], d[1], turn);
        }
}

void turns_compose_and_undo(int W, int H)
{
    const size_t n = nv12_size(W, H);
    std::vector<uint8_t> src = picture(W, H, 11);
    src.resize(n);
    std::vector<uint8_t> a(n), b(n), c(n), d(n);
    nv12_rotate90(src.data(), a.data(), W, H);
    nv12_rotate270(a.data(), b.data(), H, W);
    check(b == src, "90 then 270", W, H, 1);
    nv12_rotate90(a.data(), b.data(), H, W);
    nv12_rotate180(src.data(), c.data(), W, H);
    check(b == c, "90 twice is 180", W, H, 2);
    nv12_rotate180(c.data(), d.data(), W, H);
    check(d == src, "180 twice", W, H, 2);
    nv12_rotate90(b.data(), c.data(), W, H);
    nv12_rotate90(c.data(), d.data(), H, W);
    check(d == src, "four quarter turns", W, H, 1);
}

} // namespace

int main()
{
    // Every size up to 40 x 40 covers each remainder of the 16-byte blocks
    // and of the 8-pair chroma blocks, odd and thin pictures included.
    for (int W = 1; W <= 40; W++)
        for (int H = 1; H <= 40; H++)
            matches_model(W, H);
    // Long thin pictures, and pictures past one strip of blocks (256 luma
    // rows, 128 chroma rows) in either direction, with ragged edges.
    const int larger[][2] = {{1, 1000}, {1000, 1}, {2, 999}, {999, 2}, {47, 513}, {513, 47},
                             {258, 530}, {530, 258}, {640, 360}, {333, 17}, {1920, 1080}};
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
