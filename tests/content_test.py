#!/usr/bin/env python3
"""The content turn, black-box: spindrel_content through ctypes and
spindrel-probe --content on clips made at test time from real pictures
(make_content_fixtures.sh). Pins the four quarter turns, the file's own
matrix applied first, and the abstention on clips without people and on
frames that do not agree. Skips (77) where the library was built without
OpenCV, saying so.

    content_test.py LIBRARY SPINDREL_PROBE MEDIA_DIR [SPINDREL_ROTATE]
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LIB, PROBE, MEDIA = sys.argv[1:4]
ROTATE = sys.argv[4] if len(sys.argv) > 4 else None
del sys.argv[1:5 if ROTATE else 4]

lib = ctypes.CDLL(LIB)
lib.spindrel_content.restype = ctypes.c_char_p
lib.spindrel_content.argtypes = [ctypes.c_char_p]


def content(name):
    return json.loads(lib.spindrel_content(os.path.join(MEDIA, name).encode()))


class ContentTurn(unittest.TestCase):
    def test_each_quarter_turn_of_a_person_is_found(self):
        # megamind_K shows the picture turned K clockwise: the turn that
        # makes it upright is the rest of the circle.
        for k in (0, 90, 180, 270):
            with self.subTest(shown=k):
                c = content("megamind_%d.mp4" % k)
                self.assertTrue(c["ok"], c)
                self.assertEqual(c["content_turn"], (360 - k) % 360, c)
                self.assertRegex(c["content_evidence"], r"^faces in [4-8] of 8 frames$")
                self.assertEqual(c["frames"], 8)

    def test_the_files_matrix_is_applied_first(self):
        self.assertEqual(content("matrix_upright.mp4")["content_turn"], 0)
        self.assertEqual(content("matrix_sideways.mp4")["content_turn"], 270)

    def test_a_photograph_upright_is_never_turned(self):
        # Its face is near the detector's edge: some OpenCV releases find it
        # in too few frames and abstain (Debian 13's 4.10), which is allowed;
        # a turn is not.
        self.assertIn(content("hopper_0.mp4")["content_turn"], (0, None))

    def test_no_people_no_turn(self):
        for name in ("fruits.mp4", "testsrc.mp4"):
            with self.subTest(name=name):
                c = content(name)
                self.assertTrue(c["ok"], c)
                self.assertIsNone(c["content_turn"])
                self.assertEqual(c["content_evidence"], "no upright face in 8 frames")

    def test_unreadable_input_is_an_error(self):
        self.assertEqual(content("none.mp4"),
                         {"ok": False, "error": "open: No such file or directory"})
        self.assertEqual(json.loads(lib.spindrel_content(b"")),
                         {"ok": False, "error": "empty path"})
        self.assertFalse(json.loads(lib.spindrel_content(None))["ok"])

    def test_probe_adds_the_two_keys_last(self):
        out = subprocess.run([PROBE, "--content", os.path.join(MEDIA, "megamind_90.mp4"),
                              os.path.join(MEDIA, "fruits.mp4")],
                             capture_output=True, text=True, check=True).stdout
        first, second = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(list(first)[-2:], ["content_turn", "content_evidence"])
        self.assertEqual(first["content_turn"], 270)
        self.assertEqual(first["rotation"], 0)
        self.assertIsNone(second["content_turn"])
        plain = subprocess.run([PROBE, os.path.join(MEDIA, "fruits.mp4")],
                               capture_output=True, text=True, check=True).stdout
        self.assertNotIn("content_turn", plain)

    def test_python_binding(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
        try:
            import spindrel
        finally:
            sys.path.pop(0)
        got = spindrel.Library(LIB).content(os.path.join(MEDIA, "megamind_270.mp4"))
        self.assertEqual(got["content_turn"], 90)
        self.assertIsNone(spindrel.Library(LIB).content(os.path.join(MEDIA, "testsrc.mp4"))
                          ["content_turn"])

    def test_node_binding(self):
        # The koffi that node_test.sh installs into the build tree.
        modules = os.path.join(os.path.dirname(LIB), "tests", "node", "deps", "node_modules")
        if not os.path.isdir(os.path.join(modules, "koffi")) or not shutil.which("node"):
            self.skipTest("no node, or no koffi in %s (CTest node_binding installs it)" % modules)
        index = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "node", "index.js")
        script = ("const s = require(%s); Promise.all(process.argv.slice(1).map(s.content))"
                  ".then(r => console.log(JSON.stringify(r)));" % json.dumps(index))
        out = subprocess.run(["node", "-e", script, os.path.join(MEDIA, "megamind_180.mp4"),
                              os.path.join(MEDIA, "fruits.mp4")], capture_output=True, text=True,
                             check=True, env=dict(os.environ, NODE_PATH=modules,
                                                  SPINDREL_LIBRARY=LIB)).stdout
        first, second = json.loads(out)
        self.assertEqual(first["content_turn"], 180)
        self.assertIsNone(second["content_turn"])

    @unittest.skipUnless(ROTATE, "no spindrel-rotate given")
    def test_rotate_auto_turns_by_the_content(self):
        with tempfile.TemporaryDirectory(prefix="content-") as out:
            names = ["megamind_90.mp4", "fruits.mp4"]
            dry = subprocess.run([ROTATE, "--auto", "--dry-run", "--json", "-o", out] +
                                 [os.path.join(MEDIA, n) for n in names],
                                 capture_output=True, text=True, check=True).stdout
            lines = [json.loads(line) for line in dry.splitlines()]
            by_in = {os.path.basename(l["input"]): l for l in lines}
            self.assertEqual(by_in["megamind_90.mp4"]["turn"], 270)
            self.assertEqual(by_in["megamind_90.mp4"]["content_turn"], 270)
            self.assertEqual(by_in["fruits.mp4"]["turn"], 0)
            self.assertIsNone(by_in["fruits.mp4"]["content_turn"])
            self.assertEqual(os.listdir(out), [])
            done = subprocess.run([ROTATE, "--auto", "--json", "-o", out] +
                                  [os.path.join(MEDIA, n) for n in names],
                                  capture_output=True, text=True, check=True).stdout
            ended = {os.path.basename(l["input"]): l for l in map(json.loads, done.splitlines())}
            self.assertEqual(ended["megamind_90.mp4"]["content_turn"], 270)
            self.assertIsNone(ended["fruits.mp4"]["content_turn"])
            turned = os.path.join(out, "megamind_90.mp4")
            self.assertEqual(content(turned)["content_turn"], 0)
            probe = json.loads(subprocess.run([PROBE, turned], capture_output=True, text=True,
                                              check=True).stdout)
            # Shown 90 clockwise, 528 wide: upright it is as wide as tall was.
            self.assertEqual(probe["streams"][0]["width"], 720)


if __name__ == "__main__":
    probe = json.loads(lib.spindrel_content(b"/"))
    if "not built" in probe.get("error", ""):
        print("skipped: " + probe["error"])
        sys.exit(77)
    # The fixture maker skips where the release lacks the pictures; so does
    # this test then, rather than fail on clips that were never made.
    if not os.path.exists(os.path.join(MEDIA, "megamind_0.mp4")):
        print("skipped: the clips were not made in %s (see ContentFixtures)" % MEDIA)
        sys.exit(77)
    unittest.main()
