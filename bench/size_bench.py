"""Output size and picture against the source over a corpus of kinds of clip:
stills, a screen recording with text, slides, tripod shots, a short clip
with one heavy keyframe, noisy handheld clips, clean camera clips and
messaging-rate clips, from 480p to 2160p, H.264 and HEVC, 8 and 10 bits, two
of them made from the real videos of Debian's opencv-doc. Each clip carries
a display matrix of 90 degrees and is turned upright three ways:

- the job with the default options (spindrel-rotate IN OUT);
- the ffmpeg command line with its defaults (ffmpeg -i IN OUT: autorotate,
  libx264 CRF 23 preset medium, whatever the source's codec);
- ffmpeg under the job's own cap: libx264 (or libx265 where the job kept
  HEVC), preset medium, the CRF and VBV settings the job reports it chose.

For each: the size against the source's, PSNR-Y against the source turned
(the mean over the frames and the worst frame), SSIM (all planes), the wall
time. With --plot PNG it draws size against mean PSNR-Y for the three.

Run it confined to a few CPUs (taskset -c 0-3). The clips are made once
into WORKDIR; the corpus takes about ten minutes on four cores.

    size_bench.py ROTATE_HOST WORKDIR [--markdown] [--plot PNG] [--only NAME,...]
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from job_bench import FF, timed, timed_job  # noqa: E402

OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"

# The pictures, as lavfi graphs (W, H, seconds filled in) or a real video.
NOISY = "testsrc2=size={W}x{H}:rate=30:duration={S},noise=alls=8:allf=t"
CLEAN = "testsrc2=size={W}x{H}:rate=30:duration={S},noise=alls=2:allf=t"
# A picture that never changes: one frame of a real film, held.
STILL = ("movie={DATA}/Megamind.avi,select=eq(n\\,120),scale={W}:{H},"
         "loop=loop=-1:size=1,fps=30,trim=duration={S},setpts=N/30/TB")
# Lines of text typed onto a white page, a few a second, as a screen
# recorder sees a terminal or an editor.
SCREEN = ("color=white:size={W}x{H}:rate=30:duration={S},drawtext=fontfile={FONT}:"
          "fontsize=28:fontcolor=black:x=40:y=40:line_spacing=8:"
          "textfile={TEXT}:reload=0,crop=iw:ih:0:0,"
          "drawbox=x=0:y=t*{H}/{S}*0.8+60:w=iw:h=ih:color=white:t=fill")
# A new picture every two seconds: a talk's slides.
SLIDES = ("testsrc2=size={W}x{H}:rate=0.5:duration={S},fps=30,"
          "drawtext=fontfile={FONT}:fontsize=48:fontcolor=white:x=80:y=80:"
          "text='Slide %{{n}}'")
# A tripod: the film's frame held, with the sensor's noise and one small
# thing moving.
TRIPOD = (STILL + ",noise=alls=4:allf=t,"
          "drawbox=x=mod(t*120\\,{W}-80):y={H}/2:w=80:h=80:color=red:t=fill")
# One second whose first picture is most of the file: a detailed frame
# that barely moves after it.
HEAVY_KEY = ("movie={DATA}/Megamind.avi,select=eq(n\\,200),scale={W}:{H},"
             "loop=loop=-1:size=1,fps=30,trim=duration={S},setpts=N/30/TB,"
             "crop=iw-4:ih-4:2*t:2*t,scale={W}:{H}")

# name, kind, picture, codec, bits, size, seconds, video kbit/s (0: the
# encoder's CRF with no rate)
CORPUS = [
    ("still_720p", "still", STILL, "h264", 8, "1280x720", 5, 110),
    ("screen_1080p", "screen recording", SCREEN, "h264", 8, "1920x1080", 6, 250),
    ("slides_1080p", "slides", SLIDES, "hevc", 8, "1920x1080", 6, 120),
    ("tripod_1080p", "tripod", TRIPOD, "h264", 8, "1920x1080", 4, 3000),
    ("heavy_key_720p", "one heavy keyframe", HEAVY_KEY, "h264", 8, "1280x720", 1, 0),
    ("noisy_480p", "noisy handheld", NOISY, "h264", 8, "854x480", 4, 4000),
    ("noisy_720p_msg", "noisy, messaging rate", NOISY, "h264", 8, "1280x720", 4, 2000),
    ("hevc_720p_msg", "noisy, messaging rate", NOISY, "hevc", 8, "1280x720", 4, 1500),
    ("film_720p_msg", "real film, messaging rate", "real:Megamind.avi", "h264", 8, "1280x720", 6, 388),
    ("street_576p_low", "real tripod, low rate", "real:vtest.avi", "h264", 8, "768x576", 6, 60),
    ("noisy_1080p_cam", "noisy camera", NOISY, "h264", 8, "1920x1080", 3, 16000),
    ("clean_1080p_cam", "clean camera", CLEAN, "hevc", 8, "1920x1080", 3, 8000),
    ("hlg10_1080p_cam", "10-bit HLG camera", CLEAN, "hevc", 10, "1920x1080", 3, 10000),
    ("noisy_2160p_cam", "noisy camera", NOISY, "h264", 8, "3840x2160", 2, 48000),
    ("clean_2160p_cam", "clean camera", CLEAN, "hevc", 8, "3840x2160", 2, 40000),
]

SCREEN_TEXT = "\n".join("%03d  for (int y = 0; y < H; y++) dst[x * H + y] = src[y * W + x];" % i
                        for i in range(24))


def has_display_rotation():
    # ffmpeg 7 sets a matrix with -display_rotation; 5.1 and 6 take the
    # stream's rotate tag on the MP4 writer.
    text = subprocess.run(["ffmpeg", "-hide_banner", "-h", "full"], capture_output=True,
                          text=True).stdout
    return "-display_rotation" in text


def make_clip(workdir, name, picture, codec, bits, size, seconds, kbit):
    path = os.path.join(workdir, name + ".mp4")
    if os.path.exists(path):
        return path
    raw = path + ".plain.mp4"
    w, h = size.split("x")
    fmt = "yuv420p10le" if bits > 8 else "yuv420p"
    if picture.startswith("real:"):
        src = ["-i", os.path.join(OPENCV_DATA, picture[5:]), "-t", str(seconds), "-an",
               "-vf", "scale=%s:%s,format=%s" % (w, h, fmt)]
    else:
        text = os.path.join(workdir, "screen.txt")
        with open(text, "w") as f:
            f.write(SCREEN_TEXT)
        graph = picture.format(W=w, H=h, S=seconds, DATA=OPENCV_DATA, FONT=FONT, TEXT=text)
        src = ["-f", "lavfi", "-i", graph + ",format=" + fmt]
    if kbit:
        rate = ["-b:v", "%dk" % kbit, "-maxrate", "%dk" % (kbit * 6 // 5),
                "-bufsize", "%dk" % (kbit * 2)]
    else:
        rate = ["-crf", "20"]
    if codec == "hevc":
        enc = ["-c:v", "libx265", "-preset", "fast", "-x265-params", "log-level=error",
               "-tag:v", "hvc1"]
        if bits > 8:
            enc += ["-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
                    "-colorspace", "bt2020nc"]
    else:
        enc = ["-c:v", "libx264", "-preset", "fast"]
    subprocess.run(FF + src + enc + rate + ["-g", "300", raw], check=True)
    if has_display_rotation():
        subprocess.run(FF + ["-display_rotation:v:0", "90", "-i", raw, "-c", "copy", path],
                       check=True)
    else:
        subprocess.run(FF + ["-i", raw, "-c", "copy", "-metadata:s:v:0", "rotate=90", path],
                       check=True)
    os.remove(raw)
    return path


def quality(src, out, workdir):
    """PSNR-Y (mean over the frames, worst frame) and SSIM of out against
    src as ffmpeg shows src (turned by its matrix), every frame."""
    stats = os.path.join(workdir, "psnr.log")
    text = subprocess.run(["ffmpeg", "-nostdin", "-i", out, "-i", src, "-lavfi",
                           "[0:v][1:v]psnr=stats_file=%s;[0:v][1:v]ssim" % stats, "-f", "null",
                           "-"], capture_output=True, text=True).stderr
    ys = []
    with open(stats) as f:
        for line in f:
            m = re.search(r"psnr_y:([0-9.]+|inf)", line)
            if m:
                ys.append(min(float(m.group(1)), 100.0))
    os.remove(stats)
    m = re.search(r"SSIM .*All:([0-9.]+)", text)
    mean = sum(ys) / len(ys) if ys else float("nan")
    return mean, (min(ys) if ys else float("nan")), (float(m.group(1)) if m else float("nan"))


def video_codec(path):
    return subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name", "-of", "csv=p=0", path],
                          capture_output=True, text=True, check=True).stdout.strip()


def same_cap(result):
    """ffmpeg's encoder options for the rate control the job reports."""
    codec = result.get("video_codec") or "h264"
    opts = ["-crf", str(result.get("crf") or 23)]
    cap = ""
    if result.get("maxrate_kbps"):
        cap = "vbv-maxrate=%d:vbv-bufsize=%d:vbv-init=0.9" % (result["maxrate_kbps"],
                                                           result["bufsize_kbps"])
        if result.get("crf_max"):
            cap += ":crf-max=%d" % result["crf_max"]
    if codec == "hevc":
        return ["-c:v", "libx265", "-tag:v", "hvc1"] + opts + [
            "-x265-params", "log-level=error" + (":" + cap if cap else "")]
    return ["-c:v", "libx264"] + opts + (["-x264-params", cap] if cap else [])


