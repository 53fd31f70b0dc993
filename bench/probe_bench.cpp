// spindrel_probe, through the shared library as a host calls it, next to the
// bare libavformat sequence every probe pays (open, find stream information,
// close), in the same process. Each iteration runs both, alternating which
// goes first, so drift and cache effects fall on both alike. The probe's own
// work (the stdio size step and the text) is the whole difference.
//
//   probe_bench FILE... [benchmark flags]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "spindrel.h"

namespace {

struct Totals {
    std::string file;
    double floor_ns = 0, probe_ns = 0;
};
std::vector<Totals> g_totals;

void libavformat_floor(const char *path)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0)
        return;
    avformat_find_stream_info(fmt, nullptr);
    avformat_close_input(&fmt);
}

double elapsed_ns(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void bm_probe_vs_floor(benchmark::State &state, size_t k)
{
    const char *path = g_totals[k].file.c_str();
    double floor_ns = 0, probe_ns = 0;
    bool probe_first = false;
    for (auto _ : state) {
        for (int half = 0; half < 2; half++) {
            auto t0 = std::chrono::steady_clock::now();
            if ((half == 0) == probe_first) {
                benchmark::DoNotOptimize(spindrel_probe(path));
                probe_ns += elapsed_ns(t0);
            } else {
                libavformat_floor(path);
                floor_ns += elapsed_ns(t0);
            }
        }
        probe_first = !probe_first;
    }
    const double n = (double)state.iterations();
    state.counters["floor_us"] = floor_ns / n / 1e3;
    state.counters["probe_us"] = probe_ns / n / 1e3;
    state.counters["ratio"] = probe_ns / floor_ns;
    g_totals[k].floor_ns = floor_ns / n;
    g_totals[k].probe_ns = probe_ns / n;
}

} // namespace

int main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_QUIET);
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; i++)
        g_totals.push_back({argv[i]});
    if (g_totals.empty()) {
        std::fprintf(stderr, "usage: probe_bench FILE... [benchmark flags]\n");
        return 2;
    }
    for (size_t k = 0; k < g_totals.size(); k++) {
        std::string name = g_totals[k].file.substr(g_totals[k].file.rfind('/') + 1);
        benchmark::RegisterBenchmark(("probe_vs_floor/" + name).c_str(), bm_probe_vs_floor, k)
            ->MinTime(2.0)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double floor_sum = 0, probe_sum = 0;
    std::printf("\n| file | libavformat floor (us) | spindrel_probe (us) | ratio |\n|---|---:|---:|---:|\n");
    for (const Totals &t : g_totals) {
        std::printf("| %s | %.1f | %.1f | %.4f |\n",
                    t.file.substr(t.file.rfind('/') + 1).c_str(), t.floor_ns / 1e3,
                    t.probe_ns / 1e3, t.probe_ns / t.floor_ns);
        floor_sum += t.floor_ns;
        probe_sum += t.probe_ns;
    }
    std::printf("| total | %.1f | %.1f | %.4f |\n", floor_sum / 1e3, probe_sum / 1e3,
                probe_sum / floor_sum);
    return 0;
}
