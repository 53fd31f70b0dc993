#!/usr/bin/env python3
"""The content turn's evaluation: clips made from the real pictures and
videos of people in Debian packages (OpenCV's examples, matplotlib's sample
data), each stored upright (no display matrix) at the four quarter turns,
and clips of pictures with no people or text, likewise. For each clip the
library's spindrel_content is asked and its answer compared with the turn
that makes the clip upright; then the cost: the content call's wall and CPU
time per clip against turning the same clip by a job (spindrel-rotate,
which decodes and re-encodes it).

    content_bench.py LIBRARY SPINDREL_ROTATE WORKDIR [--json FILE]

Prints a table per source and the totals: answered, right, wrong (must be
0), the share answered of the clips with people, and the clips without
people that got a turn other than null or 0 (must be 0).
"""
import argparse
import ctypes
import json
import os
import resource
import statistics
import subprocess
import sys
import time

DATA = "/usr/share/doc/opencv-doc/examples/data"
HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"
FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-an"]
TURNED = {0: "null", 90: "transpose=clock", 180: "hflip,vflip", 270: "transpose=cclock"}
EVEN = "scale=trunc(iw/2)*2:trunc(ih/2)*2"

# name, people?, the input arguments, the filter before the turn.
STILL = ["-loop", "1", "-r", "10", "-t", "3"]
SOURCES = [
    ("megamind-a", True, ["-ss", "0", "-t", "3", "-i", DATA + "/Megamind.avi"], "null"),
    ("megamind-b", True, ["-ss", "3", "-t", "3", "-i", DATA + "/Megamind.avi"], "null"),
    ("megamind-c", True, ["-ss", "6", "-t", "3", "-i", DATA + "/Megamind.avi"], "null"),
    ("hopper", True, STILL + ["-i", HOPPER], "null"),
    ("hopper-small", True, STILL + ["-i", HOPPER], "scale=320:-2"),
    ("messi", True, STILL + ["-i", DATA + "/messi5.jpg"], "null"),
    ("vtest", True, ["-t", "3", "-i", DATA + "/vtest.avi"], "null"),
    ("fruits", False, STILL + ["-i", DATA + "/fruits.jpg"], "null"),
    ("baboon", False, STILL + ["-i", DATA + "/baboon.jpg"], "null"),
    ("building", False, STILL + ["-i", DATA + "/building.jpg"], "null"),
    ("starry-night", False, STILL + ["-i", DATA + "/starry_night.jpg"], "null"),
    ("testsrc", False, ["-f", "lavfi", "-i", "testsrc=size=640x480:rate=10:duration=3"], "null"),
]


def make(work):
    clips = []
    for name, people, args, pre in SOURCES:
        for shown in (0, 90, 180, 270):
            path = os.path.join(work, "%s_%d.mp4" % (name, shown))
            if not os.path.exists(path):
                subprocess.run(FF + args + ["-vf", "%s,%s,%s" % (pre, TURNED[shown], EVEN)] +
                               X264 + [path], check=True)
            # Shown SHOWN clockwise: upright after the rest of the circle.
            clips.append((name, people, path, (360 - shown) % 360))
    return clips


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def job_seconds(rotate, path, work):
    out = os.path.join(work, "turned.mp4")
    t = time.perf_counter()
    subprocess.run([rotate, "-y", path, out, "90"], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("library")
    ap.add_argument("rotate")
    ap.add_argument("work")
    ap.add_argument("--json")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    lib = ctypes.CDLL(a.library)
    lib.spindrel_content.restype = ctypes.c_char_p
    lib.spindrel_content.argtypes = [ctypes.c_char_p]
    clips = make(a.work)
    rows = {}
    costs = []
    for name, people, path, want in clips:
        w, c = time.perf_counter(), cpu_seconds()
        got = json.loads(lib.spindrel_content(path.encode()))
        wall, cpu = time.perf_counter() - w, cpu_seconds() - c
        job = job_seconds(a.rotate, path, a.work)
        costs.append((wall, cpu, job))
        turn = got.get("content_turn")
        r = rows.setdefault(name, {"people": people, "clips": 0, "answered": 0, "right": 0,
                                   "wrong": 0, "turned_without_people": 0})
        r["clips"] += 1
        if turn is not None:
            r["answered"] += 1
            if people:
                r["right" if turn == want else "wrong"] += 1
            elif turn != 0:
                r["turned_without_people"] += 1
        print("%-28s want %3d got %-4s %s" % (os.path.basename(path), want, turn,
                                             got.get("content_evidence", got.get("error"))),
              file=sys.stderr)
    print("| source | people | clips | answered | right | wrong | turned (no people) |")
    print("|---|---|---|---|---|---|---|")
    tot = {"clips": 0, "answered": 0, "right": 0, "wrong": 0, "turned_without_people": 0}
    people_clips = people_answered = 0
    for name, r in rows.items():
        print("| %s | %s | %d | %d | %d | %d | %d |" % (
            name, "yes" if r["people"] else "no", r["clips"], r["answered"], r["right"],
            r["wrong"], r["turned_without_people"]))
        for k in tot:
            tot[k] += r[k]
        if r["people"]:
            people_clips += r["clips"]
            people_answered += r["answered"]
    print("| all | | %d | %d | %d | %d | %d |" % (tot["clips"], tot["answered"], tot["right"],
                                                 tot["wrong"], tot["turned_without_people"]))
    share = 100.0 * people_answered / people_clips
    med = [statistics.median(x[i] for x in costs) for i in range(3)]
    print()
    print("answered: %d of %d clips with people (%.0f %%); wrong: %d; turned without people: %d"
          % (people_answered, people_clips, share, tot["wrong"], tot["turned_without_people"]))
    print("cost per clip (median of %d): content %.2f s wall, %.2f s CPU; the job that turns it "
          "%.2f s wall (content / job: %.2f)" % (len(costs), med[0], med[1], med[2],
                                                  med[0] / med[2]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows, "total": tot, "answered_share": share,
                       "median_content_wall": med[0], "median_content_cpu": med[1],
                       "median_job_wall": med[2]}, f, indent=1)
    return 1 if tot["wrong"] or tot["turned_without_people"] else 0


if __name__ == "__main__":
    sys.exit(main())
