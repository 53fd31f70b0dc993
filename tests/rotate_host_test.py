"""The rotate host as a user runs it, turning one file and a batch: exit
status, what it prints to a pipe and to a terminal, and Ctrl-C.

    rotate_host_test.py SPINDREL_ROTATE SPINDREL_PROBE MEDIA_DIR
"""

import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unicodedata
import unittest

HOST, PROBE_HOST, MEDIA = sys.argv[1:4]
del sys.argv[1:4]


def media(name):
    return os.path.join(MEDIA, name)


def probe(path):
    out = subprocess.run([PROBE_HOST, path], capture_output=True, check=True).stdout
    lines = out.decode().splitlines()
    assert len(lines) == 1, lines
    info = json.loads(lines[0])
    assert info.pop("path") == path, info
    return info


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def run_in_terminal(args, until=None, timeout=60.0, columns=None, stdout_too=False):
    """Runs the host with stdin and stderr on a new pseudo-terminal that is
    its controlling terminal (stdout stays a pipe, unless stdout_too puts it
    on the terminal as well, as a person at a shell has it). Reads the
    terminal until the host ends; once what it printed matches the pattern
    `until`, types Ctrl-C. columns sets the terminal's width.
    Returns (exit status, terminal bytes, stdout bytes)."""
    master, slave = os.openpty()
    if columns:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(args, stdin=slave, stderr=slave,
                            stdout=slave if stdout_too else subprocess.PIPE,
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
    if stdout_too:
        return status, seen, b""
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
                self.assertRegex(run.stderr, rb"^spindrel-rotate: [^\n]+ \(try --help\)\n$")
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


# The naming rule and the rules for an output already there, which the
# Python and Node packages are checked against too.
SHARED_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases",
                            "output_names.json")
# What an output left as it was holds.
THERE = b"an output already there\n"


def shared_cases(section):
    """The table's cases of section that hold for this tool."""
    with open(SHARED_CASES, encoding="utf-8") as f:
        return [c for c in json.load(f)[section] if "rotate" in c.get("only", ["rotate"])]


def as_bytes(name):
    """A name of the table as the bytes it stands for (\\udcXX: a byte
    that is not UTF-8)."""
    return name.encode("utf-8", "surrogateescape")