def plot(rows, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 5.5))
    for i, (label, marker) in enumerate((("spindrel default", "o"), ("ffmpeg -i IN OUT", "s"),
                                         ("ffmpeg, same cap", "^"))):
        xs = [r["runs"][i][0] for r in rows]
        ys = [r["runs"][i][1] for r in rows]
        ax.scatter(xs, ys, marker=marker, label=label)
    for r in rows:
        ax.annotate(r["name"], (r["runs"][0][0], r["runs"][0][1]), fontsize=6,
                    xytext=(3, 3), textcoords="offset points")
    ax.axhline(40, color="grey", lw=0.8, ls="--")
    ax.axvline(1.1, color="grey", lw=0.8, ls=":")
    ax.set_xscale("log")
    ax.set_xlabel("output size / source size")
    ax.set_ylabel("mean PSNR-Y against the source turned (dB)")
    ax.legend()
    ax.set_title("Size against quality over the corpus")
    fig.tight_layout()
    fig.savefig(png, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("workdir")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--plot")
    ap.add_argument("--only")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    only = set(args.only.split(",")) if args.only else None
    rows = []
    for name, kind, picture, codec, bits, size, seconds, kbit in CORPUS:
        if only and name not in only:
            continue
        src = make_clip(args.workdir, name, picture, codec, bits, size, seconds, kbit)
        src_size = os.path.getsize(src)
        src_rate = src_size * 8 / seconds / 1000
        ours = os.path.join(args.workdir, name + ".job.mp4")
        theirs = os.path.join(args.workdir, name + ".ffmpeg.mp4")
        capped = os.path.join(args.workdir, name + ".cap.mp4")
        t_ours, result = timed_job([args.host, src, ours], ours)
        t_theirs = timed(FF + ["-i", src, theirs], theirs)[0]
        t_cap = timed(FF + ["-i", src] + same_cap(result) + [capped], capped)[0]
        runs = []
        for path, wall in ((ours, t_ours), (theirs, t_theirs), (capped, t_cap)):
            mean, worst, ssim = quality(src, path, args.workdir)
            runs.append((os.path.getsize(path) / src_size, mean, worst, ssim, wall,
                         video_codec(path)))
        rows.append({"name": name, "kind": kind, "runs": runs, "result": result,
                     "source": "%s%s %s %d s, %.0f kb/s" % (
                         codec.upper(), " 10-bit" if bits > 8 else "", size.split("x")[1] + "p",
                         seconds, src_rate)})
        line = "%-16s" % name
        for label, r in zip(("job", "ffmpeg", "same cap"), runs):
            line += " | %s %s %.2fx %4.1f/%4.1f dB %.3f %5.2f s" % (
                label, r[5], r[0], r[1], r[2], r[3], r[4])
        print(line, flush=True)
    if args.markdown:
        print()
        print("| clip | kind | source | spindrel: size | PSNR-Y mean / worst | SSIM | time |"
              " `ffmpeg -i IN OUT`: size | PSNR-Y | SSIM | time |"
              " ffmpeg, same cap: size | PSNR-Y | SSIM | time |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            cells = ["%.2f× | %.1f / %.1f dB | %.3f | %.2f s" % x[:5] for x in r["runs"]]
            print("| %s | %s | %s | %s |" % (r["name"], r["kind"], r["source"], " | ".join(cells)))
    if args.plot:
        plot(rows, args.plot)


if __name__ == "__main__":
    main()
