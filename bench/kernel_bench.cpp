// The NV12 quarter turns at 1080p and 2160p, in bytes per second, next to
// memcpy of the same buffer (the bandwidth limit) and, when libyuv is
// installed, libyuv's plane rotation for luma plus its 16-bit plane rotation
// for the interleaved chroma pairs. The unit's object is linked in with its
// kernels visible (src/internals.h), built with the library's own flags.
#include "internals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/nv12_model.h"

#if SPINDREL_HAVE_LIBYUV
#include <libyuv/rotate.h>
#endif

namespace {

// Registers timed runs of the turns by 90, 180 and 270 degrees at two frame sizes, with inputs of
// one size identical so that their figures compare directly. Registration happens during static
// initialization, so the list is complete before the benchmark main runs. Each run prepares its
// buffers outside the timed loop, then reports frame bytes times iterations. The libyuv run checks
// its output against the kernel's before timing.
struct Size {
    int w, h;
};
const Size kSizes[] = {{1920, 1080}, {3840, 2160}};

// Luma takes w * h bytes and the interleaved chroma half as much again: 1920x1080 gives 3110400.
// The cast comes first so that the product is formed in size_t.
size_t nv12_bytes(Size s) { return (size_t)s.w * s.h * 3 / 2; }

std::vector<uint8_t> picture(Size s)
{
    std::vector<uint8_t> p(nv12_bytes(s));
    // A fixed nonzero seed repeats the same bytes on every run; zero would stay zero under the
    // xorshift steps.
    uint32_t x = 2463534242u;
    for (auto &b : p) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (uint8_t)x;
    }
    return p;
}

void bm_kernel(benchmark::State &state, int turn, Size s)
{
    std::vector<uint8_t> src = picture(s), dst(nv12_bytes(s));
    for (auto _ : state) {
        // The table starts at turn 1, so turn must be 1 to 3.
        _spindrel_keep[turn - 1](src.data(), dst.data(), s.w, s.h);
        // Without these two calls the compiler could drop writes to dst that nothing reads.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)nv12_bytes(s));
}

void bm_model(benchmark::State &state, int turn, Size s)
{
    std::vector<uint8_t> src = picture(s), dst(nv12_bytes(s));
    for (auto _ : state) {
        model_rotate(turn, src.data(), dst.data(), s.w, s.h);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)nv12_bytes(s));
}

void bm_memcpy(benchmark::State &state, Size s)
{
    std::vector<uint8_t> src = picture(s), dst(nv12_bytes(s));
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)nv12_bytes(s));
}

#if SPINDREL_HAVE_LIBYUV
void libyuv_rotate(int turn, const uint8_t *src, uint8_t *dst, Size s)
{
    const libyuv::RotationMode mode = turn == 1 ? libyuv::kRotate90
                                    : turn == 2 ? libyuv::kRotate180
                                                : libyuv::kRotate270;
    const int W = s.w, H = s.h, w = W / 2, h = H / 2;
    const bool quarter = turn != 2;
    // A quarter turn swaps the sides, so destination rows are H bytes apart.
    libyuv::RotatePlane(src, W, dst, quarter ? H : W, W, H, mode);
    // Each chroma pair moves as one 16-bit unit, which keeps its byte order. Strides count pairs:
    // a 1920x1080 source has 960, its 90-degree output 540. W * H is the chroma offset in either
    // orientation.
    libyuv::RotatePlane_16((const uint16_t *)(src + (size_t)W * H), w,
                           (uint16_t *)(dst + (size_t)W * H), quarter ? h : w, w, h, mode);
}

void bm_libyuv(benchmark::State &state, int turn, Size s)
{
    std::vector<uint8_t> src = picture(s), dst(nv12_bytes(s)), mine(nv12_bytes(s));
    libyuv_rotate(turn, src.data(), dst.data(), s);
    _spindrel_keep[turn - 1](src.data(), mine.data(), s.w, s.h);
    // A mismatch ends the run untimed, since speeds of differing results would not compare.
    if (dst != mine) {
        state.SkipWithError("libyuv's output differs from the kernel's");
        return;
    }
    for (auto _ : state) {
        libyuv_rotate(turn, src.data(), dst.data(), s);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)nv12_bytes(s));
}
#endif

// The return value carries nothing; it lets the initializer of registered make the call.
int register_all()
{
    for (Size s : kSizes) {
        std::string tag = std::to_string(s.w) + "x" + std::to_string(s.h);
        benchmark::RegisterBenchmark(("memcpy/" + tag).c_str(), bm_memcpy, s);
        for (int turn = 1; turn <= 3; turn++) {
            std::string name = "nv12_rotate" + std::to_string(turn * 90) + "/" + tag;
            benchmark::RegisterBenchmark(name.c_str(), bm_kernel, turn, s);
            benchmark::RegisterBenchmark(("row_order_model" + std::to_string(turn * 90) + "/" + tag).c_str(),
                                         bm_model, turn, s);
#if SPINDREL_HAVE_LIBYUV
            benchmark::RegisterBenchmark(("libyuv_rotate" + std::to_string(turn * 90) + "/" + tag).c_str(),
                                         bm_libyuv, turn, s);
#endif
        }
    }
    return 0;
}
const int registered = register_all();

} // namespace

BENCHMARK_MAIN();
