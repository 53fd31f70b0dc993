"""The rotate host against the ffmpeg command line doing the same work, in
the cases where the way a job sizes its threads matters:

1. two 1080p30 clips turned at once on 4 cores: the batch host
   (`spindrel-rotate -d 90 -o DIR A B`, both jobs in one process, one per
   slot) against two ffmpeg processes started together. Wall time is from
   the start until the last one has ended; peak memory is the host's peak
   RSS against the sum of the two ffmpeg processes' peak RSS.
2. one 1080p30 clip on 2 cores, 4 cores and all the cores given to the run:
   `spindrel-rotate IN OUT 90` against one ffmpeg.
3. one 2160p30 clip on all the cores given to the run: peak memory.
4. the outputs themselves: libx264's output depends on its thread count, so
   for every case it prints the thread counts libx264 wrote into the stream,
   the size of the output, its PSNR against the source decoded and turned by
   ffmpeg, and whether the job's video is bit-identical to ffmpeg's.

ffmpeg runs `ffmpeg -i IN -vf transpose=clock -c:v libx264 -preset veryfast
-crf 20 -c:a copy OUT`, as in job_bench.py (the job, given `--crf 20`, also
encodes with libx264 veryfast at CRF 20 with no cap, and copies the audio). Every process is pinned with
`taskset -c`; wall time and peak RSS (ru_maxrss) come from wait4. Each round
runs every case once, job and ffmpeg back to back, the order swapping every
round; the tables give medians over the rounds.

    two_slots_bench.py BUILD_ENGINE_DIR [--cpus LIST] [--rounds N]
                       [--workdir DIR] [--json FILE] [--no-quality]

--cpus is the set of CPUs the run may use (taskset's list form, e.g. 8-14;
default: this process's affinity). The 2- and 4-core cases take its first
2 and 4 CPUs, "all" takes all of them.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20"]


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            cpus.extend(range(int(lo), int(hi) + 1))
        elif part:
            cpus.append(int(part))
    return sorted(set(cpus))


def cpu_list(cpus):
    """taskset's list form, runs collapsed: [8, 9, 10, 11] -> "8-11"."""
    out, i = [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(out)


def pinned(cpus, argv):
    # taskset execs the command, so wait4 on it reports the command itself.
    return ["taskset", "-c", cpu_list(cpus)] + argv


def run_together(argvs, outputs=()):
    """Starts every argv at once and waits for all: (wall seconds until the
    last one ended, [peak RSS MiB of each], total CPU seconds). Existing
    outputs are removed first (the job refuses to overwrite one)."""
    for out in outputs:
        if os.path.isdir(out):
            shutil.rmtree(out)
            os.makedirs(out)
        elif os.path.exists(out):
            os.remove(out)
    errs = [tempfile.TemporaryFile() for _ in argvs]
    start = time.monotonic()
    procs = [subprocess.Popen(a, stdout=subprocess.DEVNULL, stderr=e) for a, e in zip(argvs, errs)]
    rss, cpu = [], 0.0
    for p, a, e in zip(procs, argvs, errs):
        _, status, usage = os.wait4(p.pid, 0)
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            e.seek(0)
            sys.exit("failed (%d): %s\n%s" % (code, " ".join(a), e.read().decode()))
        rss.append(usage.ru_maxrss / 1024.0)
        cpu += usage.ru_utime + usage.ru_stime
    wall = time.monotonic() - start
    for e in errs:
        e.close()
    return wall, rss, cpu


def make_clip(path, size, seconds, seed, cpus):
    if os.path.exists(path):
        return
    # Moving test picture with a little grain, so the encoder works about as
    # hard as on camera footage (as in job_bench.py); the seed and a mirror
    # make the second clip a different picture of the same difficulty.
    video = "testsrc2=size=%s:rate=30:duration=%d,noise=alls=6:allf=t:all_seed=%d" % (
        size, seconds, seed)
    if seed % 2:
        video += ",hflip"
    print("making %s" % path, flush=True)
    subprocess.run(pinned(cpus, FF + [
        "-f", "lavfi", "-i", video,
        "-f", "lavfi", "-i", "sine=frequency=%d:duration=%d" % (440 + 110 * seed, seconds),
        "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "128k", "-shortest", path + ".tmp.mp4"]), check=True)
    os.replace(path + ".tmp.mp4", path)


def x264_threads(path):
    """The thread counts libx264 wrote into its settings text at the start
    of the stream: "threads/lookahead_threads", e.g. "6/1"."""
    with open(path, "rb") as f:
        head = f.read(1 << 20)
    if not re.search(rb"x264 - core", head):
        with open(path, "rb") as f:  # mp4 with the index at the front
            head = f.read()
    t = re.search(rb" threads=(\d+)", head)
    la = re.search(rb" lookahead_threads=(\d+)", head)
    if not t:
        return "?"
    return "%s/%s" % (t.group(1).decode(), la.group(1).decode() if la else "?")


def video_md5(path):
    r = subprocess.run(FF + ["-i", path, "-map", "0:v", "-c", "copy", "-f", "hash",
                             "-hash", "md5", "-"], capture_output=True, check=True)
    return r.stdout.decode().strip()


def psnr(path, source, cpus):
    """PSNR of the output's video against the source decoded and turned
    clockwise by ffmpeg: (Y, average of Y, U and V weighted by size)."""
    r = subprocess.run(pinned(cpus, ["ffmpeg", "-nostdin", "-hide_banner", "-nostats",
                                     "-i", path, "-i", source, "-lavfi",
                                     "[1:v]transpose=clock[ref];[0:v][ref]psnr",
                                     "-f", "null", "-"]),
                       capture_output=True, check=True)
    m = re.search(rb"PSNR y:([\d.]+|inf) u:[\d.inf]+ v:[\d.inf]+ average:([\d.]+|inf)", r.stderr)
    if not m:
        sys.exit("no PSNR in ffmpeg's output for %s:\n%s" % (path, r.stderr.decode()))
    return float(m.group(1)), float(m.group(2))


def ffmpeg_argv(src, out):
    return FF + ["-i", src, "-vf", "transpose=clock"] + X264 + ["-c:a", "copy", out]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the engine build directory (holds spindrel-rotate)")
    ap.add_argument("--cpus", help="CPUs the run may use, taskset's list form (default: "
                    "this process's affinity)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workdir", help="media and outputs (default BUILD/bench/two_slots)")
    ap.add_argument("--json", help="also write every round's figures to this file")
    ap.add_argument("--no-quality", action="store_true", help="skip the PSNR and hash step")
    args = ap.parse_args()

    host = os.path.join(args.build, "spindrel-rotate")
    if not os.access(host, os.X_OK):
        sys.exit("%s: no rotate host there (build with -DSPINDREL_ENGINE=ON)" % host)
    pool = parse_cpus(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    if len(pool) < 4:
        sys.exit("needs at least 4 CPUs, got %s" % cpu_list(pool))
    work = args.workdir or os.path.join(args.build, "bench", "two_slots")
    os.makedirs(work, exist_ok=True)

    clip_a = os.path.join(work, "a_1080p30.mp4")
    clip_b = os.path.join(work, "b_1080p30.mp4")
    clip_u = os.path.join(work, "c_2160p30.mp4")
    make_clip(clip_a, "1920x1080", 10, 0, pool)
    make_clip(clip_b, "1920x1080", 10, 1, pool)
    make_clip(clip_u, "3840x2160", 5, 2, pool)

    def out_dir(name):
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        return d

    c2, c4, call = pool[:2], pool[:4], pool
    n_all = len(pool)
    # name, CPUs, job argvs, job outputs, ffmpeg argvs, ffmpeg outputs,
    # (source, job output, ffmpeg output) pairs for the quality step.
    cases = []
    jd, fd = out_dir("pair_job"), out_dir("pair_ffmpeg")
    cases.append({
        "key": "pair4", "name": "two 1080p at once, 4 CPUs", "cpus": c4,
        "job": [pinned(c4, [host, "--crf", "20", "-d", "90", "-o", jd, clip_a, clip_b])], "job_out": [jd],
        "ff": [pinned(c4, ffmpeg_argv(clip_a, os.path.join(fd, "a.mp4"))),
               pinned(c4, ffmpeg_argv(clip_b, os.path.join(fd, "b.mp4")))],
        "ff_out": [os.path.join(fd, "a.mp4"), os.path.join(fd, "b.mp4")],
        "outputs": [(clip_a, os.path.join(jd, "a_1080p30.mp4"), os.path.join(fd, "a.mp4")),
                    (clip_b, os.path.join(jd, "b_1080p30.mp4"), os.path.join(fd, "b.mp4"))]})
    for key, name, cpus, src in (("one2", "one 1080p, 2 CPUs", c2, clip_a),
                                 ("one4", "one 1080p, 4 CPUs", c4, clip_a),
                                 ("oneall", "one 1080p, all %d CPUs" % n_all, call, clip_a),
                                 ("uhd", "one 2160p, all %d CPUs" % n_all, call, clip_u)):
        d = out_dir(key)
        jo, fo = os.path.join(d, "job.mp4"), os.path.join(d, "ffmpeg.mp4")
        cases.append({"key": key, "name": name, "cpus": cpus,
                      "job": [pinned(cpus, [host, "--crf", "20", src, jo, "90"])], "job_out": [jo],
                      "ff": [pinned(cpus, ffmpeg_argv(src, fo))], "ff_out": [fo],
                      "outputs": [(src, jo, fo)]})

    # Warm the page cache and the loader, not counted.
    for c in (clip_a, clip_b, clip_u):
        with open(c, "rb") as f:
            while f.read(1 << 20):
                pass
    subprocess.run([host], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["ffmpeg", "-version"], stdout=subprocess.DEVNULL)

    load_before = os.getloadavg()
    started = time.monotonic()
    print("CPUs %s (%d); %d rounds, job and ffmpeg back to back in each case, the order "
          "swapping every round; load average %.1f at the start" % (
              cpu_list(pool), n_all, args.rounds, load_before[0]), flush=True)
    res = {c["key"]: {"job": [], "ffmpeg": []} for c in cases}
    for i in range(args.rounds):
        for c in cases:
            order = [("job", c["job"], c["job_out"]), ("ffmpeg", c["ff"], c["ff_out"])]
            if i % 2:
                order.reverse()
            for who, argvs, outs in order:
                wall, rss, cpu = run_together(argvs, outs)
                res[c["key"]][who].append({"wall": wall, "rss": sum(rss), "rss_each": rss,
                                           "cpu": cpu})
            j, f = res[c["key"]]["job"][-1], res[c["key"]]["ffmpeg"][-1]
            print("  round %d  %-26s job %6.2f s %7.1f MiB   ffmpeg %6.2f s %7.1f MiB   "
                  "wall %.3fx  mem %.3fx" % (i + 1, c["name"], j["wall"], j["rss"],
                                              f["wall"], f["rss"], j["wall"] / f["wall"],
                                              j["rss"] / f["rss"]), flush=True)
    load_after = os.getloadavg()

    def med(key, who, field):
        return statistics.median(r[field] for r in res[key][who])

    summary = {}
    print()
    print("| case | job wall (s) | ffmpeg wall (s) | wall ratio (medians) | median of the "
          "rounds' wall ratios | job CPU (s) | ffmpeg CPU (s) | job peak RSS (MiB) | "
          "ffmpeg peak RSS (MiB) | memory ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for c in cases:
        k = c["key"]
        jw, fw = med(k, "job", "wall"), med(k, "ffmpeg", "wall")
        paired = statistics.median(j["wall"] / f["wall"]
                                   for j, f in zip(res[k]["job"], res[k]["ffmpeg"]))
        jm, fm = med(k, "job", "rss"), med(k, "ffmpeg", "rss")
        summary[k] = {"wall": paired, "wall_of_medians": jw / fw, "mem": jm / fm}
        fm_text = "%.1f" % fm
        if len(c["ff"]) > 1:
            each = [statistics.median(r["rss_each"][n] for r in res[k]["ffmpeg"])
                    for n in range(len(c["ff"]))]
            fm_text = " + ".join("%.1f" % e for e in each) + " = %.1f" % fm
        print("| %s | %.2f | %.2f | %.3f | %.3f | %.1f | %.1f | %.1f | %s | %.3f |" % (
            c["name"], jw, fw, jw / fw, paired, med(k, "job", "cpu"), med(k, "ffmpeg", "cpu"),
            jm, fm_text, jm / fm))

    targets = [("pair4", "wall", "two 1080p at once, 4 CPUs: wall, host / two ffmpeg", 1.0),
               ("pair4", "mem", "two 1080p at once, 4 CPUs: peak RSS, host / sum of two "
                "ffmpeg", 0.8),
               ("one2", "wall", "one 1080p, 2 CPUs: wall, job / ffmpeg", 1.0),
               ("one4", "wall", "one 1080p, 4 CPUs: wall, job / ffmpeg", 1.0),
               ("oneall", "wall", "one 1080p, all %d CPUs: wall, job / ffmpeg" % n_all, 1.0),
               ("uhd", "mem", "one 2160p, all %d CPUs: peak RSS, job / ffmpeg" % n_all, 0.95)]
    print()
    print("| target | measured | at most | |")
    print("|---|---:|---:|---|")
    passed = 0
    for k, what, name, limit in targets:
        v = summary[k][what]
        ok = v <= limit
        passed += ok
        print("| %s | %.3f | %.2f | %s |" % (name, v, limit, "pass" if ok else "FAIL"))
    print("(wall: the median of the rounds' ratios, each round's pair run back to back; "
          "memory: the ratio of the medians' peak RSS)")

    quality = []
    if not args.no_quality:
        print()
        print("| case | output | run | x264 threads / lookahead threads | size (bytes) | "
              "PSNR Y (dB) | PSNR avg (dB) | video identical to ffmpeg's |")
        print("|---|---|---|---|---:|---:|---:|---|")
        for c in cases:
            for src, jo, fo in c["outputs"]:
                same = video_md5(jo) == video_md5(fo)
                for who, path in (("job", jo), ("ffmpeg", fo)):
                    y, avg = psnr(path, src, pool)
                    q = {"case": c["key"], "source": os.path.basename(src), "run": who,
                         "threads": x264_threads(path), "size": os.path.getsize(path),
                         "psnr_y": y, "psnr_avg": avg, "identical": same}
                    quality.append(q)
                    print("| %s | %s | %s | %s | %d | %.3f | %.3f | %s |" % (
                        c["name"], q["source"], who, q["threads"], q["size"], y, avg,
                        "yes" if same else "no"), flush=True)

    print()
    print("%d of %d targets met; %.0f s of measuring; load average %.1f at the start, "
          "%.1f at the end" % (passed, len(targets), time.monotonic() - started,
                               load_before[0], load_after[0]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cpus": pool, "rounds": args.rounds, "runs": res, "summary": summary,
                       "quality": quality, "load": [load_before, load_after]}, f, indent=1)


if __name__ == "__main__":
    main()
