"""A rotation job against the ffmpeg command line doing the same work: a
10 s 1080p30 H.264 clip with AAC audio turned 90 degrees clockwise, the video
re-encoded with libx264 (veryfast, CRF 20) and the audio copied. The job is
asked for `--crf 20`, which also lifts its default cap at the source's rate,
so both sides do the same work (the default rule is measured by
size_bench.py).

The job runs in its own small host process (spindrel-rotate, stderr not a
terminal, so it prints only the result), which makes its peak RSS comparable
with ffmpeg's. The two run alternately, the order swapping every round; wall
time and peak RSS come from wait4. Then, to show where the job's time goes,
the stages are timed on their own from outside: decoding alone (ffmpeg to
the null muxer), encoding the turned frames alone (from raw frames already in
the page cache), the conversion of decoded pictures to NV12 (swscale, as
ffmpeg does it), the quarter turn (kernel_bench's time per 1080p frame) and
muxing alone (a stream copy of the clip).

    job_bench.py ROTATE_HOST WORKDIR [--runs N] [--kernel-json FILE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20"]


def _run(argv, out, stdout):
    """Runs argv to the end, its standard output into stdout: (wall seconds,
    its rusage). The output file out is removed first (the job refuses to
    overwrite one); a failure ends the benchmark with argv's stderr."""
    if out and os.path.exists(out):
        os.remove(out)
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(argv), err.decode()))
    return wall, usage


def timed(argv, out=None):
    """Runs argv to the end: (wall seconds, peak RSS in MiB, CPU seconds of
    all its threads)."""
    wall, usage = _run(argv, out, subprocess.DEVNULL)
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def timed_job(argv, out):
    """Runs spindrel-rotate's argv to the end: (wall seconds, the job's
    result, the last JSON line it printed, as a dict; {} without one)."""
    with tempfile.TemporaryFile() as printed:
        wall, _ = _run(argv, out, printed)
        printed.seek(0)
        lines = printed.read().decode().splitlines()
    for line in reversed(lines):
        try:
            return wall, json.loads(line)
        except ValueError:
            continue
    return wall, {}


def make_clip(path):
    if os.path.exists(path):
        return
    # Moving test picture with a little grain, so the encoder works about as
    # hard as on camera footage.
    subprocess.run(FF + ["-f", "lavfi", "-i",
                         "testsrc2=size=1920x1080:rate=30:duration=10,noise=alls=6:allf=t",
                         "-f", "lavfi", "-i", "sine=frequency=440:duration=10",
                         "-c:v", "libx264", "-preset", "medium", "-crf", "20",
                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest",
                         path + ".tmp.mp4"], check=True)
    os.replace(path + ".tmp.mp4", path)


