"""Output size and picture against the source over phone-like clips: H.264
and HEVC, 8 and 10 bits, 720p to 2160p, noisy moving pictures at the
bitrates of clips that went through a messaging app and of clips straight
from a camera, each with a display matrix of 90 degrees. Each clip is turned
upright by a job with the default options (spindrel-rotate IN OUT) and by
the ffmpeg command line with its defaults doing the same turn (ffmpeg -i IN
OUT: autorotate, libx264 CRF 23 preset medium, whatever the source's codec),
beside the job as it was before it kept the source's family and size (the
same job with --codec h264 --crf 20, or --codec hevc --crf 22 above 8
bits: veryfast CRF alone);
each output's size against the source's, its PSNR against the source turned
(ffmpeg's psnr filter over every frame, luma and chroma together, the
source turned by its matrix) and the wall time of the turn.

Run it confined to a few CPUs (taskset -c 0-3), as the corpus is sized for
about five minutes on four cores. The clips are made once into WORKDIR.

    size_bench.py ROTATE_HOST WORKDIR [--markdown]
"""
import argparse
import os
import re
import subprocess
import sys
import time

FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]

# name, codec, bits, size, seconds, video bitrate (kbit/s): messaging-app
# rates (HEVC 1.5 Mb/s, H.264 2 Mb/s at 720p) and camera rates.
CORPUS = [
    ("h264_720p_msg", "h264", 8, "1280x720", 6, 2000),
    ("hevc_720p_msg", "hevc", 8, "1280x720", 6, 1500),
    ("h264_1080p_cam", "h264", 8, "1920x1080", 6, 16000),
    ("hevc_1080p_cam", "hevc", 8, "1920x1080", 6, 8000),
    ("hevc10_1080p_cam", "hevc", 10, "1920x1080", 4, 10000),
    ("hevc_2160p_cam", "hevc", 8, "3840x2160", 2, 40000),
    ("h264_2160p_cam", "h264", 8, "3840x2160", 2, 48000),
]


def has_display_rotation():
    # ffmpeg 7 sets a matrix with -display_rotation; 5.1 and 6 take the
    # stream's rotate tag on the MP4 writer.
    text = subprocess.run(["ffmpeg", "-hide_banner", "-h", "full"], capture_output=True,
                          text=True).stdout
    return "-display_rotation" in text


def make_clip(workdir, name, codec, bits, size, seconds, kbit):
    path = os.path.join(workdir, name + ".mp4")
    if os.path.exists(path):
        return path
    raw = path + ".plain.mp4"
    fmt = "yuv420p10le" if bits > 8 else "yuv420p"
    src = "testsrc2=size=%s:rate=30:duration=%d,noise=alls=8:allf=t,format=%s" % (
        size, seconds, fmt)
    rate = ["-b:v", "%dk" % kbit, "-maxrate", "%dk" % (kbit * 6 // 5),
            "-bufsize", "%dk" % (kbit * 2)]
    if codec == "hevc":
        enc = ["-c:v", "libx265", "-preset", "fast", "-x265-params", "log-level=error",
               "-tag:v", "hvc1"]
        if bits > 8:
            enc += ["-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
                    "-colorspace", "bt2020nc"]
    else:
        enc = ["-c:v", "libx264", "-preset", "fast"]
    subprocess.run(FF + ["-f", "lavfi", "-i", src] + enc + rate + [raw], check=True)
    if has_display_rotation():
        subprocess.run(FF + ["-display_rotation:v:0", "90", "-i", raw, "-c", "copy", path],
                       check=True)
    else:
        subprocess.run(FF + ["-i", raw, "-c", "copy", "-metadata:s:v:0", "rotate=90", path],
                       check=True)
    os.remove(raw)
    return path


def timed(argv, out):
    if os.path.exists(out):
        os.remove(out)
    start = time.monotonic()
    run = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if run.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (run.returncode, " ".join(argv), run.stderr.decode()))
    return wall


def video_codec(path):
    return subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,profile", "-of", "csv=p=0", path],
                          capture_output=True, text=True, check=True).stdout.strip()


def psnr(src, out):
    """Average PSNR of out against src as ffmpeg shows src (turned by its
    matrix), every frame."""
    text = subprocess.run(["ffmpeg", "-nostdin", "-i", out, "-i", src, "-lavfi",
                           "[0:v][1:v]psnr", "-f", "null", "-"], capture_output=True,
                          text=True).stderr
    m = re.search(r"average:([0-9.]+|inf)", text)
    return float(m.group(1)) if m else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("workdir")
    ap.add_argument("--markdown", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    rows = []
    for name, codec, bits, size, seconds, kbit in CORPUS:
        src = make_clip(args.workdir, name, codec, bits, size, seconds, kbit)
        src_size = os.path.getsize(src)
        ours = os.path.join(args.workdir, name + ".job.mp4")
        theirs = os.path.join(args.workdir, name + ".ffmpeg.mp4")
        before = os.path.join(args.workdir, name + ".crf.mp4")
        crf = ["--codec", "hevc", "--crf", "22"] if bits > 8 else ["--codec", "h264", "--crf", "20"]
        t_before = timed([args.host] + crf + [src, before], before)
        t_ours = timed([args.host, src, ours], ours)
        t_theirs = timed(FF + ["-i", src, theirs], theirs)
        rows.append((name, "%s %g Mb/s, %d s" % (codec.upper() + (" 10-bit" if bits > 8 else ""), kbit / 1000.0, seconds),
                     video_codec(ours), os.path.getsize(ours) / src_size, psnr(src, ours), t_ours,
                     video_codec(theirs), os.path.getsize(theirs) / src_size, psnr(src, theirs),
                     t_theirs, os.path.getsize(before) / src_size, psnr(src, before), t_before))
        r = rows[-1]
        print("%-18s job %-14s %.2fx %5.1f dB %5.2f s | ffmpeg %-14s %.2fx %5.1f dB %5.2f s | "
              "CRF alone %.2fx %5.1f dB %5.2f s" % (r[:1] + r[2:]), flush=True)
    if args.markdown:
        print()
        print("| clip | source | job: codec | size | PSNR | time | ffmpeg: codec | size | PSNR |"
              " time | CRF alone: size | PSNR | time |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            print("| %s | %s | %s | %.2f× | %.1f dB | %.2f s | %s | %.2f× | %.1f dB | %.2f s |"
                  " %.2f× | %.1f dB | %.2f s |" % r)


if __name__ == "__main__":
    main()
