#!/usr/bin/env python3
"""The facts that the tools and the bindings restate hold what their one
home says.

include/spindrel.h is the home of the job states and the start codes, each
start code with its text in the quoted comment beside it. The copies:
examples/rotate.c's start_error, python/spindrel's JOB_* constants and its
_START_ERRORS and _OPTION_ERRORS, node/index.js's JOB_* and START_*
constants and START_ERRORS, node/index.d.ts's JOB_* and JobState, and every
"NAME (CODE)" the manuals write. Each copy is read from its source text;
the Python package's is run, so that its values are the ones it uses and
the errors it raises are checked too. A second test changes each copy in
turn, in memory, and sees the first one's check fail.

Runs on the sources alone (no build, no library), under Python 3.9 too.
"""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HEADER = "include/spindrel.h"
ROTATE_C = "examples/rotate.c"
PYTHON = "python/spindrel/__init__.py"
NODE_JS = "node/index.js"
NODE_DTS = "node/index.d.ts"
MANUALS = ["README.md", "node/README.md", HEADER]


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        return f.read()


def sources():
    return {rel: read(rel) for rel in [HEADER, ROTATE_C, PYTHON, NODE_JS, NODE_DTS] + MANUALS}


def c_strings(text):
    """The value of adjacent C (or JS, with +) string literals."""
    parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'', text)
    return "".join(re.sub(r"\\(.)", r"\1", d or s) for d, s in parts)


def header_facts(text):
    """({state name: value}, {start code name: (code, text)}, problems)."""
    states = {m.group(1): int(m.group(2))
              for m in re.finditer(r"^#define SPINDREL_(JOB_\w+) (\d+)$", text, re.M)}
    codes, problems = {}, []
    for m in re.finditer(r"^#define SPINDREL_(START_\w+) \((-\d+)\)(?:[ \t]*/\*(.*?)\*/)?",
                         text, re.M | re.S):
        comment = re.sub(r"\s*\n\s*\*?\s*", " ", m.group(3) or "").strip()
        said = re.fullmatch(r'"([^"]+)"', comment)
        if not said:
            problems.append("%s: SPINDREL_%s has no quoted text beside it" % (HEADER, m.group(1)))
            continue
        codes[m.group(1)] = (int(m.group(2)), said.group(1))
    return states, codes, problems


def rotate_c_texts(text):
    """{start code name: text} of start_error's switch."""
    body = re.search(r"static const char \*start_error\(int code\)\n\{(.*?)\n\}", text, re.S)
    if not body:
        return {}
    return {m.group(1): c_strings(m.group(2))
            for m in re.finditer(r"case SPINDREL_(START_\w+):\s*return\s+((?:\"(?:[^\"\\]|\\.)*\"\s*)+);",
                                 body.group(1))}


def python_facts(text):
    """({JOB_* name: value}, {code: text}, [(code, raised message)]): the
    package's source run apart from any library, then made to start jobs
    through a library that answers each start code."""
    ns = {"__name__": "spindrel_copy", "__file__": os.path.join(ROOT, PYTHON)}
    exec(compile(text, PYTHON, "exec"), ns)
    states = {k: v for k, v in ns.items() if k.startswith("JOB_") and isinstance(v, int)}
    texts = dict(ns.get("_START_ERRORS", {}))
    texts.update(ns.get("_OPTION_ERRORS", {}))
    version = "1.0.0 (probe-only POSIX, libavformat 0.0.0)"

    class AnsweringLibrary:
        def __init__(self, code):
            self.code = code

        def start(self, in_path, out_path, degrees, options=None):
            return self.code

        def version(self):
            return version

        def free(self, job_id):
            pass

    raised = []
    for code in sorted(texts):
        options = {"codec": "h264"} if code in ns.get("_OPTION_ERRORS", {}) else {}
        try:
            ns["Job"]("in.mp4", "out.mp4", 0, library=AnsweringLibrary(code), **options)
            raised.append((code, None))
        except Exception as err:  # JobError, CannotRotate, ValueError: the text is what counts
            raised.append((code, str(err)))
    # A library without spindrel_start_with, given options: the probe-only build.
    library = ns["Library"].__new__(ns["Library"])
    library._start_with = None
    library.version = lambda: version
    try:
        library.start("in.mp4", "out.mp4", 0, "{}")
        raised.append((-6, None))
    except Exception as err:
        raised.append((-6, str(err)))
    return states, texts, raised


def node_facts(text):
    """({JOB_*/START_* name: value}, {name: text} of START_ERRORS, exported names)."""
    values = {m.group(1): int(m.group(2))
              for m in re.finditer(r"^const ((?:JOB|START)_[A-Z_]+) = (-?\d+);$", text, re.M)}
    table = re.search(r"^const START_ERRORS = \{\n(.*?)^\};$", text, re.M | re.S)
    texts = {}
    if table:
        for m in re.finditer(r"^  \[(START_\w+)\]: (.*?),$", table.group(1), re.M | re.S):
            texts[m.group(1)] = c_strings(m.group(2))
    exports = re.search(r"^module\.exports = \{(.*?)\};", text, re.M | re.S)
    exported = set(re.findall(r"\b(JOB_\w+)\b", exports.group(1))) if exports else set()
    return values, texts, exported


def dts_facts(text):
    """({JOB_* name: value}, the JobState union's values)."""
    states = {m.group(1): int(m.group(2))
              for m in re.finditer(r"^export const (JOB_\w+): (\d+);$", text, re.M)}
    union = re.search(r"^export type JobState = ([\d |]+);$", text, re.M)
    return states, sorted(int(v) for v in union.group(1).split("|")) if union else []


