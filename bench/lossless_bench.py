"""A lossless turn and a plain copy against the ffmpeg command line doing
the same work, and a lossless turn against the re-encode of the same turn:
a 6 s 1080p30 H.264 clip at a camera's 16 Mb/s with AAC audio.

- lossless 90: the job with {"mode":"lossless"} beside ffmpeg's copy with
  the display rotation set (-display_rotation from FFmpeg 6.0, the rotate
  tag up to 5.1), both writing the index in front (-movflags +faststart);
- copy: a job with nothing to turn (degrees 0 of an upright clip) beside
  ffmpeg -c copy -movflags +faststart;
- re-encode 90 against lossless 90, the job both times.

Each job runs in job_host, a C host that does nothing else, so that the
wall times compare process with process. The runs alternate, the order
swapping every round; run it pinned (taskset) on a quiet machine. Wall and
CPU time come from wait4.

    lossless_bench.py ENGINE_LIBRARY WORKDIR [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from job_bench import FF, timed  # noqa: E402


def syscalls(argv, out):
    """write calls and futex calls of a run, by strace -f -c, or None."""
    if os.path.exists(out):
        os.remove(out)
    try:
        res = subprocess.run(["strace", "-f", "-c", "-e", "trace=write,futex"] + argv,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        return None
    counts = {}
    for line in res.stderr.splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] in ("write", "futex"):
            counts[f[-1]] = int(f[3])
    return counts


def ffmpeg_has(option):
    text = subprocess.run(["ffmpeg", "-hide_banner", "-h", "long"], capture_output=True,
                          text=True).stdout
    return option in text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("library")
    ap.add_argument("workdir")
    ap.add_argument("--runs", type=int, default=11)
    a = ap.parse_args()
    os.makedirs(a.workdir, exist_ok=True)
    clip = os.path.join(a.workdir, "cam1080.mp4")
    if not os.path.exists(clip):
        subprocess.run(FF + ["-f", "lavfi", "-i",
                             "testsrc2=size=1920x1080:rate=30:duration=6,noise=alls=6:allf=t",
                             "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                             "-c:v", "libx264", "-preset", "veryfast", "-b:v", "16M",
                             "-maxrate", "16M", "-bufsize", "16M", "-pix_fmt", "yuv420p",
                             "-c:a", "aac", "-shortest", clip], check=True)
    host = os.path.join(a.workdir, "job_host")
    subprocess.run(["cc", "-O2", os.path.join(HERE, "job_host.c"), "-o", host, "-ldl"],
                   check=True)
    out = os.path.join(a.workdir, "out.mp4")
    lossless = '{"mode":"lossless"}'
    if ffmpeg_has("-display_rotation"):
        # Counter-clockwise: a quarter turn clockwise is -90.
        ff_turn = FF + ["-display_rotation:v:0", "-90", "-i", clip, "-map", "0", "-c", "copy",
                        "-movflags", "+faststart", out]
    else:
        ff_turn = FF + ["-i", clip, "-map", "0", "-c", "copy", "-metadata:s:v:0", "rotate=90",
                        "-movflags", "+faststart", out]
    ff_copy = FF + ["-i", clip, "-map", "0", "-c", "copy", "-movflags", "+faststart", out]
    job = lambda deg, opts: [host, a.library, clip, out, str(deg), opts]
    pairs = [
        ("lossless 90", job(90, lossless), "ffmpeg copy + rotation", ff_turn),
        ("copy (nothing to turn)", job(0, ""), "ffmpeg -c copy", ff_copy),
        ("lossless 90", job(90, lossless), "re-encode 90", job(90, "")),
    ]
    for name, first, other, second in pairs:
        runs = 3 if other.startswith("re-encode") else a.runs
        t = {0: [], 1: []}
        for i in range(runs):
            order = [(0, first), (1, second)] if i % 2 == 0 else [(1, second), (0, first)]
            for k, argv in order:
                t[k].append(timed(argv, out))
        w0 = statistics.median(x[0] for x in t[0])
        w1 = statistics.median(x[0] for x in t[1])
        c0 = statistics.median(x[2] for x in t[0])
        c1 = statistics.median(x[2] for x in t[1])
        print("%-24s %7.1f ms wall %7.1f ms CPU | %-24s %7.1f ms wall %7.1f ms CPU | "
              "%.3fx wall (%d rounds)" % (name, w0 * 1e3, c0 * 1e3, other, w1 * 1e3, c1 * 1e3,
                                          w0 / w1, runs))
    for name, argv in (("job copy", job(0, "")), ("ffmpeg -c copy", ff_copy)):
        c = syscalls(argv, out)
        if c:
            print("%-24s write calls %d, futex calls %d" % (name, c.get("write", 0),
                                                            c.get("futex", 0)))


if __name__ == "__main__":
    main()