def kernel_ms_per_frame(kernel_json):
    try:
        runs = json.load(open(kernel_json))["benchmarks"]
    except (OSError, ValueError, KeyError):
        return None
    for r in runs:
        if r.get("run_name") == "nv12_rotate90/1920x1080" and \
                r.get("aggregate_name", "median") == "median":
            return r["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[r["time_unit"]]
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("workdir")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--kernel-json")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    clip = os.path.join(args.workdir, "job_1080p30.mp4")
    make_clip(clip)
    job_out = os.path.join(args.workdir, "job_out.mp4")
    ff_out = os.path.join(args.workdir, "ffmpeg_out.mp4")
    job = [args.host, "--crf", "20", clip, job_out, "90"]
    ffm = FF + ["-i", clip, "-vf", "transpose=clock"] + X264 + ["-c:a", "copy", ff_out]

    timed(job, job_out)  # warm the page cache and the loader once, not counted
    times = {"job": [], "ffmpeg": []}
    rss = {"job": [], "ffmpeg": []}
    cpu = {"job": [], "ffmpeg": []}
    for i in range(args.runs):
        order = [("job", job, job_out), ("ffmpeg", ffm, ff_out)]
        if i % 2:
            order.reverse()
        for name, argv, out in order:
            w, r, c = timed(argv, out)
            times[name].append(w)
            rss[name].append(r)
            cpu[name].append(c)
    os.remove(job_out)
    res = json.loads(subprocess.run([args.host, "--crf", "20", clip, job_out, "90"], capture_output=True,
                                    check=True).stdout)
    frames = res["frames"]

    med = {k: statistics.median(v) for k, v in times.items()}
    peak = {k: max(v) for k, v in rss.items()}
    print("clip: %s, 1920x1080 30 fps, 10 s, H.264 + AAC; %d frames; %d rounds, order "
          "alternating" % (os.path.basename(clip), frames, args.runs))
    print("| run | median wall (s) | min | max | median CPU (s) | peak RSS (MiB) |")
    print("|---|---:|---:|---:|---:|---:|")
    for k in ("job", "ffmpeg"):
        print("| %s | %.2f | %.2f | %.2f | %.1f | %.1f |" % (
            k, med[k], min(times[k]), max(times[k]), statistics.median(cpu[k]), peak[k]))
    ratio = med["job"] / med["ffmpeg"]
    # Each round's pair ran back to back under about the same load from the
    # rest of the machine: the median of the pairs' ratios drifts less.
    paired = statistics.median(j / f for j, f in zip(times["job"], times["ffmpeg"]))

    # Each stage alone, from outside.
    raw = os.path.join(args.workdir, "turned_1080x1920.yuv")
    if not os.path.exists(raw):
        subprocess.run(FF + ["-i", clip, "-map", "0:v", "-vf", "transpose=clock",
                             "-pix_fmt", "yuv420p", "-f", "rawvideo", raw], check=True)
    decode = statistics.median(timed(FF + ["-i", clip, "-map", "0:v", "-f", "null", "-"])[0]
                               for _ in range(3))
    # The job hands the kernels NV12, which the H.264 decoder does not give:
    # the same decode with a swscale conversion to NV12, less the decode.
    to_nv12 = statistics.median(timed(FF + ["-i", clip, "-map", "0:v", "-vf", "format=nv12",
                                            "-f", "null", "-"])[0] for _ in range(3)) - decode
    encode = statistics.median(
        timed(FF + ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1080x1920", "-r", "30",
                    "-i", raw] + X264 + ["-f", "null", "-"])[0] for _ in range(3))
    mux = statistics.median(timed(FF + ["-i", clip, "-map", "0", "-c", "copy",
                                        os.path.join(args.workdir, "copy.mp4")])[0]
                            for _ in range(3))
    per = kernel_ms_per_frame(args.kernel_json) if args.kernel_json else None
    turn = per * frames / 1000.0 if per else None
    parts = [("decode (ffmpeg -f null)", decode),
             ("convert to NV12 (swscale, ffmpeg -vf format=nv12 less decode)", max(to_nv12, 0.0)),
             ("turn (nv12_rotate90, kernel_bench)", turn),
             ("encode (raw frames, libx264 veryfast crf 20)", encode),
             ("mux (stream copy)", mux)]
    known = sum(t for _, t in parts if t)
    print()
    print("| stage, timed alone | s | share of the stages' sum | share of the job's wall |")
    print("|---|---:|---:|---:|")
    for name, t in parts:
        if t is None:
            print("| %s | n/a | | |" % name)
        else:
            print("| %s | %.2f | %.0f %% | %.0f %% |" % (name, t, 100 * t / known,
                                                        100 * t / med["job"]))
    print("| sum of the stages | %.2f | | %.0f %% |" % (known, 100 * known / med["job"]))
    print()
    print("job wall %.2f s vs stages one after another %.2f s and the longest stage "
          "%.2f s" % (med["job"], known, max(t for _, t in parts if t)))
    print("peak RSS: job %.1f MiB, ffmpeg %.1f MiB (%.2fx)" % (peak["job"], peak["ffmpeg"],
                                                            peak["job"] / peak["ffmpeg"]))
    print("rounds' job / ffmpeg ratios: " + " ".join(
        "%.2f" % (j / f) for j, f in zip(times["job"], times["ffmpeg"])))
    print("median of the rounds' job / ffmpeg ratios: %.3fx" % paired)
    print("job / ffmpeg wall time: %.3fx" % ratio)
    for f in (job_out, ff_out, os.path.join(args.workdir, "copy.mp4")):
        if os.path.exists(f):
            os.remove(f)


if __name__ == "__main__":
    main()
