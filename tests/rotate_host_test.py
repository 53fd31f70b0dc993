"""The rotate host as a user runs it, turning one file and a batch: exit
status, what it prints to a pipe and to a terminal, and Ctrl-C.

    rotate_host_test.py SPINDREL_ROTATE SPINDREL_PROBE MEDIA_DIR
"""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HOST, PROBE_HOST, MEDIA = sys.argv[1:4]
del sys.argv[1:4]


def media(name):
    return os.path.join(MEDIA, name)


def probe(path):
    out = subprocess.run([PROBE_HOST, path], capture_output=True, check=True).stdout
    return json.loads(out.decode().splitlines()[1])


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def run_in_terminal(args, until=None, timeout=60.0):
    """Runs the host with stdin and stderr on a new pseudo-terminal that is
    its controlling terminal (stdout stays a pipe). Reads the terminal until
    the host ends; once what it printed matches the pattern `until`, types
    Ctrl-C.
    Returns (exit status, terminal bytes, stdout bytes)."""
    master, slave = os.openpty()

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(args, stdin=slave, stderr=slave, stdout=subprocess.PIPE,
                            start_new_session=True, preexec_fn=take_terminal)
    os.close(slave)
    seen, typed = b"", False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the host closed its side
                break
            if not chunk:
                break
            seen += chunk
        if until is not None and not typed and re.search(until, seen):
            os.write(master, b"\x03")
            typed = True
        if proc.poll() is not None and not ready:
            break
    try:
        status = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    with proc.stdout:
        return status, seen, proc.stdout.read()


class RotateHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-rotate-")
        # Long enough that the job is still running when a test stops it.
        cls.long = os.path.join(cls.tmp, "long.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30:duration=20", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", cls.long], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def out(self, name):
        path = os.path.join(self.tmp, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def test_usage_errors_exit_2(self):
        out = self.out("never.mp4")
        cases = [
            [],
            [media("rot_portrait.mp4")],
            [media("rot_portrait.mp4"), out, "90", "extra"],
            [media("rot_portrait.mp4"), out, "ninety"],
            [media("rot_portrait.mp4"), out, "90x"],
            [media("rot_portrait.mp4"), out, ""],
            [media("rot_portrait.mp4"), out, "99999999999"],
            [media("rot_portrait.mp4"), out, "45"],  # the library refuses these (-1)
            ["", out],
        ]
        for args in cases:
            with self.subTest(args=args):
                run = subprocess.run([HOST] + args, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, b"")
                self.assertIn(b"usage: spindrel-rotate IN OUT [DEGREES]", run.stderr)
                self.assertFalse(os.path.exists(out))

    def test_done_job_prints_only_the_result_text_to_a_pipe_and_exits_0(self):
        out = self.out("upright.mp4")
        run = subprocess.run([HOST, media("rot_portrait.mp4"), out], capture_output=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        lines = run.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1)
        res = json.loads(lines[0])
        self.assertEqual((res["state"], res["ok"], res["out_path"]), (3, True, out))
        before, after = probe(media("rot_portrait.mp4")), probe(out)
        self.assertEqual(after["rotation"], 0)
        self.assertEqual((after["streams"][0]["width"], after["streams"][0]["height"]),
                         (before["streams"][0]["height"], before["streams"][0]["width"]))

    def test_explicit_degrees_reach_the_job(self):
        out = self.out("turned.mp4")
        run = subprocess.run([HOST, media("h264_aac.mp4"), out, "90"], capture_output=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout)["degrees"], 90)

    def test_failed_job_exits_1_with_the_error_on_stderr(self):
        for name in ("text.txt", "does_not_exist.mp4"):
            with self.subTest(name):
                out = self.out("failed.mp4")
                run = subprocess.run([HOST, media(name), out], capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, b"")
                msg = run.stderr.decode()
                self.assertRegex(msg, r"^spindrel-rotate: \S.*\n$")
                self.assertNotIn("usage", msg)
                self.assertFalse(os.path.exists(out))

    def test_an_existing_output_is_refused_and_left_as_it_was(self):
        out = self.out("existing.mp4")
        with open(out, "wb") as f:
            f.write(b"keep me")
        run = subprocess.run([HOST, media("rot_portrait.mp4"), out], capture_output=True,
                             timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertTrue(run.stderr.startswith(b"spindrel-rotate: "), run.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep me")

    def test_sigint_cancels_exits_130_and_leaves_no_output(self):
        out = self.out("interrupted.mp4")
        proc = subprocess.Popen([HOST, self.long, out, "90"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            # Interrupt once the job has begun writing (or after a second,
            # should it write elsewhere first).
            wait_for(lambda: os.path.exists(out) or proc.poll() is not None, timeout=1.0)
            time.sleep(0.2)
            self.assertIsNone(proc.poll(), "the job ended before it could be interrupted")
            proc.send_signal(signal.SIGINT)
            stdout, stderr = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertEqual(stdout, b"")
        self.assertEqual(stderr, b"spindrel-rotate: cancelled\n")
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("interrupted")], [])

    def test_terminal_shows_one_progress_line_that_ends_at_100(self):
        out = self.out("tty.mp4")
        status, tty, stdout = run_in_terminal([HOST, media("h264_aac.mp4"), out])
        self.assertEqual(status, 0, tty)
        self.assertTrue(json.loads(stdout)["ok"])
        # Redrawn in place: carriage returns, no line feed until the end.
        text = tty.decode()
        self.assertTrue(text.startswith("\r"), text)
        self.assertEqual(text.count("\n"), 1, text)
        self.assertTrue(text.endswith("\n"))
        last = text.rstrip("\r\n").split("\r")[-1]
        self.assertRegex(last, r"^100\.0%  [1-9]\d* frames  \d:\d\d\.\d / 0:01\.\d  \d+\.\d\dx  "
                               r"0:00 left\x1b\[K$")

    def test_ctrl_c_in_a_terminal_cancels_and_clears_the_line(self):
        out = self.out("tty_interrupted.mp4")
        status, tty, stdout = run_in_terminal([HOST, self.long, out, "90"],
                                              until=rb"\r +\d+\.\d%  [1-9]\d* frames")
        text = tty.decode(errors="replace")
        self.assertEqual(status, 130, text)
        self.assertEqual(stdout, b"")
        self.assertRegex(text, r"\r +\d+\.\d%  \d+ frames  \d:\d\d\.\d / 0:20\.0  \d+\.\d\dx  "
                               r"(\d:\d\d|--:--) left")
        # The line is wiped before the last word (the terminal may echo ^C first).
        self.assertRegex(text, r"\r\x1b\[K(\^C)?spindrel-rotate: cancelled\r\n$")
        self.assertFalse(os.path.exists(out))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), check=True)


class BatchHostTest(unittest.TestCase):
    """spindrel-rotate [-d DEGREES] -o DIR FILE..."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-batch-")
        cls.src = os.path.join(cls.tmp, "in")
        os.mkdir(cls.src)
        shutil.copy(media("h264_aac.mp4"), cls.clip("plain.mp4"))
        shutil.copy(media("rot_portrait.mp4"), cls.clip("portrait.MOV"))
        shutil.copy(media("video.mp4"), cls.clip("no_extension"))
        shutil.copy(media("video.mp4"), cls.clip("taken.mp4"))
        shutil.copy(media("truncated.mp4"), cls.clip("broken.mp4"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-f", "lavfi",
               "-i", "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "libmp3lame",
               cls.clip("clip.avi"))
        # Two jobs long enough to be running when Ctrl-C comes.
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=20", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", cls.clip("long_a.mp4"))
        shutil.copy(cls.clip("long_a.mp4"), cls.clip("long_b.mp4"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def clip(cls, name):
        return os.path.join(cls.src, name)

    def out_dir(self, name):
        path = os.path.join(self.tmp, name)
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path)
        return path

    def results(self, stdout):
        """The result lines by input name, each checked to be one object."""
        lines = [json.loads(line) for line in stdout.decode().splitlines()]
        by_input = {r["input"]: r for r in lines}
        self.assertEqual(len(by_input), len(lines), lines)
        return by_input

    def test_batch_names_outputs_after_inputs_and_goes_on_after_failures(self):
        out = self.out_dir("mixed")
        with open(os.path.join(out, "taken.mp4"), "wb") as f:
            f.write(b"keep me")
        want = [  # input, output name, what the job ends with
            ("plain.mp4", "plain.mp4", None),
            ("broken.mp4", "broken.mp4", "open: "),
            ("portrait.MOV", "portrait.MOV", None),
            ("taken.mp4", "taken.mp4", "output exists"),
            ("clip.avi", "clip.mkv", None),
            ("no_extension", "no_extension.mkv", None),
        ]
        run = subprocess.run([HOST, "-d", "90", "-o", out] + [self.clip(n) for n, _, _ in want],
                             capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr, b"spindrel-rotate: 2 of 6 files failed\n")
        got = self.results(run.stdout)
        self.assertEqual(sorted(got), sorted(self.clip(n) for n, _, _ in want))
        for name, out_name, error in want:
            with self.subTest(name):
                res, path = got[self.clip(name)], os.path.join(out, out_name)
                self.assertEqual(res["output"], path)
                if error:
                    self.assertEqual((res["state"], res["ok"]), (5, False))
                    self.assertTrue(res["error"].startswith(error), res)
                    continue
                self.assertEqual((res["state"], res["ok"], res["out_path"], res["degrees"]),
                                 (3, True, path, 90))
                before, after = probe(self.clip(name)), probe(path)
                self.assertEqual(after["rotation"], 0)
                self.assertEqual(res["out_size_bytes"], os.path.getsize(path))
                # A quarter turn further than a viewer of the input sees.
                w, h = before["streams"][0]["width"], before["streams"][0]["height"]
                upright = (h, w) if before["rotation"] in (90, 270) else (w, h)
                self.assertEqual((after["streams"][0]["width"], after["streams"][0]["height"]),
                                 upright[::-1])
        with open(os.path.join(out, "taken.mp4"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(o for _, o, e in want if e is None or e == "output exists"))

    def test_all_done_exits_0_and_degrees_default_to_upright(self):
        out = self.out_dir("all_done")
        names = ["plain.mp4", "portrait.MOV", "clip.avi"]
        run = subprocess.run([HOST, "-o", out] + [self.clip(n) for n in names],
                             capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        got = self.results(run.stdout)
        self.assertEqual([got[self.clip(n)]["degrees"] for n in names], [0, 0, 0])
        self.assertEqual(probe(os.path.join(out, "portrait.MOV"))["streams"][0]["width"],
                         probe(self.clip("portrait.MOV"))["streams"][0]["height"])

    def test_batch_usage_errors_exit_2_and_turn_nothing(self):
        out = self.out_dir("usage")
        good = self.clip("plain.mp4")
        cases = [
            ["-o", out],                              # no FILE
            ["-o"],                                   # no DIR
            ["-d", "90", good, out],                  # -d without -o
            ["-d", "45", "-o", out, good],            # not a quarter turn
            ["-d", "ninety", "-o", out, good],
            ["-x", "-o", out, good],                  # unknown option
            ["-o", os.path.join(out, "missing"), good],
            ["-o", good, good],                       # DIR is a file
        ]
        for args in cases:
            with self.subTest(args=args):
                run = subprocess.run([HOST] + args, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, b"")
                self.assertIn(b"spindrel-rotate [-d DEGREES] -o DIR FILE...", run.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_terminal_shows_one_line_for_the_whole_batch(self):
        out = self.out_dir("tty")
        names = ["plain.mp4", "broken.mp4", "clip.avi"]
        status, tty, stdout = run_in_terminal([HOST, "-o", out] + [self.clip(n) for n in names])
        text = tty.decode()
        self.assertEqual(status, 1, text)
        self.assertEqual(len(self.results(stdout)), 3)
        # Redrawn in place; one line feed ends it, then the count of failures.
        self.assertTrue(text.startswith("\r"), text)
        line, summary = text.split("\r\n")[:2]
        self.assertEqual(summary, "spindrel-rotate: 1 of 3 files failed")
        self.assertRegex(line.split("\r")[-1], r"^3/3 done \(1 failed\)  100\.0%  0:00 left\x1b\[K$")
        self.assertRegex(text, r"\r[0-2]/3 done.*  \d+\.\d%  (\d:\d\d|--:--) left  "
                               r"(plain\.mp4|broken\.mp4|clip\.avi) \d+%")

    def test_ctrl_c_cancels_both_running_jobs_and_leaves_no_partial_file(self):
        out = self.out_dir("interrupted")
        files = [self.clip("long_a.mp4"), self.clip("long_b.mp4"), self.clip("plain.mp4")]
        # Ctrl-C once both jobs are writing: both shown past 0 % on one line.
        status, tty, stdout = run_in_terminal(
            [HOST, "-d", "90", "-o", out] + files,
            until=rb"\r0/3 done  +\d+\.\d%  \S+ left  long_a\.mp4 [1-9]\d*%  long_b\.mp4 [1-9]\d*%")
        text = tty.decode(errors="replace")
        self.assertEqual(status, 130, text)
        self.assertEqual(stdout, b"")
        self.assertRegex(text, r"\r\x1b\[K(\^C)?spindrel-rotate: cancelled\r\n$")
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
