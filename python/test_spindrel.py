"""Tests of the Python binding against the built library and real media.

SPINDREL_LIBRARY names the library under test, SPINDREL_MEDIA the folder
of fixtures and SPINDREL_VARIANT the build ("probe-only" or "engine"); all
three are set by CTest."""

import concurrent.futures
import importlib.util
import json
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spindrel  # noqa: E402

MEDIA = os.environ.get("SPINDREL_MEDIA", "media")
VARIANT = os.environ.get("SPINDREL_VARIANT", "probe-only")
ENGINE = VARIANT == "engine"


def media(name):
    return os.path.join(MEDIA, name)


class BindingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = spindrel.load()

    def test_version_is_the_library_text_of_its_variant(self):
        v = spindrel.version()
        self.assertIsInstance(v, str)
        words = "POSIX" if ENGINE else "probe-only POSIX"
        self.assertRegex(v, r"^1\.0\.0 \(%s, libavformat \d+\.\d+\.\d+\)$" % words)
        self.assertEqual(self.lib.can_rotate(), ENGINE)

    def test_path_with_an_embedded_nul_is_refused_before_the_library_is_called(self):
        class Recorder:
            calls = []

            def __getattr__(self, name):
                return lambda *args: self.calls.append(name)

        lib = spindrel.Library()
        lib._dll = Recorder()
        good = media("video.mp4")
        cases = [
            ("probe str", lambda: lib.probe(good + "\x00/etc/shadow")),
            ("probe bytes", lambda: lib.probe(os.fsencode(good) + b"\x00x")),
            ("start in_path", lambda: lib.start(good + "\x00x", "/tmp/out.mp4", 0)),
            ("start out_path", lambda: lib.start(good, "/tmp/out.mp4\x00x", 0)),
            ("Job", lambda: spindrel.Job(good, "/tmp/out\x00.mp4", 0, library=lib)),
        ]
        for what, call in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(ValueError, "embedded null byte"):
                    call()
        self.assertEqual(Recorder.calls, [])
        with self.assertRaisesRegex(ValueError, "embedded null byte"):
            open(good + "\x00/etc/shadow")  # the behaviour this mirrors
        with self.assertRaises(ValueError):
            spindrel.rotate(good, "/tmp/out\x00.mp4")

    def test_probe_gives_the_library_text_as_a_dict(self):
        info = spindrel.probe(media("rot_portrait.mp4"))
        self.assertEqual(info["rotation"], 90)
        self.assertEqual(info["size_bytes"], os.path.getsize(media("rot_portrait.mp4")))
        self.assertEqual([s["type"] for s in info["streams"]], ["video"])
        # The same text the C example host prints, parsed.
        host = os.environ.get("SPINDREL_EXAMPLE")
        if host:
            out = subprocess.run([host, media("rot_portrait.mp4")], check=True,
                                 capture_output=True).stdout.decode().splitlines()
            self.assertEqual(len(out), 1)
            self.assertEqual(dict(path=media("rot_portrait.mp4"), **info), json.loads(out[0]))

    @unittest.skipUnless(os.environ.get("SPINDREL_EXAMPLE"), "needs the example host")
    def test_probe_host_exits_1_when_any_probe_it_printed_failed(self):
        host, good = os.environ["SPINDREL_EXAMPLE"], media("audio.mp3")
        cases = [([good], 0), ([good, good], 0), ([media("text.txt")], 1),
                 ([good, "/nonexistent.mp4", good], 1), ([""], 1), (["--", "-x"], 1)]
        for args, want in cases:
            with self.subTest(args=args):
                run = subprocess.run([host] + args, capture_output=True)
                self.assertEqual(run.returncode, want)
                lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
                # Every text still printed, one per file, its path first.
                self.assertEqual([line["path"] for line in lines], [a for a in args if a != "--"])
                self.assertEqual([list(line)[:2] for line in lines], [["path", "ok"]] * len(lines))
                self.assertEqual(want, 0 if all(line["ok"] for line in lines) else 1)

    @unittest.skipUnless(os.environ.get("SPINDREL_EXAMPLE"), "needs the example host")
    def test_probe_host_prints_its_version_only_when_asked_and_refuses_bad_usage(self):
        host = os.environ["SPINDREL_EXAMPLE"]
        for flag in ("-V", "--version"):
            run = subprocess.run([host, flag], capture_output=True, check=True)
            self.assertEqual(run.stdout.decode().strip(), spindrel.version())
        run = subprocess.run([host, "--help"], capture_output=True, check=True)
        self.assertTrue(run.stdout.startswith(b"usage: spindrel-probe FILE..."), run.stdout)
        for args in ([], ["--bogus"]):
            run = subprocess.run([host] + args, capture_output=True)
            self.assertEqual((run.returncode, run.stdout), (2, b""), args)
            self.assertRegex(run.stderr, rb"^spindrel-probe: [^\n]+ \(try --help\)\n$")

    @unittest.skipUnless(os.environ.get("SPINDREL_EXAMPLE"), "needs the example host")
    def test_probe_host_lines_are_valid_utf8_json_whatever_the_name(self):
        host = os.environ["SPINDREL_EXAMPLE"]
        with tempfile.TemporaryDirectory() as tmp:
            names = [os.path.join(os.fsencode(tmp), n) for n in (b"caf\xe9.mp4", "café.mp4".encode(),
                                                      b"quote\".mp4", b"\xff\xfe")]
            for name in names:
                shutil.copy(media("rot_portrait.mp4"), name)
            out = subprocess.run([host] + names, capture_output=True, check=True).stdout
            lines = out.decode("utf-8").splitlines()  # strict: raises on a stray byte
            got = [os.fsencode(json.loads(line)["path"]) for line in lines]
            self.assertEqual(got, [os.fsencode(n) for n in names])
            self.assertTrue(all(json.loads(line)["rotation"] == 90 for line in lines))

    def test_probe_failures_come_back_as_dicts(self):
        cases = [
            (None, {"ok": False, "error": "empty path"}),
            ("", {"ok": False, "error": "empty path"}),
            (media("text.txt"),
             {"ok": False, "error": "open: Invalid data found when processing input"}),
            (b"/nonexistent/\xff\"\\.mp4",
             {"ok": False, "error": "open: No such file or directory"}),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                self.assertEqual(spindrel.probe(path), want)

    def test_path_like_and_non_utf8_names_open(self):
        odd = os.path.join(os.fsencode(MEDIA), b'odd"name\\x\xff.mp4')
        self.assertTrue(spindrel.probe(odd)["ok"])
        import pathlib
        self.assertTrue(spindrel.probe(pathlib.Path(media("audio.mp3")))["ok"])

    def test_texts_are_copies_that_later_calls_do_not_touch(self):
        a = spindrel.probe(media("audio.mp3"))
        b = spindrel.probe(media("video.mp4"))
        self.assertEqual(a["format"], "mp3")
        self.assertEqual(b["streams"][0]["codec"], "h264")

    def test_concurrent_probes_each_get_their_own_text(self):
        names = ["audio.mp3", "video.mp4", "audio.m4a", "subs.mkv"] * 8
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            got = list(pool.map(lambda n: spindrel.probe(media(n)), names))
        for name, info in zip(names, got):
            self.assertEqual(info["size_bytes"], os.path.getsize(media(name)), name)

    @unittest.skipIf(ENGINE, "the engine build starts jobs")
    def test_jobs_are_refused_and_ids_are_bad(self):
        self.assertEqual(spindrel.start(media("video.mp4"), "/tmp/never.mp4", 90), -6)
        for job_id in (0, 1, -1, 2, -2**31):
            with self.subTest(id=job_id):
                self.assertEqual(spindrel.status(job_id), -1)
                self.assertEqual(spindrel.progress(job_id), {"error": "bad id"})
                self.assertEqual(spindrel.result(job_id), {"error": "bad id"})
                self.assertIsNone(spindrel.cancel(job_id))
                self.assertIsNone(spindrel.free(job_id))

    @unittest.skipIf(ENGINE, "the engine build rotates")
    def test_rotate_in_the_probe_only_build_says_it_cannot(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "never.mp4")
            for call in (lambda: spindrel.rotate(media("rot_portrait.mp4"), out),
                         lambda: spindrel.Job(media("rot_portrait.mp4"), out, 90),
                         lambda: spindrel.rotate(media("rot_portrait.mp4"), out, 90, crf=20),
                         lambda: spindrel.rotate_many([media("rot_portrait.mp4")], tmp),
                         lambda: spindrel.rotate_many([media("rot_portrait.mp4")], tmp, lossless=True)):
                with self.assertRaisesRegex(spindrel.CannotRotate, "this build cannot rotate"):
                    call()
            self.assertFalse(os.path.exists(out))
        self.assertEqual((spindrel.status(0), spindrel.status(1)), (-1, -1))

    def test_missing_library_raises_a_clear_error(self):
        with self.assertRaises(spindrel.SpindrelError) as cm:
            spindrel.Library("/nonexistent/libspindrel.so")
        self.assertIn("spindrel library not found", str(cm.exception))


def _forked_child(job, out):
    # A child of multiprocessing's fork mode: what it reads of the parent's
    # job, and a job of its own; each failure ends it with a code of its own.
    res = job.result()
    if res["state"] == spindrel.JOB_FAILED:
        if res["error"] != "the job runs in the parent process":
            sys.exit(3)
    elif res["state"] != spindrel.JOB_DONE:
        sys.exit(2)
    if not spindrel.rotate(media("rot_portrait.mp4"), out, 90)["ok"]:
        sys.exit(4)
    job.free()  # as a collection in the child would


def make_clip(path, seconds, size="640x360"):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=30:duration=%d" % (size, seconds), "-f", "lavfi",
                    "-i", "sine=frequency=440:duration=%d" % seconds, "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-shortest", path], check=True)


