"""A rotation job on a 10-bit HDR source against the ffmpeg command line
doing the same encode: a 5 s 1080p30 HEVC Main 10 clip (HLG, BT.2020) with
AAC audio turned 90 degrees clockwise, the video re-encoded with libx265
(preset veryfast, CRF 22, 10-bit 4:2:0, tagged hvc1) and the audio copied.

The job runs in its own small host process (spindrel-rotate), as in
job_bench.py; the two run alternately, the order swapping every round, and
wall time, CPU time and peak RSS come from wait4. ffmpeg is given the same
encoder settings the engine uses for a source above 8 bits, its thread
parameters among them: run under a narrowed CPU set (taskset), where the
engine runs libx265 without its pool (whose workers would pin themselves to
the whole NUMA node) on frame threads of the set's size, ffmpeg gets the
same.

    job10_bench.py ROTATE_HOST WORKDIR [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_bench import FF, timed  # noqa: E402

COLOUR = ["-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"]
X265 = ["-c:v", "libx265", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p10le",
        "-tag:v", "hvc1"]


def x265_params():
    """The engine's x265 parameters for a job alone in this process."""
    cores = len(os.sched_getaffinity(0))
    if cores >= os.cpu_count():
        return "log-level=error"
    return "log-level=error:pools=-:frame-threads=%d" % min(cores, 8)


def make_clip(path):
    if os.path.exists(path):
        return
    subprocess.run(FF + ["-f", "lavfi", "-i",
                         "testsrc2=size=1920x1080:rate=30:duration=5,noise=alls=6:allf=t",
                         "-f", "lavfi", "-i", "sine=frequency=440:duration=5",
                         "-c:v", "libx265", "-preset", "fast", "-crf", "20",
                         "-pix_fmt", "yuv420p10le"] + COLOUR +
                   ["-x265-params",
                    "log-level=error:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc",
                    "-tag:v", "hvc1", "-c:a", "aac", "-b:a", "128k", "-shortest",
                    path + ".tmp.mp4"], check=True)
    os.replace(path + ".tmp.mp4", path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("workdir")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    clip = os.path.join(args.workdir, "job_1080p30_hlg10.mp4")
    make_clip(clip)
    job_out = os.path.join(args.workdir, "job10_out.mp4")
    ff_out = os.path.join(args.workdir, "ffmpeg10_out.mp4")
    job = [args.host, clip, job_out, "90"]
    ffm = FF + ["-i", clip, "-vf", "transpose=clock"] + X265 + [
        "-x265-params", x265_params(), "-c:a", "copy", ff_out]

    timed(job, job_out)  # warm-up, not counted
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
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,profile,pix_fmt,codec_tag_string,color_transfer", "-of", "json",
         job_out], capture_output=True, check=True).stdout)["streams"][0]
    med = {k: statistics.median(v) for k, v in times.items()}
    print("clip: %s, 1920x1080 30 fps, 5 s, HEVC Main 10 HLG + AAC; %d rounds, order "
          "alternating; x265 %s; job output %s %s %s %s %s" % (
              os.path.basename(clip), args.runs, x265_params(), probe.get("codec_name"), probe.get("profile"),
              probe.get("pix_fmt"), probe.get("codec_tag_string"), probe.get("color_transfer")))
    print("| run | median wall (s) | min | max | median CPU (s) | peak RSS (MiB) |")
    print("|---|---:|---:|---:|---:|---:|")
    for k in ("job", "ffmpeg"):
        print("| %s | %.2f | %.2f | %.2f | %.1f | %.1f |" % (
            k, med[k], min(times[k]), max(times[k]), statistics.median(cpu[k]), max(rss[k])))
    print("rounds' job / ffmpeg ratios: " + " ".join(
        "%.2f" % (j / f) for j, f in zip(times["job"], times["ffmpeg"])))
    print("median of the rounds' job / ffmpeg ratios: %.3fx" %
          statistics.median(j / f for j, f in zip(times["job"], times["ffmpeg"])))
    print("job / ffmpeg wall time: %.3fx" % (med["job"] / med["ffmpeg"]))
    for f in (job_out, ff_out):
        if os.path.exists(f):
            os.remove(f)


if __name__ == "__main__":
    main()
