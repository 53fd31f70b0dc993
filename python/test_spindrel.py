"""Tests of the Python binding against the built library and real media.

SPINDREL_LIBRARY names the library under test and SPINDREL_MEDIA the folder
of fixtures (both set by CTest)."""

import concurrent.futures
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spindrel  # noqa: E402

MEDIA = os.environ.get("SPINDREL_MEDIA", "media")


def media(name):
    return os.path.join(MEDIA, name)


class BindingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = spindrel.load()

    def test_version_is_the_library_text(self):
        v = spindrel.version()
        self.assertIsInstance(v, str)
        self.assertRegex(v, r"^1\.0\.0 \(probe-only POSIX, libavformat \d+\.\d+\.\d+\)$")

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
            self.assertEqual(info, json.loads(out[1]))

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

    def test_jobs_are_refused_and_ids_are_bad(self):
        self.assertEqual(spindrel.start(media("video.mp4"), "/tmp/never.mp4", 90), -6)
        for job_id in (0, 1, -1, 2, -2**31):
            with self.subTest(id=job_id):
                self.assertEqual(spindrel.status(job_id), -1)
                self.assertEqual(spindrel.progress(job_id), {"error": "bad id"})
                self.assertEqual(spindrel.result(job_id), {"error": "bad id"})
                self.assertIsNone(spindrel.cancel(job_id))
                self.assertIsNone(spindrel.free(job_id))

    def test_missing_library_raises_a_clear_error(self):
        with self.assertRaises(spindrel.SpindrelError) as cm:
            spindrel.Library("/nonexistent/libspindrel.so")
        self.assertIn("spindrel library not found", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