@unittest.skipUnless(ENGINE, "only the engine build rotates")
class RotateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        spindrel.load()
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-py-")
        # Long enough that a job is still running when a test stops it.
        cls.long = os.path.join(cls.tmp, "long.mp4")
        make_clip(cls.long, 20, "1280x720")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def out(self, name):
        path = os.path.join(self.tmp, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def assertSlotsFree(self):
        self.assertEqual((spindrel.status(0), spindrel.status(1)), (-1, -1))

    def test_rotate_turns_a_portrait_clip_upright_and_reports_progress(self):
        src, out = media("rot_portrait.mp4"), self.out("upright.mp4")
        seen = []
        res = spindrel.rotate(src, out, on_progress=seen.append, poll=0.01)
        self.assertTrue(res["ok"], res)
        self.assertEqual((res["state"], res["out_path"]), (spindrel.JOB_DONE, out))
        self.assertEqual(res["out_size_bytes"], os.path.getsize(out))
        before, after = spindrel.probe(src), spindrel.probe(out)
        self.assertEqual(after["rotation"], 0)
        v_in, v_out = before["streams"][0], after["streams"][0]
        self.assertEqual((v_out["width"], v_out["height"]), (v_in["height"], v_in["width"]))
        self.assertGreater(len(seen), 0)
        for p in seen:
            self.assertEqual(set(p), {"state", "percent", "processed_ms", "total_ms", "frames"})
        percents = [p["percent"] for p in seen]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual((seen[-1]["state"], seen[-1]["percent"]), (spindrel.JOB_DONE, 100.0))
        self.assertEqual(seen[-1]["frames"], res["frames"])
        self.assertSlotsFree()

    def test_a_failed_job_raises_with_its_input_and_the_library_error_text(self):
        out = self.out("from_text.mp4")
        with self.assertRaises(spindrel.JobError) as cm:
            spindrel.rotate(media("text.txt"), out)
        err = cm.exception
        # The job started and then failed; named as spindrel-rotate names it.
        self.assertEqual(err.result["ok"], False)
        self.assertTrue(err.result["error"].startswith("open: "), err.result)
        self.assertEqual(str(err), "%s: %s" % (media("text.txt"), err.result["error"]))
        self.assertFalse(os.path.exists(out))
        self.assertSlotsFree()

    def test_keyboard_interrupt_cancels_and_frees_the_job(self):
        out = self.out("interrupted.mp4")
        calls = []

        def interrupt(p):
            calls.append(p)
            if p["state"] == spindrel.JOB_RUNNING and p["frames"] > 0:
                raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            spindrel.rotate(self.long, out, 90, on_progress=interrupt, poll=0.02)
        self.assertLess(calls[-1]["percent"], 100.0)
        self.assertFalse(os.path.exists(out))
        self.assertSlotsFree()

    def test_job_object_runs_in_a_with_block_and_keeps_a_done_output(self):
        out = self.out("job.mp4")
        with spindrel.Job.start(media("h264_aac.mp4"), out, 90) as job:
            self.assertIn(job.id, (0, 1))
            while job.running():
                time.sleep(0.01)
            self.assertEqual(job.status(), spindrel.JOB_DONE)
            res = job.result()
            self.assertEqual((res["ok"], res["degrees"]), (True, 90))
            self.assertEqual(job.progress()["percent"], 100.0)
        self.assertIsNone(job.id)
        self.assertRaises(ValueError, job.status)
        job.free()  # a second free does nothing
        self.assertTrue(os.path.exists(out))
        audio = [s for s in spindrel.probe(out)["streams"] if s["type"] == "audio"]
        self.assertEqual(len(audio), 1)
        self.assertSlotsFree()

    def test_cancelled_job_ends_and_free_deletes_its_output(self):
        out = self.out("cancelled.mp4")
        job = spindrel.Job(self.long, out, 90)
        try:
            while job.progress()["frames"] == 0 and job.running():
                time.sleep(0.01)
            job.cancel()
            deadline = time.monotonic() + 10
            while job.running() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertNotEqual(job.status(), spindrel.JOB_DONE)
            self.assertEqual(job.result()["ok"], False)
        finally:
            job.free()
        self.assertFalse(os.path.exists(out))
        self.assertSlotsFree()

    def test_forked_children_run_their_own_jobs_while_a_thread_polls_the_parents(self):
        # The fork copies the process while the poller may be inside a call,
        # holding the module's lock and the slot's: each child must still
        # run its job to the end, and the parent's job goes on.
        job = spindrel.Job(self.long, self.out("parent.mp4"), 90)
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                job.progress()

        poller = threading.Thread(target=poll)
        try:
            while job.progress()["frames"] == 0 and job.running():
                time.sleep(0.01)
            poller.start()
            fork = multiprocessing.get_context("fork")
            for i in range(5):
                out = self.out("child%d.mp4" % i)
                child = fork.Process(target=_forked_child, args=(job, out))
                child.start()
                child.join(120)  # a deadline, not a measure: it ends in a second
                hung = child.is_alive()
                if hung:
                    child.kill()
                    child.join()
                self.assertFalse(hung, "the child hung")
                self.assertEqual(child.exitcode, 0)
                self.assertTrue(os.path.exists(out))
                self.assertIn(job.status(), (spindrel.JOB_RUNNING, spindrel.JOB_DONE))
        finally:
            stop.set()
            if poller.is_alive():
                poller.join()
            job.free()
        self.assertSlotsFree()

    def test_job_options_reach_the_encoder_and_bad_ones_raise_value_error(self):
        src = os.path.join(self.tmp, "short.mp4")
        if not os.path.exists(src):
            make_clip(src, 1, "320x240")
        out = self.out("options.mp4")
        bad = [dict(crf=99), dict(crf=2.5), dict(codec="vp9"), dict(preset="quick"),
               dict(size_ratio=9), dict(crf=20, size_ratio=1), dict(lossless=True, crf=20),
               dict(preset=["slow"]), dict(crf=True), dict(in_place=True)]
        for kwargs in bad:
            with self.subTest(**{k: repr(v) for k, v in kwargs.items()}):
                with self.assertRaises(ValueError):
                    spindrel.Job(src, out, 90, **kwargs)
                self.assertFalse(os.path.exists(out))
        lib = spindrel.load()
        for text, code in (('{"crf":', -7), ('{"speed":1}', -8), ('{"crf":99}', -9)):
            with self.subTest(text=text):
                self.assertEqual(lib.start(src, out, 90, text), code)
        self.assertSlotsFree()
        # In place: the file itself takes the turn, its size as it was.
        mine = self.out("in_place.mp4")
        shutil.copyfile(src, mine)
        size = os.path.getsize(mine)
        result = spindrel.rotate(mine, mine, 90, lossless=True, in_place=True)
        self.assertEqual(result["edited"]["in_place"], True)
        self.assertEqual(os.path.getsize(mine), size)
        self.assertEqual(spindrel.probe(mine)["rotation"], 90)
        result = spindrel.rotate(src, out, 90, codec="h264", crf=35, preset="ultrafast")
        self.assertTrue(result["ok"], result)
        codec = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name", "-of", "csv=p=0", out],
                               capture_output=True, check=True).stdout.decode().strip()
        self.assertEqual(codec, "h264")

    def test_start_refusals_raise_job_error_with_the_code(self):
        out = self.out("refused.mp4")
        with self.assertRaises(spindrel.JobError) as cm:
            spindrel.Job(None, out, 0)
        self.assertEqual(cm.exception.code, -1)
        # A refusal of a file names it.
        for path in (media("video.mp4"), os.fsencode(media("video.mp4"))):
            with self.assertRaises(spindrel.JobError) as cm:
                spindrel.Job(path, out, 45)
            self.assertEqual(cm.exception.code, -1)
            self.assertTrue(str(cm.exception).startswith(media("video.mp4") + ": "), cm.exception)
        # Both slots busy: a third job is refused and the two run on.
        a = spindrel.Job(self.long, self.out("a.mp4"), 90)
        b = spindrel.Job(self.long, self.out("b.mp4"), 90)
        try:
            self.assertEqual({a.id, b.id}, {0, 1})
            with self.assertRaises(spindrel.JobError) as cm:
                spindrel.Job(self.long, out, 90)
            self.assertEqual(cm.exception.code, -2)
        finally:
            for job in (a, b):
                spindrel._stop(job)
                job.free()
        self.assertSlotsFree()
        self.assertFalse(os.path.exists(out))

    def test_rotate_many_returns_each_files_result_in_order_and_goes_on_after_failures(self):
        out = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(out, "taken.mp4"), "wb") as f:
            f.write(b"keep me")
        taken = os.path.join(self.tmp, "taken.mp4")
        shutil.copy(media("video.mp4"), taken)
        paths = [media("rot_portrait.mp4"), media("text.txt"), media("h264_aac.mp4"), taken,
                 media("video.mp4"), media("truncated.mp4")]
        seen = {}
        got = spindrel.rotate_many(paths, out, 90,
                                   on_progress=lambda i, p: seen.setdefault(i, []).append(p))
        self.assertEqual(len(got), len(paths))
        for path, res, error in zip(paths, got, [None, "open: ", None, "output exists", None,
                                                 "open: "]):
            with self.subTest(path):
                if error:
                    self.assertIsInstance(res, spindrel.JobError)
                    self.assertTrue(res.result["error"].startswith(error), res)
                    self.assertEqual(str(res), "%s: %s" % (path, res.result["error"]))
                    continue
                self.assertEqual((res["ok"], res["degrees"]), (True, 90))
                self.assertEqual(res["out_path"], spindrel.output_path(path, out))
                self.assertEqual(spindrel.probe(res["out_path"])["rotation"], 0)
                self.assertEqual(seen[paths.index(path)][-1]["percent"], 100.0)
        self.assertEqual(sorted(os.listdir(out)),
                         ["h264_aac.mp4", "rot_portrait.mp4", "taken.mp4", "video.mp4"])
        with open(os.path.join(out, "taken.mp4"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertSlotsFree()

    def test_rotate_many_gives_every_job_the_options_and_refuses_a_bad_value_once(self):
        paths = [media("rot_portrait.mp4"), media("h264_aac.mp4")]

        def video(info):
            return next(s for s in info["streams"] if s["type"] == "video")

        for options in (dict(lossless=True), dict(codec="h264", crf=30, preset="ultrafast")):
            with self.subTest(**options):
                out = tempfile.mkdtemp(dir=self.tmp)
                got = spindrel.rotate_many(paths, out, 90, **options)
                for path, res in zip(paths, got):
                    self.assertIsInstance(res, dict, res)
                    before, after = spindrel.probe(path), spindrel.probe(res["out_path"])
                    size_in = (video(before)["width"], video(before)["height"])
                    size_out = (video(after)["width"], video(after)["height"])
                    if options.get("lossless"):
                        # The pictures kept as stored, the turn in the matrix.
                        self.assertEqual(res["crf"], None)
                        self.assertEqual(size_out, size_in)
                        self.assertEqual(after["rotation"], (before["rotation"] + 90) % 360)
                    else:
                        self.assertEqual((res["video_codec"], res["crf"], res["maxrate_kbps"]),
                                         ("h264", 30, None))
                        self.assertEqual(after["rotation"], 0)
        # Every file would be refused alike: raised once, before any job.
        out = tempfile.mkdtemp(dir=self.tmp)
        for options, error in ((dict(crf=99), ValueError), (dict(lossless=True, crf=20), ValueError),
                               (dict(preset=["slow"]), ValueError), (dict(speed=1), TypeError)):
            with self.subTest(**{k: repr(v) for k, v in options.items()}):
                with self.assertRaises(error):
                    spindrel.rotate_many(paths, out, 90, **options)
        self.assertEqual(os.listdir(out), [])
        self.assertSlotsFree()

    def test_keyboard_interrupt_in_rotate_many_cancels_and_frees_both_jobs(self):
        out = tempfile.mkdtemp(dir=self.tmp)
        second = os.path.join(self.tmp, "long_b.mp4")
        if not os.path.exists(second):
            shutil.copy(self.long, second)
        moving = set()

        def interrupt(index, p):
            if p["state"] == spindrel.JOB_RUNNING and p["frames"] > 0:
                moving.add(index)
            if moving == {0, 1}:  # both slots turning
                raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            spindrel.rotate_many([self.long, second, media("video.mp4")], out, 90,
                                 on_progress=interrupt)
        self.assertEqual(os.listdir(out), [])
        self.assertSlotsFree()


HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, *args, env=None):
    """code in a fresh interpreter with this module importable."""
    full = dict(os.environ, PYTHONPATH=HERE, **(env or {}))
    return subprocess.run([sys.executable, "-c", code] + list(args), capture_output=True,
                          env=full, timeout=120)


class SearchAndLogTest(unittest.TestCase):
    """Which library the module finds, and what FFmpeg may print."""

    def test_default_search_prefers_an_engine_build_and_says_which_it_loaded(self):
        lib = os.environ["SPINDREL_LIBRARY"]
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(os.path.join(HERE, "spindrel"), os.path.join(tmp, "python", "spindrel"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            # A probe-only build/ beside an engine build-engine/, as after
            # ./run.sh; the library under test stands in for both.
            builds = {"build": "libspindrel.so", "build-engine": "libspindrel-engine.so"}
            for folder, name in builds.items():
                os.mkdir(os.path.join(tmp, folder))
                os.symlink(lib, os.path.join(tmp, folder, name))
            code = "import spindrel; print(spindrel.library_path())"
            env = dict(os.environ, PYTHONPATH=os.path.join(tmp, "python"))
            env.pop("SPINDREL_LIBRARY")
            run = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env,
                                 check=True)
            self.assertEqual(run.stdout.decode().strip(),
                             os.path.join(tmp, "build-engine", "libspindrel-engine.so"))
            os.remove(os.path.join(tmp, "build-engine", "libspindrel-engine.so"))
            run = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env,
                                 check=True)
            self.assertEqual(run.stdout.decode().strip(),
                             os.path.join(tmp, "build", "libspindrel.so"))

    @unittest.skipUnless(ENGINE, "only the engine build rotates")
    def test_ffmpeg_is_silent_by_default_and_ffmpeg_log_routes_it_to_logging(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "upright.mp4")
            code = "import spindrel, sys; spindrel.rotate(sys.argv[1], sys.argv[2])"
            run = run_python(code, media("rot_portrait.mp4"), out)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertTrue(os.path.exists(out))
            # Routed to logging at FFmpeg's verbose level (40), where the
            # library puts its encoders' notes: x264's banner among the
            # messages, as records of the logger "spindrel.ffmpeg".
            code = ("import logging, spindrel, sys\n"
                    "logging.basicConfig(format='%(name)s %(levelname)s %(message)s')\n"
                    "logging.getLogger('spindrel.ffmpeg').setLevel(logging.DEBUG)\n"
                    "spindrel.ffmpeg_log('logging', 40)\n"
                    "spindrel.rotate(sys.argv[1], sys.argv[2])\n")
            run = run_python(code, media("rot_portrait.mp4"), os.path.join(tmp, "logged.mp4"))
            self.assertEqual(run.returncode, 0, run.stderr)
            lines = run.stderr.decode().splitlines()
            self.assertTrue(lines)
            self.assertTrue(all(line.startswith("spindrel.ffmpeg ") for line in lines), lines)
            self.assertTrue(any("libx264" in line or "x264" in line for line in lines), lines)

    def test_ffmpeg_log_refuses_an_unknown_mode(self):
        with self.assertRaises(ValueError):
            spindrel.ffmpeg_log("loud")


class FakeLibrary:
    """Stands in for a Library: start() returns slot 0, after running
    during_start (a SIGINT to this process, say); free() is recorded."""

    def __init__(self, during_start=None):
        self.during_start = during_start
        self.freed = []

    def start(self, in_path, out_path, degrees):
        if self.during_start:
            self.during_start()
        return 0

    def free(self, job_id):
        self.freed.append(job_id)

    def version(self):
        return "fake"


class InterruptTest(unittest.TestCase):
    """Ctrl-C and collection never leave a job behind or a lock held."""

    def test_ctrl_c_while_a_job_starts_frees_the_job_and_still_interrupts(self):
        fake = FakeLibrary(during_start=lambda: os.kill(os.getpid(), signal.SIGINT))
        with self.assertRaises(KeyboardInterrupt):
            spindrel.Job("in.mp4", "out.mp4", 0, library=fake)
        self.assertEqual(fake.freed, [0])
        # The handler of Ctrl-C is Python's own again.
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)

    def test_a_job_started_without_interruption_keeps_its_slot_until_freed(self):
        fake = FakeLibrary()
        job = spindrel.Job("in.mp4", "out.mp4", 0, library=fake)
        self.assertEqual((job.id, fake.freed), (0, []))
        job.free()
        job.free()
        self.assertEqual(fake.freed, [0])

    def test_free_and_collection_take_no_lock(self):
        lib = spindrel.load()
        done = threading.Event()

        def free_and_collect():
            lib.free(1)  # a bad id: nothing to do, but the call is made
            job = spindrel.Job.__new__(spindrel.Job)
            job.library, job.id = lib, 1
            del job  # __del__ frees
            done.set()

        # Another thread holds the call lock throughout.
        with spindrel._CALL_LOCK:
            worker = threading.Thread(target=free_and_collect)
            worker.start()
            worker.join(30)
            self.assertTrue(done.is_set(), "free waited for the call lock")

    @unittest.skipUnless(ENGINE, "only the engine build rotates")
    def test_rotate_many_refuses_a_missing_folder_once(self):
        with self.assertRaises(FileNotFoundError) as caught:
            spindrel.rotate_many([media("rot_portrait.mp4")] * 3, "/nonexistent/folder")
        self.assertEqual(caught.exception.filename, "/nonexistent/folder")
        with self.assertRaises(NotADirectoryError):
            spindrel.rotate_many([media("rot_portrait.mp4")], media("rot_portrait.mp4"))


