"""Turns kernel_bench's JSON output into the table of docs/benchmarks.md:
median bytes per second of each turn next to the row-order model, memcpy
and libyuv, with the ratios.

    python3 summarise.py kernel_bench.json
"""
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = {}
for r in runs:
    if r.get("aggregate_name", "median") == "median":
        rate[r["run_name"]] = r["bytes_per_second"] / 1e9

print("| turn | size | kernel GB/s | row-order model GB/s | memcpy GB/s | libyuv GB/s "
      "| kernel / memcpy time | kernel / libyuv time | speed-up over model |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
for size in ("1920x1080", "3840x2160"):
    for turn in (90, 180, 270):
        k = rate.get("nv12_rotate%d/%s" % (turn, size))
        m = rate.get("row_order_model%d/%s" % (turn, size))
        c = rate.get("memcpy/%s" % size)
        y = rate.get("libyuv_rotate%d/%s" % (turn, size))
        if not k:
            continue
        cells = ["%d" % turn, size, "%.2f" % k, "%.2f" % m, "%.2f" % c,
                 "%.2f" % y if y else "n/a", "%.1f" % (c / k),
                 "%.2f" % (y / k) if y else "n/a", "%.1f" % (k / m)]
        print("| " + " | ".join(cells) + " |")