class SharedCasesTest(unittest.TestCase):
    """spindrel-rotate -o DIR against tests/cases/output_names.json."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-cases-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_batch_output_names_follow_the_table(self):
        # One run for each folder and -f; the inputs are not there, and each
        # line names its output whatever the job does.
        work = tempfile.mkdtemp(dir=self.tmp)
        runs = {}
        for case in shared_cases("names"):
            runs.setdefault((case["out_dir"], case.get("format")), []).append(case)
        for (out_dir, fmt), cases in runs.items():
            os.makedirs(os.path.join(work, out_dir), exist_ok=True)
            args = [HOST] + (["-f", fmt] if fmt else []) + ["-o", out_dir, "--"]
            run = subprocess.run(args + [as_bytes(c["input"]) for c in cases], cwd=work,
                                 capture_output=True, timeout=120)
            lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
            by_input = {line["input"]: line for line in lines}
            self.assertEqual(len(by_input), len(cases), lines)
            for case in cases:
                with self.subTest(case["rule"], input=case["input"]):
                    line = by_input[case["input"]]
                    if "refused" in case:
                        self.assertEqual((line["output"], line["ok"], line["error"]),
                                         ("", False, case["refused"]))
                    else:
                        self.assertEqual(line["output"], case["output"])

    def test_an_existing_output_fails_is_skipped_or_is_replaced_as_the_table_says(self):
        flags = {"neither": [], "skip": ["-n"], "overwrite": ["-y"]}
        for case in shared_cases("existing"):
            with self.subTest(case["rule"]):
                root = tempfile.mkdtemp(dir=self.tmp)
                inputs = [os.path.join(root, "in", name) for name in case["inputs"]]
                for path in inputs:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    shutil.copy(media("h264_aac.mp4"), path)
                out = os.path.join(root, "out")
                os.mkdir(out)
                for name in case["there"]:
                    with open(os.path.join(out, name), "wb") as f:
                        f.write(THERE)
                run = subprocess.run([HOST] + flags[case["mode"]] + ["-o", out] + inputs,
                                     capture_output=True, timeout=120)
                lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
                by_input = {line["input"]: line for line in lines}
                self.assertEqual(sorted(by_input), sorted(inputs), lines)
                ends = ["skipped" if r.get("skipped") else "done" if r["ok"] else r["error"]
                        for r in (by_input[path] for path in inputs)]
                want = case["ends"]
                if case.get("in_any_order"):
                    ends, want = sorted(ends), sorted(want)
                self.assertEqual(ends, want, lines)
                self.assertEqual(run.returncode, 1 if "output exists" in ends else 0, run.stderr)
                # Nothing else in the folder: no temporary left.
                self.assertEqual(sorted(os.listdir(out)), sorted(case["after"]))
                for name, holds in case["after"].items():
                    with open(os.path.join(out, name), "rb") as f:
                        kept = f.read() == THERE
                    self.assertEqual(kept, holds == "as it was", name)
                    if holds == "a clip":
                        self.assertEqual(probe(os.path.join(out, name))["rotation"], 0)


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
        self.assertEqual(run.stderr.decode().splitlines()[-2:],
                         ["spindrel-rotate: 4 turned, 0 skipped, 2 failed",
                          "spindrel-rotate: 1 output existed already: run again with -n to "
                          "skip it or -y to replace it"])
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

    def test_sigint_during_a_batch_keeps_the_line_of_every_output_kept(self):
        # One long job holds a slot while short ones end in the other; the
        # signal comes once the first line is out, so that further short
        # files may end as it lands. Each output that stays has its line.
        out = self.out_dir("interrupted_batch")
        names = ["long_a.mp4"]
        for i in range(8):
            names.append("short_%d.mp4" % i)
            if not os.path.exists(self.clip(names[-1])):
                shutil.copy(self.clip("plain.mp4"), self.clip(names[-1]))
        # Turned, so that the long one is a re-encode: a copy of it can end
        # before the signal lands.
        proc = subprocess.Popen([HOST, "-d", "90", "-o", out] + [self.clip(n) for n in names],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = proc.stdout.readline()  # the host's first result line
            self.assertTrue(first, "the batch printed nothing")
            proc.send_signal(signal.SIGINT)
            rest, stderr = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertTrue(stderr.endswith(b"spindrel-rotate: cancelled\n"), stderr)
        got = self.results(first + rest)
        done = {r["output"] for r in got.values() if r["ok"]}
        self.assertEqual(set(os.listdir(out)), {os.path.basename(o) for o in done},
                         "every output kept has its line, and nothing else is left")
        self.assertNotIn(os.path.join(out, "long_a.mp4"), done)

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
            ["-o", os.path.join(out, "missing", "deeper"), good],  # no parent to make it in
            ["-o", good, good],                       # DIR is a file
        ]
        for args in cases:
            with self.subTest(args=args):
                run = subprocess.run([HOST] + args, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, b"")
                self.assertRegex(run.stderr, rb"^spindrel-rotate: [^\n]+ \(try --help\)\n$")
                self.assertEqual(os.listdir(out), [])

    def test_terminal_shows_one_line_for_the_whole_batch(self):
        out = self.out_dir("tty")
        names = ["plain.mp4", "broken.mp4", "clip.avi"]
        status, tty, stdout = run_in_terminal([HOST, "-o", out] + [self.clip(n) for n in names])
        text = tty.decode()
        self.assertEqual(status, 1, text)
        self.assertEqual(len(self.results(stdout)), 3)
        # Redrawn in place, wiped for the failure's line; one line feed ends
        # it, then the count.
        self.assertTrue(text.startswith("\r"), text)
        self.assertRegex(text, r"\r\x1b\[Kspindrel-rotate: \S*broken\.mp4: .*cut short.*\r\n")
        line, summary = text.split("\r\n")[-3:-1]
        self.assertEqual(summary, "spindrel-rotate: 2 turned, 0 skipped, 1 failed")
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


def columns_of(text):
    """Display columns of text as a terminal shows it (wide East Asian
    characters and emoji two, combining marks none)."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class CommandLineTest(unittest.TestCase):
    """The conventions of the rotate host's command line, in both forms."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-cli-")
        cls.src = os.path.join(cls.tmp, "in")
        os.makedirs(os.path.join(cls.src, "trip", "day two"))
        shutil.copy(media("rot_portrait.mp4"), os.path.join(cls.src, "a.mp4"))
        shutil.copy(media("h264_aac.mp4"), os.path.join(cls.src, "b.mp4"))
        shutil.copy(media("rot_portrait.mp4"), os.path.join(cls.src, "trip", "c.MOV"))
        shutil.copy(media("video.mp4"), os.path.join(cls.src, "trip", "day two", "d.mp4"))
        with open(os.path.join(cls.src, "trip", "notes.txt"), "w") as f:
            f.write("not a clip\n")
        # A time far from now, for -P.
        cls.mtime_ns = 1000000000 * 10**9 + 123456789
        os.utime(os.path.join(cls.src, "a.mp4"), ns=(cls.mtime_ns, cls.mtime_ns))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def clip(self, *names):
        return os.path.join(self.src, *names)

    def out_dir(self, name):
        path = os.path.join(self.tmp, name)
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path)
        return path

    def run_host(self, *args, timeout=120):
        return subprocess.run([HOST] + list(args), capture_output=True, timeout=timeout)

    def lines(self, stdout):
        return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]

    def test_help_and_version_print_on_stdout_and_exit_0(self):
        for args in (["-h"], ["--help"], ["-o", "/nonexistent", "--help"]):
            with self.subTest(args=args):
                run = self.run_host(*args)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertTrue(run.stdout.startswith(b"usage: spindrel-rotate IN OUT [DEGREES]\n"))
                for option in (b"--overwrite", b"--skip-existing", b"--recursive",
                               b"--preserve-times", b"--format", b"--progress=json",
                               b"--codec", b"--crf", b"--size-ratio", b"--preset",
                               b"--lossless", b"--in-place"):
                    self.assertIn(option, run.stdout)
        version = subprocess.run([PROBE_HOST, "--version"], capture_output=True,
                                 check=True).stdout.decode().strip()
        for flag in ("-V", "--version"):
            run = self.run_host(flag)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(run.stdout.decode(), "spindrel-rotate %s\n" % version)

    def test_encoder_options_are_checked_before_any_job_and_reach_it(self):
        out = self.out_dir("encoder")
        target = os.path.join(out, "x.mp4")
        cases = [  # arguments, what stderr names
            (["--codec", "vp9"], b"--codec is keep, h264 or hevc"),
            (["--crf", "52"], b"--crf is a whole number from 0 to 51"),
            (["--crf=2.5"], b"--crf is a whole number from 0 to 51"),
            (["--size-ratio", "9"], b"--size-ratio is a number from 0.05 to 4"),
            (["--preset", "quick"], b"--preset is ultrafast"),
            (["--crf", "20", "--size-ratio", "1"], b"--crf and --size-ratio"),
            (["--lossless", "--preset", "slow"], b"--lossless encodes nothing"),
            (["--lossless=yes"], b"--lossless takes no value"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                run = self.run_host(*args, self.clip("b.mp4"), target, "90")
                self.assertEqual(run.returncode, 2)
                self.assertIn(b"spindrel-rotate: " + said, run.stderr)
                self.assertFalse(os.path.exists(target))
        run = self.run_host("--codec", "h264", "--crf", "40", "--preset", "ultrafast",
                            self.clip("b.mp4"), target, "90")
        self.assertEqual(run.returncode, 0, run.stderr)
        codec = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name", "-of", "csv=p=0", target],
                               capture_output=True, check=True).stdout.decode().strip()
        self.assertEqual(codec, "h264")

    def test_in_place_writes_a_lossless_turn_into_the_one_file_itself(self):
        out = self.out_dir("in_place")
        f = os.path.join(out, "b.mp4")
        shutil.copyfile(self.clip("b.mp4"), f)
        with open(f, "rb") as h:
            before = h.read()
        cases = [  # arguments around FILE, what stderr names
            (["--in-place", "FILE", "90"], b"--in-place goes with --lossless"),
            (["--lossless", "--in-place=yes", "FILE"], b"--in-place takes no value"),
            (["--lossless", "--in-place", "-o", out, "FILE"], b"--in-place turns one FILE"),
            (["--lossless", "--in-place", "-y", "FILE"], b"--in-place turns one FILE"),
            (["--lossless", "--in-place", "FILE", "FILE", "90"], b"too many arguments"),
            (["--lossless", "--in-place"], b"FILE is needed"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                run = self.run_host(*[f if a == "FILE" else a for a in args])
                self.assertEqual(run.returncode, 2)
                self.assertIn(b"spindrel-rotate: " + said, run.stderr)
        run = self.run_host("--lossless", "--in-place", f, "90")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(out), ["b.mp4"])
        with open(f, "rb") as h:
            after = h.read()
        self.assertEqual(len(after), len(before))
        self.assertLessEqual(sum(a != b for a, b in zip(before, after)), 36)
        # Read by the probe: ffprobe before 5.0 (Debian 11's) shows no
        # rotation entry.
        probed = json.loads(subprocess.run([PROBE_HOST, f], capture_output=True,
                                           check=True).stdout)
        self.assertEqual(probed["rotation"], 90)

    def test_options_stand_anywhere_among_the_files_and_double_dash_ends_them(self):
        cases = [  # arguments after the tool's name, with OUT for the folder
            ["-o", "OUT", "A", "-d", "90"],
            ["A", "-d", "90", "-o", "OUT"],
            ["--degrees=90", "A", "--output-dir", "OUT"],
            ["-d90", "-oOUT", "A"],
        ]
        for case in cases:
            with self.subTest(args=case):
                out = self.out_dir("anywhere")
                args = [self.clip("a.mp4") if a == "A" else a.replace("OUT", out) for a in case]
                run = self.run_host(*args)
                self.assertEqual(run.returncode, 0, run.stderr)
                (res,) = self.lines(run.stdout)
                self.assertEqual((res["degrees"], res["ok"]), (90, True))
        # After --, a name that looks like an option is a file.
        out = self.out_dir("dashes")
        shutil.copy(self.clip("b.mp4"), os.path.join(self.tmp, "-y.mp4"))
        run = subprocess.run([HOST, "-o", out, "--", "-y.mp4"], capture_output=True,
                             timeout=120, cwd=self.tmp)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(out), ["-y.mp4"])
        # A negative DEGREES after IN OUT is a number, not an option (the
        # library reports it as the same turn clockwise).
        single = os.path.join(out, "turned.mp4")
        run = self.run_host(self.clip("b.mp4"), single, "-90")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout)["degrees"], 270)

    def test_a_finished_batch_reruns_with_skip_existing_or_overwrite(self):
        out = self.out_dir("rerun")
        files = [self.clip("a.mp4"), self.clip("b.mp4")]
        first = self.run_host("-o", out, *files)
        self.assertEqual(first.returncode, 0, first.stderr)
        outputs = [os.path.join(out, n) for n in ("a.mp4", "b.mp4")]
        inodes = [os.stat(p).st_ino for p in outputs]

        again = self.run_host("-o", out, *files)
        self.assertEqual(again.returncode, 1)
        self.assertTrue(all(r["error"].startswith("output exists") for r in self.lines(again.stdout)))

        skipped = self.run_host("-n", "-o", out, *files)
        self.assertEqual((skipped.returncode, skipped.stderr), (0, b""))
        self.assertEqual(self.lines(skipped.stdout),
                         [{"input": f, "output": o, "ok": True, "skipped": True}
                          for f, o in zip(files, outputs)])
        self.assertEqual([os.stat(p).st_ino for p in outputs], inodes)

        replaced = self.run_host("-o", out, "-y", *files)
        self.assertEqual((replaced.returncode, replaced.stderr), (0, b""))
        by_input = {r["input"]: r for r in self.lines(replaced.stdout)}
        for res, path, inode in zip([by_input[f] for f in files], outputs, inodes):
            self.assertEqual((res["ok"], res["output"], res["out_path"]), (True, path, path))
            self.assertNotEqual(os.stat(path).st_ino, inode)
            self.assertEqual(res["out_size_bytes"], os.path.getsize(path))
            self.assertEqual(probe(path)["rotation"], 0)
        # No temporary is left beside the outputs.
        self.assertEqual(sorted(os.listdir(out)), ["a.mp4", "b.mp4"])

    def test_overwrite_replaces_a_symlink_at_the_name_and_never_writes_through_it(self):
        out = self.out_dir("symlink")
        victim = os.path.join(self.tmp, "victim.bin")
        with open(victim, "wb") as f:
            f.write(b"keep me")
        name = os.path.join(out, "a.mp4")
        os.symlink(victim, name)
        run = self.run_host(self.clip("a.mp4"), name, "-y")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.islink(name))
        self.assertEqual(probe(name)["rotation"], 0)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(os.listdir(out), ["a.mp4"])

    NOBODY = 65534
    AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

    def folder_for_nobody(self):
        """A fresh folder (0755, root's) that nobody can reach, holding a
        clip nobody can read, for a run of the tool as nobody; the test is
        skipped where that cannot be."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run the tool as another user (nobody)")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is missing")
        base = tempfile.mkdtemp(prefix="spindrel-others-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        clip = os.path.join(base, "in.mp4")
        shutil.copy(media("rot_portrait.mp4"), clip)
        os.chmod(clip, 0o644)
        reach = subprocess.run(self.AS_NOBODY + [HOST, "--version"], capture_output=True)
        if reach.returncode != 0:
            self.skipTest("nobody cannot run the tool here: %r" % reach.stderr)
        return base, clip

    @staticmethod
    def victim_file(path, mode, owner):
        with open(path, "wb") as f:
            f.write(b"keep me")
        os.chown(path, owner, owner)
        os.chmod(path, mode)

    def test_overwrite_replaces_only_what_the_caller_could_write_over(self):
        # The caller is nobody; what sits at the output's name is another
        # user's (root's) or its own. ffmpeg -y opens an existing file for
        # writing, so it fails where that file is read-only to the caller.
        base, clip = self.folder_for_nobody()
        as_nobody, nobody, own_file = self.AS_NOBODY, self.NOBODY, self.victim_file

        def own_link(path, owner):
            target = path + ".target"
            own_file(target, 0o644, 0)
            os.symlink(target, path)
            os.lchown(path, owner, owner)

        cases = [  # folder mode, what is at the name, replaced
            (0o777, lambda p: own_file(p, 0o644, 0), False),
            (0o1777, lambda p: own_file(p, 0o644, 0), False),
            (0o777, lambda p: own_file(p, 0o444, nobody), False),
            (0o777, lambda p: own_link(p, 0), False),
            (0o777, lambda p: own_file(p, 0o666, 0), True),
            (0o777, lambda p: own_link(p, nobody), True),
        ]
        for i, (folder_mode, make, replaced) in enumerate(cases):
            for form in ("single", "batch"):
                with self.subTest(case=i, folder="%o" % folder_mode, form=form):
                    folder = os.path.join(base, "%d_%s" % (i, form))
                    os.mkdir(folder)
                    os.chmod(folder, folder_mode)
                    name = os.path.join(folder, "in.mp4")
                    make(name)
                    before = sorted(os.listdir(folder))
                    args = [clip, name] if form == "single" else ["-o", folder, clip]
                    run = subprocess.run(as_nobody + [HOST, "-y"] + args, capture_output=True,
                                         timeout=120)
                    if replaced:
                        self.assertEqual(run.returncode, 0, run.stderr)
                        self.assertFalse(os.path.islink(name))
                        self.assertEqual(probe(name)["rotation"], 0)
                        self.assertEqual(os.stat(name).st_uid, nobody)
                        if os.path.exists(name + ".target"):  # replaced, not written through
                            with open(name + ".target", "rb") as f:
                                self.assertEqual(f.read(), b"keep me")
                        continue
                    said = "replacing %s: Permission denied" % name
                    self.assertEqual(run.returncode, 1, run.stderr)
                    if form == "single":
                        self.assertEqual((run.stdout, run.stderr.decode()),
                                         (b"", "spindrel-rotate: %s: %s\n" % (clip, said)))
                    else:
                        (res,) = self.lines(run.stdout)
                        self.assertEqual((res["ok"], res["error"]), (False, said))
                    with open(name, "rb") as f:
                        self.assertEqual(f.read(), b"keep me")
                    # The victim as it was, and no temporary beside it.
                    self.assertEqual(sorted(os.listdir(folder)), before)

    def test_overwrite_looks_again_at_the_name_before_the_rename(self):
        # The name is writable when the job starts and read-only once it has
        # run: the job reads a FIFO, fed only after the mode has changed.
        base, clip = self.folder_for_nobody()
        folder = os.path.join(base, "open")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        name = os.path.join(folder, "in.mp4")
        self.victim_file(name, 0o666, 0)
        fifo = os.path.join(base, "live.mkv")
        ffmpeg("-i", clip, "-c", "copy", os.path.join(base, "whole.mkv"))
        with open(os.path.join(base, "whole.mkv"), "rb") as f:
            data = f.read()
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        host = subprocess.Popen(self.AS_NOBODY + [HOST, "-y", fifo, name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The FIFO opens for writing once the job has opened it, past the
        # first look; a host that ended before that is not waited for.
        writer = None
        while writer is None and host.poll() is None:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:  # no reader yet
                    raise
                time.sleep(0.01)
        if writer is not None:
            os.chmod(name, 0o644)
            os.set_blocking(writer, True)
            try:
                with open(writer, "wb") as w:
                    w.write(data)
            except BrokenPipeError:
                pass
        stdout, stderr = host.communicate(timeout=120)
        self.assertEqual((host.returncode, stdout, stderr.decode()),
                         (1, b"", "spindrel-rotate: %s: replacing %s: Permission denied\n"
                          % (fifo, name)))
        with open(name, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(os.listdir(folder), ["in.mp4"])

    def test_recursive_walks_folders_keeping_their_layout_and_a_folder_needs_r(self):
        out = self.out_dir("tree")
        run = self.run_host("-r", "-o", out, self.clip("trip"), self.clip("a.mp4"))
        self.assertEqual(run.returncode, 0, run.stderr)
        want = {self.clip("trip", "c.MOV"): os.path.join(out, "c.MOV"),
                self.clip("trip", "day two", "d.mp4"): os.path.join(out, "day two", "d.mp4"),
                self.clip("a.mp4"): os.path.join(out, "a.mp4")}
        got = {r["input"]: r["output"] for r in self.lines(run.stdout)}
        self.assertEqual(got, want)
        for path in want.values():
            self.assertEqual(probe(path)["rotation"], 0)
        # Without -r a folder fails as a file, the rest goes on.
        out = self.out_dir("flat")
        run = self.run_host("-o", out, self.clip("trip"), self.clip("b.mp4"))
        self.assertEqual(run.returncode, 1)
        first, second = self.lines(run.stdout)
        self.assertEqual((first["ok"], second["ok"]), (False, True))
        self.assertIn("-r", first["error"])

    def test_recursive_walk_takes_no_link_fifo_socket_or_device(self):
        # Each alone in a tree of its own: the walk lists nothing, starts no
        # job and writes nothing. A FIFO's job would wait for a writer for
        # ever, so the run has a guard against a hang.
        private = os.path.join(self.tmp, "private")
        os.makedirs(private, exist_ok=True)
        os.chmod(private, 0o700)
        secret = os.path.join(private, "secret.mp4")
        shutil.copy(media("rot_portrait.mp4"), secret)
        os.chmod(secret, 0o600)
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside, exist_ok=True)
        shutil.copy(media("video.mp4"), os.path.join(outside, "e.mp4"))
        sockets = []

        def make_socket(path):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            sockets.append(s)

        def link_inside(path):
            # To a clip in the tree under a name the walk does not take.
            shutil.copy(media("video.mp4"), path + ".data")
            os.symlink(os.path.basename(path) + ".data", path)

        cases = [  # name in the tree, how it is made there
            ("link_out.mp4", lambda p: os.symlink(secret, p)),
            ("link_in.mp4", link_inside),
            ("folder_link", lambda p: os.symlink(outside, p)),
            ("live.mp4", os.mkfifo),
            ("sock.mp4", make_socket),
        ]
        if os.geteuid() == 0:  # a device node needs root
            cases.append(("null.mp4", lambda p: os.mknod(p, 0o666 | stat.S_IFCHR,
                                                         os.makedev(1, 3))))
        try:
            for name, make in cases:
                with self.subTest(name):
                    tree = os.path.join(self.tmp, "odd_tree")
                    shutil.rmtree(tree, ignore_errors=True)
                    os.mkdir(tree)
                    try:
                        make(os.path.join(tree, name))
                    except PermissionError as e:
                        self.skipTest("cannot make %s here: %s" % (name, e))
                    out = self.out_dir("odd_out")
                    run = self.run_host("-r", "-o", out, tree, timeout=60)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""))
                    self.assertEqual(os.listdir(out), [])
        finally:
            for s in sockets:
                s.close()
        # Named as a FILE, a link is followed: the user chose it.
        out = self.out_dir("named_link")
        link = os.path.join(self.tmp, "named.mp4")
        if not os.path.islink(link):
            os.symlink(os.path.join(outside, "e.mp4"), link)
        run = self.run_host("-r", "-o", out, link)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(out), ["named.mp4"])

    def test_recursive_walk_never_enters_the_output_folder_inside_the_tree(self):
        tree = os.path.join(self.tmp, "nest")
        shutil.rmtree(tree, ignore_errors=True)
        os.mkdir(tree)
        clip = os.path.join(tree, "a.mp4")
        shutil.copy(media("rot_portrait.mp4"), clip)
        out = os.path.join(tree, "out")
        os.mkdir(out)
        first = self.run_host("-r", "-o", out, tree)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual([r["input"] for r in self.lines(first.stdout)], [clip])
        cases = [  # the rerun's arguments, its exit status, what its one line says
            (["-n", "-o", out, tree], 0, {"skipped": True}),
            (["-y", "-o", out + "/", tree], 0, {"ok": True, "degrees": 0}),
            (["-o", os.path.join(tree, ".", "out"), tree], 1, {"ok": False}),
            (["-o", out, out], 0, None),  # the tree is the output folder: nothing
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                run = self.run_host("-r", *args)
                self.assertEqual(run.returncode, status, run.stderr)
                lines = self.lines(run.stdout)
                self.assertEqual([r["input"] for r in lines], [clip] if said else [])
                for key, value in (said or {}).items():
                    self.assertEqual(lines[0][key], value, lines[0])
                self.assertEqual(os.listdir(out), ["a.mp4"])
                self.assertEqual(probe(os.path.join(out, "a.mp4"))["rotation"], 0)

    def test_preserve_times_gives_the_output_its_sources_modification_time(self):
        out = self.out_dir("times")
        run = self.run_host("-P", "-o", out, self.clip("a.mp4"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.stat(os.path.join(out, "a.mp4")).st_mtime_ns, self.mtime_ns)
        single = os.path.join(out, "single.mp4")
        run = self.run_host(self.clip("a.mp4"), single, "--preserve-times")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.stat(single).st_mtime_ns, self.mtime_ns)
        # Without -P the output is as new as it is.
        plain = os.path.join(out, "plain.mp4")
        self.run_host(self.clip("a.mp4"), plain)
        self.assertGreater(os.stat(plain).st_mtime, time.time() - 600)

    def test_format_chooses_the_container_of_every_output(self):
        for fmt, container in (("mp4", "mov,mp4,m4a,3gp,3g2,mj2"), ("mkv", "matroska,webm")):
            with self.subTest(fmt):
                out = self.out_dir("format_" + fmt)
                run = self.run_host("-f", fmt, "-o", out, self.clip("a.mp4"), self.clip("b.mp4"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(os.listdir(out)), ["a." + fmt, "b." + fmt])
                self.assertEqual(probe(os.path.join(out, "a." + fmt))["format"], container)
        run = self.run_host("-f", "avi", "-o", self.tmp, self.clip("a.mp4"))
        self.assertEqual(run.returncode, 2)
        self.assertIn(b"mp4, mov or mkv", run.stderr)

    def test_json_progress_prints_one_line_per_update_then_the_result(self):
        out = self.out_dir("json")
        for args in (["--progress=json", "-o", out, self.clip("b.mp4")],
                     [self.clip("a.mp4"), os.path.join(out, "one.mp4"), "--progress=json"]):
            with self.subTest(args=args):
                run = self.run_host(*args)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                lines = self.lines(run.stdout)
                progress, result = lines[:-1], lines[-1]
                self.assertTrue(progress)
                for line in progress:
                    self.assertEqual(sorted(line), ["input", "output", "progress"])
                    self.assertIn("percent", line["progress"])
                self.assertEqual(progress[-1]["progress"]["percent"], 100.0)
                self.assertNotIn("progress", result)
                self.assertTrue(result["ok"])

    def test_errors_name_the_file_and_say_what_to_do(self):
        out = self.out_dir("errors")
        truncated = media("truncated.mp4")
        cases = [  # arguments, what stderr must hold
            ([truncated, os.path.join(out, "t.mp4")], [truncated + ": ", "moov", "cut short"]),
            ([self.clip("a.mp4"), os.path.join(out, "missing", "x.mp4")],
             [self.clip("a.mp4") + ": ", "output folder " + os.path.join(out, "missing")]),
            ([self.clip("a.mp4"), os.path.join(out, "x.avi")],
             [self.clip("a.mp4") + ": ", ".mp4, .m4v, .mov or .mkv"]),
        ]
        for args, wanted in cases:
            with self.subTest(args=args):
                run = self.run_host(*args)
                self.assertEqual((run.returncode, run.stdout), (1, b""), run.stderr)
                msg = run.stderr.decode()
                self.assertRegex(msg, r"^spindrel-rotate: \S.*\n$")
                for text in wanted:
                    self.assertIn(text, msg)
        self.assertEqual(os.listdir(out), [])
        # The batch form says the same of the truncated file.
        run = self.run_host("-o", out, truncated)
        (res,) = self.lines(run.stdout)
        self.assertIn("moov", res["error"])
        # A turn that is not a quarter: the same words in both forms.
        single = self.run_host(self.clip("a.mp4"), os.path.join(out, "q.mp4"), "45")
        batch = self.run_host("-d", "45", "-o", out, self.clip("a.mp4"))
        for run in (single, batch):
            self.assertEqual(run.returncode, 2)
            self.assertEqual(run.stderr,
                             b"spindrel-rotate: DEGREES must be a multiple of 90 (try --help)\n")

    def test_a_fifo_in_a_batch_is_read_by_its_job_alone(self):
        # The terminal line weighs files by probing them first; a FIFO must
        # not be probed, or the probe takes the bytes its job needs.
        folder = os.path.join(self.tmp, "fifo")
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        clip, fifo = os.path.join(folder, "clip.mkv"), os.path.join(folder, "live.mkv")
        ffmpeg("-i", media("h264_aac.mp4"), "-c", "copy", clip)
        os.mkfifo(fifo)
        with open(clip, "rb") as f:
            data = f.read()

        def feed():
            try:
                with open(fifo, "wb") as w:  # waits for the reader
                    w.write(data)
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        out = self.out_dir("fifo_out")
        status, tty, stdout = run_in_terminal([HOST, "-o", out, fifo, self.clip("b.mp4")])
        self.assertEqual(status, 0, tty)
        got = {r["input"]: r for r in self.lines(stdout)}
        self.assertTrue(got[fifo]["ok"], got[fifo])
        # Every frame reached the job: as many as from the file itself.
        whole = self.run_host(clip, os.path.join(out, "whole.mkv"))
        self.assertEqual(got[fifo]["frames"], json.loads(whole.stdout)["frames"])

    def test_json_lines_are_valid_utf8_whatever_bytes_the_names_hold(self):
        folder = os.path.join(os.fsencode(self.tmp), b"names")
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        names = [b"caf\xe9.mp4", "café.mp4".encode(), b"\xff\xfe.mkv", b'q"uote.mp4']
        for name in names:
            shutil.copy(media("rot_portrait.mp4"), os.path.join(folder, name))
        out = os.path.join(folder, b"out")
        os.mkdir(out)
        run = subprocess.run([HOST, b"-o", out] + [os.path.join(folder, n) for n in names],
                             capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = self.lines(run.stdout)  # a strict UTF-8 decode first
        # In the order the files ended, which two jobs at once leave open.
        self.assertEqual(sorted((os.fsencode(r["input"]), os.fsencode(r["out_path"]))
                                for r in lines),
                         sorted((os.path.join(folder, n), os.path.join(out, n)) for n in names))

    def test_terminal_lines_are_cut_by_columns_at_whole_characters(self):
        folder = os.path.join(self.tmp, "wide")
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        names = ["日本語のファイル名.mp4", "ünïcödé-naïve.mp4", "😀 emoji clip.mp4"]
        for name in names:
            shutil.copy(media("h264_aac.mp4"), os.path.join(folder, name))
        for columns in (20, 33, 41, 57):
            out = self.out_dir("cut")
            for args in ([HOST, "-o", out] + [os.path.join(folder, n) for n in names],
                         [HOST, os.path.join(folder, names[0]), os.path.join(out, "one.mp4")]):
                with self.subTest(columns=columns, form=len(args)):
                    status, tty, _ = run_in_terminal(args, columns=columns)
                    self.assertEqual(status, 0, tty)
                    text = tty.decode("utf-8")  # strict: no character cut in two
                    for segment in re.split(r"[\r\n]", text):
                        shown = segment.replace("\x1b[K", "")
                        self.assertLessEqual(columns_of(shown), columns - 1, repr(shown))


class PersonTest(unittest.TestCase):
    """What a person at a terminal reads of a folder of clips, and what a
    failure says on stderr whoever reads it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-person-")
        cls.src = os.path.join(cls.tmp, "in")
        os.mkdir(cls.src)
        shutil.copy(media("rot_portrait.mp4"), cls.clip("good.mp4"))
        shutil.copy(media("h264_aac.mp4"), cls.clip("taken.mp4"))
        shutil.copy(media("truncated.mp4"), cls.clip("cut.mp4"))
        # Its index at the end, as ffmpeg writes an MP4 unless told otherwise.
        # Larger than what a pipe and the demuxer's buffer hold, so that
        # the index is out of reach once the reader gets to it.
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=2", "-c:v",
               "libx264", "-preset", "ultrafast", "-qp", "0", cls.clip("late_index.mp4"))
        shutil.copy(media("audio.m4a"), cls.clip("sound.m4a"))
        shutil.copy(media("text.txt"), cls.clip("notes.mp4"))
        open(cls.clip("empty.mp4"), "wb").close()
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", cls.clip("pic.jpg"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def clip(cls, name):
        return os.path.join(cls.src, name)

    def out_dir(self, name, make=True):
        path = os.path.join(self.tmp, name)
        shutil.rmtree(path, ignore_errors=True)
        if make:
            os.mkdir(path)
        return path

    def run_host(self, *args, **kwargs):
        return subprocess.run([HOST] + list(args), capture_output=True, timeout=120, **kwargs)

    def terminal_lines(self, args):
        """The lines a person sees, stdout and stderr on one terminal, with
        the progress line's redraws wiped as the terminal wipes them."""
        status, tty, stdout = run_in_terminal([HOST] + args, stdout_too=True)
        self.assertEqual(stdout, b"")
        lines = []
        for line in tty.decode().split("\r\n"):
            shown = line.split("\r")[-1].replace("\x1b[K", "")
            if shown:
                lines.append(shown)
        return status, lines

    def test_a_batch_on_a_terminal_says_a_line_a_file_and_a_closing_count(self):
        out = self.out_dir("terminal")
        shutil.copy(self.clip("taken.mp4"), os.path.join(out, "taken.mp4"))
        files = [self.clip(n) for n in ("good.mp4", "cut.mp4", "taken.mp4", "sound.m4a")]
        cases = [  # options, exit status, the lines in any order, the last line
            ([], 1, ["turned  %s -> %s/good.mp4" % (files[0], out),
                     "copied  %s -> %s/sound.mkv (no video stream to turn)" % (files[3], out),
                     "skipped %s (%s/taken.mp4 exists)" % (files[2], out)],
             "2 turned, 1 skipped, 1 failed"),
            (["-q"], 1, [], None),
        ]
        for options, status, said, last in cases:
            with self.subTest(options=options):
                for name in ("good.mp4", "sound.mkv"):
                    if os.path.exists(os.path.join(out, name)):
                        os.remove(os.path.join(out, name))
                got, lines = self.terminal_lines(options + ["-n", "-o", out] + files)
                self.assertEqual(got, status, lines)
                failure = [l for l in lines if l.startswith("spindrel-rotate: %s: " % files[1])]
                self.assertEqual(len(failure), 1, lines)
                self.assertIn("cut short", failure[0])
                self.assertFalse([l for l in lines if "{" in l], "no JSON for a person")
                self.assertEqual(sorted(l for l in lines if l not in failure and l != last),
                                 sorted(said))
                if last:
                    self.assertEqual(lines[-1], last)

    def test_one_file_on_a_terminal_says_what_it_became(self):
        out = self.out_dir("one")
        target = os.path.join(out, "good.mp4")
        cases = [  # options, the last line as a pattern
            ([], re.escape("turned  %s -> %s" % (self.clip("good.mp4"), target)) + "$"),
            (["-n"], re.escape("skipped %s (%s exists)" % (self.clip("good.mp4"), target)) + "$"),
            (["-y", "-v"], re.escape("turned  %s -> %s" % (self.clip("good.mp4"), target))
             + r"  h264, 25 frames, \d+\.\d kB in \d+\.\d s$"),
        ]
        for options, last in cases:
            with self.subTest(options=options):
                status, lines = self.terminal_lines(options + [self.clip("good.mp4"), target])
                self.assertEqual(status, 0, lines)
                self.assertRegex(lines[-1], last)

    def test_json_lines_on_a_terminal_with_json_and_failures_always_on_stderr(self):
        out = self.out_dir("json")
        status, lines = self.terminal_lines(["--json", "-o", out, self.clip("good.mp4")])
        self.assertEqual(status, 0, lines)
        self.assertTrue(json.loads(lines[0])["ok"], lines)
        # To a pipe: the JSON as it was, each failure on stderr as well.
        run = self.run_host("-o", out, self.clip("good.mp4"), self.clip("cut.mp4"))
        self.assertEqual(run.returncode, 1)
        errors = run.stderr.decode().splitlines()
        self.assertIn("spindrel-rotate: %s: output exists: %s (-n skips it, -y replaces it)"
                      % (self.clip("good.mp4"), os.path.join(out, "good.mp4")), errors)
        self.assertTrue([l for l in errors if l.startswith("spindrel-rotate: %s: open: "
                                                           % self.clip("cut.mp4"))], errors)
        self.assertEqual(errors[-2:], [
            "spindrel-rotate: 0 turned, 0 skipped, 2 failed",
            "spindrel-rotate: 1 output existed already: run again with -n to skip it or -y to "
            "replace it"])
        by_input = {r["input"]: r for r in map(json.loads, run.stdout.decode().splitlines())}
        self.assertEqual(by_input[self.clip("good.mp4")]["error"], "output exists")

    def test_dry_run_says_what_would_be_turned_how_and_to_what_name_and_writes_nothing(self):
        out = self.out_dir("dry", make=False)
        files = [self.clip("good.mp4"), self.clip("sound.m4a")]
        status, lines = self.terminal_lines(["--dry-run", "-d", "90", "-o", out] + files)
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, [
            "would turn %s -> %s/good.mp4: 180 degrees clockwise, the video encoded again"
            % (files[0], out),
            "would copy %s -> %s/sound.mkv: no video stream: copied as it is" % (files[1], out),
            "2 to turn, 0 skipped, 0 failed (a dry run: nothing written)"])
        run = self.run_host("--dry-run", "--lossless", "-o", out, files[0])
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(json.loads(run.stdout), {
            "input": files[0], "output": os.path.join(out, "good.mp4"), "dry_run": True,
            "turn": 90, "video": True, "lossless": True})
        single = self.run_host("--dry-run", files[0], os.path.join(self.tmp, "one.mp4"))
        self.assertEqual((single.returncode, json.loads(single.stdout)["turn"]), (0, 90))
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "one.mp4")))

    def test_dry_run_names_the_output_that_exists(self):
        out = self.out_dir("dry-exists")
        shutil.copy(self.clip("good.mp4"), os.path.join(out, "good.mp4"))
        run = self.run_host("--dry-run", "-o", out, self.clip("good.mp4"))
        self.assertEqual(run.returncode, 1)
        self.assertIn(("%s: output exists: %s (-n skips it, -y replaces it)"
                       % (self.clip("good.mp4"), os.path.join(out, "good.mp4"))).encode(),
                      run.stderr)

    def test_output_folder_is_made_when_its_parent_exists(self):
        parent = self.out_dir("parent")
        for args, status, made in (
                (["-o", os.path.join(parent, "new")], 0, True),
                (["-o", os.path.join(parent, "newer") + "/"], 0, True),
                (["-o", os.path.join(parent, "no", "such")], 2, False)):
            with self.subTest(args=args):
                run = self.run_host(*args, self.clip("good.mp4"))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(os.path.isfile(os.path.join(args[1], "good.mp4")), made)
        self.assertIn(b"nor its parent", run.stderr)

    def test_errors_say_what_the_file_is_and_what_to_do(self):
        out = self.out_dir("errors")
        cases = [  # arguments, exit status, what stderr holds
            ([self.clip("pic.jpg"), os.path.join(out, "p.mp4")], 1,
             "pic.jpg: a picture, not a video"),
            (["-o", out, self.clip("pic.jpg")], 1, "pic.jpg: a picture, not a video"),
            ([self.clip("empty.mp4"), os.path.join(out, "e.mp4")], 1,
             "empty.mp4: an empty file (0 bytes), not a video"),
            ([self.clip("notes.mp4"), os.path.join(out, "n.mp4")], 1,
             "notes.mp4: a text file, not a video"),
            (["-o", out, self.clip("notes.mp4")], 1, "notes.mp4: a text file, not a video"),
            ([self.clip("cut.mp4"), os.path.join(out, "c.mp4")], 1, "the file was cut short"),
            ([self.clip("good.mp4"), out + "/"], 2, "give it with -o"),
            ([self.clip("good.mp4"), out], 2, "give it with -o"),
            ([self.clip("sound.m4a"), os.path.join(out, "s.mp4"), "90"], 0,
             "sound.m4a: no video stream to turn: copied as it is"),
            (["/dev/stdin", os.path.join(out, "piped.mp4")], 1, "from a pipe"),
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                # Through a pipe, as cat clip.mp4 | spindrel-rotate would: an
                # MP4 as ffmpeg writes it has its index at the end.
                proc = subprocess.Popen([HOST] + args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                with open(self.clip("late_index.mp4"), "rb") as f:
                    data = f.read()
                try:
                    _, stderr = proc.communicate(data, timeout=120)
                except BrokenPipeError:  # the job read what it needed and left
                    _, stderr = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, status, stderr)
                msg = stderr.decode()
                self.assertRegex(msg, r"^(spindrel-rotate: [^\n]+\n)+$")
                self.assertIn(said, msg.splitlines()[0])
        self.assertEqual(os.listdir(out), ["s.mp4"])

    def test_a_folder_that_refuses_the_output_is_named(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the tool as nobody")
        base = tempfile.mkdtemp(prefix="spindrel-refuse-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        clip = os.path.join(base, "a.mp4")
        shutil.copy(media("rot_portrait.mp4"), clip)
        os.chmod(clip, 0o644)
        shut = os.path.join(base, "shut")
        os.mkdir(shut, 0o755)
        # A tree under a folder nobody may not enter (root's home, in a
        # chroot) holds a tool it cannot start or a library it cannot load.
        reach = subprocess.run(CommandLineTest.AS_NOBODY + [HOST, "--version"], capture_output=True)
        if reach.returncode != 0:
            self.skipTest("nobody cannot run the tool here: %r" % reach.stderr)
        for args in ([clip, os.path.join(shut, "a.mp4")], ["-o", shut, clip]):
            with self.subTest(args=args):
                run = subprocess.run(CommandLineTest.AS_NOBODY + [HOST] + args,
                                     capture_output=True, timeout=120)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("spindrel-rotate: %s: the folder refuses the output a.mp4: "
                              "Permission denied" % shut, run.stderr.decode())

    def test_verbose_alone_lets_ffmpegs_log_through_in_both_tools(self):
        out = self.out_dir("verbose")
        cases = [  # the tool and its arguments, with -v put in front or not
            ([HOST], [self.clip("cut.mp4"), os.path.join(out, "c.mp4")]),
            ([PROBE_HOST], [self.clip("cut.mp4")]),
        ]
        for tool, args in cases:
            for verbose in (False, True):
                with self.subTest(tool=tool[0], verbose=verbose):
                    run = subprocess.run(tool + (["-v"] if verbose else []) + args,
                                         capture_output=True, timeout=60)
                    self.assertEqual(run.returncode, 1)
                    self.assertEqual(b"moov atom not found" in run.stderr, verbose, run.stderr)

    def test_usage_mistakes_print_one_line_and_try_help(self):
        for args in (["-x"], ["--nope"], ["-o"], [self.clip("good.mp4")], ["-q", "-v", "a", "b"],
                     ["--ext", "mp4", "-o", self.tmp, "a"], ["--json=yes", "a", "b"]):
            with self.subTest(args=args):
                run = self.run_host(*args)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                self.assertRegex(run.stderr, rb"^spindrel-rotate: [^\n]+ \(try --help\)\n$")
        for args in ([], ["-x"], ["--nope", "a.mp4"]):
            with self.subTest(tool="spindrel-probe", args=args):
                run = subprocess.run([PROBE_HOST] + args, capture_output=True, timeout=60)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                self.assertRegex(run.stderr, rb"^spindrel-probe: [^\n]+ \(try --help\)\n$")

    def test_ext_chooses_the_extensions_a_folder_walk_takes(self):
        tree = self.out_dir("ext_tree")
        os.mkdir(os.path.join(tree, "sub"))
        for name in ("a.mp4", "b.MOV", os.path.join("sub", "c.mkv"), "d.clip"):
            shutil.copy(media("rot_portrait.mp4"), os.path.join(tree, name))
        cases = [  # --ext, the inputs taken
            ("mp4,mov", ["a.mp4", "b.MOV"]),
            (".mkv", [os.path.join("sub", "c.mkv")]),
            ("clip", ["d.clip"]),
        ]
        for exts, taken in cases:
            with self.subTest(exts=exts):
                out = self.out_dir("ext_out")
                run = self.run_host("-r", "--ext", exts, "-o", out, tree)
                self.assertEqual(run.returncode, 0, run.stderr)
                got = [json.loads(l)["input"] for l in run.stdout.decode().splitlines()]
                self.assertEqual(sorted(got), sorted(os.path.join(tree, n) for n in taken))


if __name__ == "__main__":
    unittest.main()
