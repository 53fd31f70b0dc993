"""The rotate host as a user runs it: exit status, what it prints to a pipe
and to a terminal, and Ctrl-C.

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


if __name__ == "__main__":
    unittest.main()
