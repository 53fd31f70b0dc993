"""An HEVC-kept job on held CPUs against ffmpeg's libx265 doing the same
work on the same CPUs, each turning the clip a quarter: the same preset, CRF and cap (the ones the job's
result reports), libx265's thread pool on both sides. Rounds alternate
between the two; each side's median wall time is printed, and their ratio.
The clips: 1080p HEVC held to 4 CPUs, and 10-bit HLG 1080p held to 3.
Needs at least 4 CPUs in the process's affinity; they are taken from its
end, so that the first ones stay free for whatever else runs. libx265's
pool workers pin themselves to their whole NUMA node, out of a taskset:
run as root, both sides are also held by a cgroup v1 cpuset made for the
run (under /sys/fs/cgroup/cpuset), which they cannot leave.

    x265_pool_bench.py ROTATE_HOST WORKDIR [--rounds N] [--old OLD_HOST]

--old also times a second build of the tool (the one before a change).
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_bench import FF, timed, timed_job  # noqa: E402


def make(workdir, name, graph, extra):
    path = os.path.join(workdir, name)
    if not os.path.exists(path):
        subprocess.run(FF + ["-f", "lavfi", "-i", graph, "-c:v", "libx265", "-preset", "fast",
                             "-x265-params", "log-level=error", "-tag:v", "hvc1"] + extra +
                       [path], check=True)
    return path


def held(cpus):
    """The command prefix that keeps a command on cpus: a cpuset of its own
    where one can be made, and taskset."""
    pin = ["taskset", "-c", ",".join(map(str, cpus))]
    root = "/sys/fs/cgroup/cpuset"
    if os.geteuid() != 0 or not os.path.isdir(root):
        return pin, None
    group = os.path.join(root, "spindrel-bench-%d-%d" % (os.getpid(), len(cpus)))
    try:
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "cpuset.cpus"), "w") as f:
            f.write(",".join(map(str, cpus)))
        with open(os.path.join(root, "cpuset.mems")) as f:
            mems = f.read().strip()
        with open(os.path.join(group, "cpuset.mems"), "w") as f:
            f.write(mems)
    except OSError:
        return pin, None
    enter = 'echo $$ > %s/cgroup.procs && exec "$@"' % group
    return ["sh", "-c", enter, "sh"] + pin, group


def ffmpeg_args(src, result, out):
    params = "log-level=error:vbv-maxrate=%d:vbv-bufsize=%d:vbv-init=0.9:crf-max=%d" % (
        result["maxrate_kbps"], result["bufsize_kbps"], result["crf_max"])
    return FF + ["-i", src, "-an", "-vf", "transpose=clock", "-c:v", "libx265", "-preset", "veryfast", "-crf",
                 str(result["crf"]), "-x265-params", params, "-tag:v", "hvc1", out]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("workdir")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--old")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        print("x265_pool_bench: needs 4 CPUs, has %d: not run" % len(cpus))
        return
    clips = [
        (make(args.workdir, "hevc_1080p.mp4",
              "testsrc2=size=1920x1080:rate=30:duration=10,noise=alls=4:allf=t",
              ["-b:v", "8000k", "-pix_fmt", "yuv420p"]), cpus[-4:], "HEVC 1080p, 10 s"),
        (make(args.workdir, "hlg10_1080p.mp4",
              "testsrc2=size=1920x1080:rate=30:duration=6,noise=alls=4:allf=t,format=yuv420p10le",
              ["-b:v", "10000k", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
               "-colorspace", "bt2020nc"]), cpus[-3:], "10-bit HLG 1080p, 6 s"),
    ]
    for src, cpus_held, label in clips:
        pin, group = held(cpus_held)
        out = os.path.join(args.workdir, "out.mp4")
        sides = {"spindrel": [], "ffmpeg": []}
        if args.old:
            sides["before"] = []
        for _ in range(args.rounds):
            wall, result = timed_job(pin + [args.host, src, out, "90"], out)
            sides["spindrel"].append(wall)
            sides["ffmpeg"].append(timed(pin + ffmpeg_args(src, result, out), out)[0])
            if args.old:
                sides["before"].append(timed(pin + [args.old, src, out, "90"], out)[0])
        med = {k: statistics.median(v) for k, v in sides.items()}
        line = "%-24s on %d CPUs: spindrel %.2f s, ffmpeg libx265 %.2f s: %.2fx" % (
            label, len(cpus_held), med["spindrel"], med["ffmpeg"], med["spindrel"] / med["ffmpeg"])
        if args.old:
            line += "; before %.2f s: %.2fx" % (med["before"], med["before"] / med["ffmpeg"])
        print(line + ("" if group else " (taskset alone: ffmpeg's pool may leave it)"),
              flush=True)
        if group:
            os.rmdir(group)


if __name__ == "__main__":
    main()