# The naming rule and the rules for an output already there, which
# spindrel-rotate and the Node package are checked against too.
SHARED_CASES = os.path.join(os.path.dirname(HERE), "tests", "cases", "output_names.json")
# What an output left as it was holds.
THERE = b"an output already there\n"


def shared_cases(section):
    """The table's cases of section that hold for this package."""
    with open(SHARED_CASES, encoding="utf-8") as f:
        return [c for c in json.load(f)[section] if "python" in c.get("only", ["python"])]


def as_bytes(name):
    """A name of the table as the bytes it stands for (\\udcXX: a byte
    that is not UTF-8)."""
    return name.encode("utf-8", "surrogateescape")


class SharedCasesTest(unittest.TestCase):
    """output_path and rotate_many against tests/cases/output_names.json."""

    def test_output_path_names_each_input_as_the_table_says_in_str_and_bytes(self):
        for case in shared_cases("names"):
            with self.subTest(case["rule"], input=case["input"]):
                want = case.get("output")
                self.assertEqual(spindrel.output_path(case["input"], case["out_dir"]), want)
                self.assertEqual(spindrel.output_path(as_bytes(case["input"]),
                                                      as_bytes(case["out_dir"])),
                                 None if want is None else as_bytes(want))

    def test_rotate_many_fails_an_input_that_names_no_file_with_the_tools_text(self):
        with tempfile.TemporaryDirectory() as out:
            for case in shared_cases("names"):
                if "refused" not in case:
                    continue
                with self.subTest(case["rule"], input=case["input"]):
                    got, = spindrel.rotate_many([case["input"]], out)
                    self.assertIsInstance(got, spindrel.JobError)
                    # The input first, as every file's error names it, when there is one.
                    said = ("%s: %s" % (case["input"], case["refused"]) if case["input"]
                            else case["refused"])
                    self.assertEqual(str(got), said)

    @unittest.skipUnless(ENGINE, "only the engine build rotates")
    def test_rotate_many_fails_on_an_output_already_there_as_the_table_says(self):
        for case in shared_cases("existing"):
            with self.subTest(case["rule"]), tempfile.TemporaryDirectory() as root:
                self.assertEqual(case["mode"], "neither")  # no -n or -y here
                inputs = [os.path.join(root, "in", name) for name in case["inputs"]]
                for path in inputs:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    shutil.copy(media("h264_aac.mp4"), path)
                out = os.path.join(root, "out")
                os.mkdir(out)
                for name in case["there"]:
                    with open(os.path.join(out, name), "wb") as f:
                        f.write(THERE)
                got = spindrel.rotate_many(inputs, out)
                ends = []
                for path, res in zip(inputs, got):
                    if isinstance(res, spindrel.JobError):
                        self.assertEqual(str(res), "%s: %s" % (path, res.result["error"]))
                        ends.append(res.result["error"])
                    else:
                        ends.append("done" if res["ok"] else res)
                want = case["ends"]
                if case.get("in_any_order"):
                    ends, want = sorted(ends), sorted(want)
                self.assertEqual(ends, want)
                self.assertEqual(sorted(os.listdir(out)), sorted(case["after"]))
                for name, holds in case["after"].items():
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(f.read() == THERE, holds == "as it was", name)
                    if holds == "a clip":
                        self.assertEqual(spindrel.probe(os.path.join(out, name))["rotation"], 0)
                self.assertEqual((spindrel.status(0), spindrel.status(1)), (-1, -1))