def manual_codes(text):
    """Every "SPINDREL_NAME (CODE)" of a manual's prose, #define lines aside."""
    prose = re.sub(r"^#define .*$", "", text, flags=re.M)
    return [(m.group(1), int(m.group(2)))
            for m in re.finditer(r"SPINDREL_((?:JOB|START|STATUS)_[A-Z_]+)`? \((-?\d+)\)", prose)]


def disagreements(src):
    """Every way a copy differs from include/spindrel.h, as lines to print."""
    states, codes, out = header_facts(src[HEADER])
    if not states or not codes:
        return out + ["%s: no job states or start codes found" % HEADER]
    by_code = {code: text for code, text in codes.values()}

    def compare(where, got, want):
        for key in sorted(set(got) | set(want), key=str):
            if got.get(key) != want.get(key):
                out.append("%s: %s is %r, the header says %r" % (where, key, got.get(key), want.get(key)))

    compare(ROTATE_C + " start_error", rotate_c_texts(src[ROTATE_C]),
            {name: text for name, (code, text) in codes.items()})

    py_states, py_texts, py_raised = python_facts(src[PYTHON])
    compare(PYTHON, py_states, states)
    compare(PYTHON + " _START_ERRORS and _OPTION_ERRORS", py_texts, by_code)
    for code, message in py_raised:
        if message is None or by_code.get(code, "\0") not in message:
            out.append("%s: start code %d raises %r, not the header's %r"
                       % (PYTHON, code, message, by_code.get(code)))

    js_values, js_texts, js_exported = node_facts(src[NODE_JS])
    compare(NODE_JS, js_values,
            dict(states, **{name: code for name, (code, text) in codes.items()}))
    compare(NODE_JS + " START_ERRORS", js_texts,
            {name: text for name, (code, text) in codes.items()})
    compare(NODE_JS + " module.exports", {name: True for name in js_exported},
            {name: True for name in states})

    dts_states, dts_union = dts_facts(src[NODE_DTS])
    compare(NODE_DTS, dts_states, states)
    if dts_union != sorted(states.values()):
        out.append("%s: JobState is %s, the header's states are %s"
                   % (NODE_DTS, dts_union, sorted(states.values())))

    named = dict(states, **{name: code for name, (code, text) in codes.items()})
    named["STATUS_BAD_ID"] = int(re.search(r"^#define SPINDREL_STATUS_BAD_ID \((-\d+)\)",
                                           src[HEADER], re.M).group(1))
    for rel in MANUALS:
        for name, value in manual_codes(src[rel]):
            if named.get(name) != value:
                out.append("%s: SPINDREL_%s (%d), the header says %r" % (rel, name, value, named.get(name)))
    return out


# One change to each copy, each of which the check must notice: (file,
# what is there, what it becomes).
CHANGED_COPIES = [
    (HEADER, '"both job slots are busy"', '"both slots are busy"'),
    (HEADER, "#define SPINDREL_JOB_DONE 3", "#define SPINDREL_JOB_DONE 4"),
    (ROTATE_C, 'return "both job slots are busy";', 'return "both slots are busy";'),
    (ROTATE_C, '"lossless with an encoder option)";', '"lossless with any encoder option)";'),
    (ROTATE_C, "case SPINDREL_START_NO_THREAD:", "case SPINDREL_START_REFUSED + 1:"),
    (PYTHON, '    -5: "the library could not', '    -4: "the library could not'),
    (PYTHON, '    -8: "the job options name a key the library', '    -8: "the job options name a key this library'),
    (PYTHON, "JOB_OPENING, JOB_RUNNING, JOB_DONE, JOB_FAILED = 1, 2, 3, 5",
     "JOB_OPENING, JOB_RUNNING, JOB_DONE, JOB_FAILED = 1, 2, 3, 4"),
    (PYTHON, 'raise CannotRotate("%s (%s)" % (_START_ERRORS[-6],',
     'raise CannotRotate("%s (%s)" % ("this build cannot turn",'),
    (PYTHON, 'raise CannotRotate("%s (%s), which takes no job options"\n                               % (_START_ERRORS[-6],',
     'raise CannotRotate("%s (%s), which takes no job options"\n                               % ("no",'),
    (NODE_JS, "const START_BUSY = -2;", "const START_BUSY = -3;"),
    (NODE_JS, "const JOB_FAILED = 5;", "const JOB_FAILED = 4;"),
    (NODE_JS, "[START_NO_THREAD]: 'the library could not start a thread for the job',",
     "[START_NO_THREAD]: 'the library could not start a thread',"),
    (NODE_JS, "+ 'not a multiple of 90',", "+ 'not a multiple of ninety',"),
    (NODE_JS, "  JOB_FAILED,\n};", "};"),
    (NODE_DTS, "export const JOB_RUNNING: 2;", "export const JOB_RUNNING: 3;"),
    (NODE_DTS, "export type JobState = 1 | 2 | 3 | 5;", "export type JobState = 1 | 2 | 3 | 4;"),
    ("README.md", "`SPINDREL_START_BUSY` (-2)", "`SPINDREL_START_BUSY` (-3)"),
    (HEADER, "SPINDREL_START_REFUSED (-6) and reads", "SPINDREL_START_REFUSED (-5) and reads"),
]


class SharedFactsTest(unittest.TestCase):
    def test_every_copy_agrees_with_the_header(self):
        self.assertEqual(disagreements(sources()), [])

    def test_a_changed_copy_is_caught(self):
        for rel, there, becomes in CHANGED_COPIES:
            with self.subTest(file=rel, change=becomes):
                src = sources()
                self.assertEqual(src[rel].count(there), 1, "the case no longer fits %s" % rel)
                src[rel] = src[rel].replace(there, becomes)
                self.assertNotEqual(disagreements(src), [])


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    unittest.main()
