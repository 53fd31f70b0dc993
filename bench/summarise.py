"""Turns kernel_bench's JSON output into the tables of docs/benchmarks.md:
median bytes per second of each turn next to the row-order model, memcpy
and libyuv, with the ratios, and whether every turn takes at most libyuv's
time. Given a second file from an earlier build, also the time ratios to
libyuv and memcpy before and after, each taken within its own run.

    python3 summarise.py kernel_bench.json [before.json]
"""
import json
import sys

SIZES = ("1920x1080", "3840x2160")
TURNS = (90, 180, 270)


def medians(path):
    rate = {}
    for r in json.load(open(path))["benchmarks"]:
        if r.get("aggregate_name", "median") == "median":
            rate[r["run_name"]] = r["bytes_per_second"] / 1e9
    return rate


def rates(rate, turn, size):
    return (rate.get("nv12_rotate%d/%s" % (turn, size)),
            rate.get("row_order_model%d/%s" % (turn, size)),
            rate.get("memcpy/%s" % size),
            rate.get("libyuv_rotate%d/%s" % (turn, size)))


def ratio(num, den, fmt="%.2f"):
    return fmt % (num / den) if num and den else "n/a"


after = medians(sys.argv[1])
print("| turn | size | kernel GB/s | row-order model GB/s | memcpy GB/s | libyuv GB/s "
      "| kernel / memcpy time | kernel / libyuv time | speed-up over model |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
slower = []
for size in SIZES:
    for turn in TURNS:
        k, m, c, y = rates(after, turn, size)
        if not k:
            continue
        if y and k < y:
            slower.append("%d at %s" % (turn, size))
        cells = ["%d" % turn, size, "%.2f" % k, "%.2f" % m if m else "n/a", "%.2f" % c,
                 "%.2f" % y if y else "n/a", ratio(c, k), ratio(y, k), ratio(k, m, "%.1f")]
        print("| " + " | ".join(cells) + " |")
if any(rates(after, t, s)[3] for s in SIZES for t in TURNS):
    print()
    if slower:
        print("slower than libyuv: " + ", ".join(slower))
    else:
        print("every turn takes at most libyuv's time")

if len(sys.argv) > 2:
    before = medians(sys.argv[2])
    print()
    print("| turn | size | before: kernel / libyuv time | after: kernel / libyuv time "
          "| before: kernel / memcpy time | after: kernel / memcpy time |")
    print("|---|---|---:|---:|---:|---:|")
    for size in SIZES:
        for turn in TURNS:
            kb, _, cb, yb = rates(before, turn, size)
            ka, _, ca, ya = rates(after, turn, size)
            cells = ["%d" % turn, size, ratio(yb, kb), ratio(ya, ka),
                     ratio(cb, kb, "%.1f"), ratio(ca, ka, "%.1f")]
            print("| " + " | ".join(cells) + " |")