class LibrarySearchTest(unittest.TestCase):
    """Where the package looks for the library, against
    tests/cases/library_search.json, which the Node package is checked
    against too: a copy of the package in each case's tree, its loader made
    to refuse every name so that all it tries is seen."""

    def test_the_library_is_looked_for_where_and_in_the_order_the_table_says(self):
        with open(os.path.join(os.path.dirname(HERE), "tests", "cases", "library_search.json"),
                  encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        for n, case in enumerate(cases):
            with self.subTest(case["rule"]), tempfile.TemporaryDirectory() as root:
                def place(rel):
                    rel = rel.replace("{binding}", "python")
                    return os.path.join(root, rel) if "/" in rel else rel
                package = os.path.join(root, "python", "spindrel")
                os.makedirs(package)
                shutil.copy(os.path.join(HERE, "spindrel", "__init__.py"), package)
                for rel in case["files"]:
                    os.makedirs(os.path.dirname(place(rel)), exist_ok=True)
                    open(place(rel), "wb").close()
                found = importlib.util.spec_from_file_location(
                    "spindrel_search_%d" % n, os.path.join(package, "__init__.py"))
                copy = importlib.util.module_from_spec(found)
                found.loader.exec_module(copy)
                tried = []

                def refuse(name):
                    tried.append(name)
                    raise OSError("refused: %s" % name)
                copy.ctypes = types.SimpleNamespace(CDLL=refuse)
                env = {k: v for k, v in os.environ.items() if k != "SPINDREL_LIBRARY"}
                if "environment" in case:
                    env["SPINDREL_LIBRARY"] = case["environment"] and place(case["environment"])
                with unittest.mock.patch.dict(os.environ, env, clear=True), \
                        self.assertRaises(copy.SpindrelError):
                    copy.Library()
                self.assertEqual(tried, [place(rel) for rel in case["tried"]])


if __name__ == "__main__":
    unittest.main()
