#!/usr/bin/env python3
"""The facts that the tools and the bindings restate hold what their one
home says.

include/spindrel.h is the home of the job states and the start codes, each
start code with its text in the quoted comment beside it. The copies:
tools/rotate.c's start_error, python/spindrel's JOB_* constants and its
_START_ERRORS and _OPTION_ERRORS, node/index.js's JOB_* and START_*
constants and START_ERRORS, node/index.d.ts's JOB_* and JobState, and every
"NAME (CODE)" the manuals write.

src/engine/job_option_table.h is the home of the job options' keys, the
names their strings take and the ranges of their numbers, which the engine
and spindrel-rotate both read. The copies: spindrel-rotate's encoder
options (encoder_longs) and its usage text, its manual page and its bash
completion, the option tables of README.md and spindrel.h's manual of
spindrel_start_with, and the bindings' job options: the keywords of
python/spindrel's rotate, rotate_many and Job and the options text
_options_text makes of them, node/index.js's optionsText and the
JobOptions of node/index.d.ts.

Where the bindings look for the library (tests/cases/library_search.json,
against which each binding's own test runs it) is read here from both
sources too, so that a change to one alone is caught where Node is too old
for the Node tests: the build trees and their file names, the folders
looked in and the loader's sonames, Node's against Python's.

examples/probe.c is the home of the C program README.md shows (and the
package test builds): README's copy must be the same text.

Each copy is read from its source text; the Python package's is run, so
that its values are the ones it uses and the errors it raises are checked
too. A second test changes each copy in turn, in memory, and sees the first
one's check fail.

Runs on the sources alone (no build, no library), under Python 3.9 too.
"""

import inspect
import json
import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HEADER = "include/spindrel.h"
ROTATE_C = "tools/rotate.c"
PYTHON = "python/spindrel/__init__.py"
NODE_JS = "node/index.js"
NODE_DTS = "node/index.d.ts"
MANUALS = ["README.md", "node/README.md", HEADER]
OPTION_TABLE = "src/engine/job_option_table.h"
ROTATE_MAN = "tools/spindrel-rotate.1"
COMPLETION = "tools/spindrel-rotate.bash-completion"
EXAMPLE_PROBE = "examples/probe.c"


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        return f.read()


def sources():
    return {rel: read(rel) for rel in [HEADER, ROTATE_C, PYTHON, NODE_JS, NODE_DTS, OPTION_TABLE,
                                       ROTATE_MAN, COMPLETION, EXAMPLE_PROBE] + MANUALS}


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
    """Every way a copy differs from its home, as lines to print."""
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
    shown = re.search(r"^(/\* probe\.c \*/\n.*?)^```$", src["README.md"], re.S | re.M)
    if not shown or shown.group(1) != src[EXAMPLE_PROBE]:
        out.append("README.md: its probe.c is not %s" % EXAMPLE_PROBE)
    return out + option_disagreements(src) + binding_option_disagreements(src) + \
        search_disagreements(src)


def option_table(text):
    """({array name: [names]}, {macro: text}) of job_option_table.h."""
    arrays = {m.group(1): re.findall(r'"([^"]*)"', m.group(2))
              for m in re.finditer(r"static const char \*const (job_\w+)\[\] = \{(.*?)\};", text, re.S)}
    macros = dict(re.findall(r"^#define (JOB_[A-Z_]+) (\S+)$", text, re.M))
    return arrays, macros


def roff_plain(text):
    text = re.sub(r"\\f[BIRP]|\\&", "", text)
    return re.sub(r"\s+", " ", text.replace("\\-", "-")).strip()


def option_passages(rel, text):
    """{option: the text that describes it} of one manual: the command
    line's --name, or the options text's key with - for _."""
    found = {}
    if rel == ROTATE_MAN:
        for entry in text.split("\n.TP\n"):
            m = re.match(r"\.BR \\-\\-([a-z\\-]+)", entry)
            if m:
                found[m.group(1).replace("\\-", "-")] = roff_plain(entry)
    elif rel == ROTATE_C:
        usage = re.search(r"static const char USAGE\[\] =(.*?);\n", text, re.S)
        for m in re.finditer(r'^\s*"\s+(?:-\w, )?--([a-z-]+)(.*)\\n"$', usage.group(1) if usage else "", re.M):
            found[m.group(1)] = m.group(0)
    elif rel == "README.md":
        for m in re.finditer(r"^\| (?:`-\w`, )?`--([a-z-]+)[^|]*(?:\\\|[^|]*)*\|.*$", text, re.M):
            found[m.group(1)] = m.group(0)
    elif rel == HEADER:
        manual = re.search(r"Every key may be left out:\n(.*?)\n \* [A-Z]", text, re.S)
        for m in re.finditer(r'^ \*   "([a-z_]+)":(.*?)(?=^ \*   "|\Z)', manual.group(1) if manual else "",
                             re.M | re.S):
            found[m.group(1).replace("_", "-")] = re.sub(r"\s*\n \*\s*", " ", m.group(0))
    return found


def says(passage, fact):
    """fact in passage as a whole: "0 to 51" is not in "0 to 510"."""
    return re.search(r"(?<![\w.])" + re.escape(fact) + r"(?!\w|\.\d)", passage) is not None


def option_disagreements(src):
    """Every way a copy of the job options differs from job_option_table.h."""
    arrays, macros = option_table(src[OPTION_TABLE])
    keys, codecs = arrays.get("job_option_keys", []), arrays.get("job_codec_names", [])
    presets, modes = arrays.get("job_preset_names", []), arrays.get("job_mode_names", [])
    if not (keys and codecs and presets and modes and len(macros) >= 4):
        return ["%s: the table's keys, names or ranges not found" % OPTION_TABLE]
    out = []
    facts = {
        "codec": codecs,
        "crf": ["%s to %s" % (macros["JOB_CRF_MIN"], macros["JOB_CRF_MAX"])],
        "size-ratio": ["%s to %s" % (macros["JOB_SIZE_RATIO_MIN"], macros["JOB_SIZE_RATIO_MAX"])],
        "preset": [presets[0], presets[-1]],
        "lossless": [],
        "in-place": [],
        "mode": modes,
    }
    # The command line's encoder options: a --key for each key but mode,
    # and --lossless for the mode that is not the default.
    flags = [k.replace("_", "-") for k in keys if k != "mode"] + ["lossless"]
    if "lossless" not in modes:
        out.append("%s: no mode lossless for --lossless" % OPTION_TABLE)

    longs = re.search(r"encoder_longs\[\] = \{(.*?)\};", src[ROTATE_C], re.S)
    got = re.findall(r'"([^"]*)"', longs.group(1)) if longs else []
    if got != flags:
        out.append("%s: encoder_longs is %s, the table makes %s" % (ROTATE_C, got, flags))

    for rel, names in [(ROTATE_MAN, flags), (ROTATE_C, flags), ("README.md", flags),
                       (HEADER, [k.replace("_", "-") for k in keys])]:
        passages = option_passages(rel, src[rel])
        for name in names:
            if name not in passages:
                out.append("%s: nothing describes %s" % (rel, name))
                continue
            for fact in facts[name]:
                if not says(passages[name], fact):
                    out.append("%s: %s does not say %r: %r" % (rel, name, fact, passages[name]))
        # The manual of spindrel_start_with lists a string's values whole:
        # "codec":"keep"|"h264"|"hevc".
        for name, want in [("codec", codecs), ("mode", modes)] if rel == HEADER else []:
            listed = re.match(r' \* {3}"\w+":((?:"\w+"\|?)+)', passages.get(name, ""))
            got = re.findall(r'"(\w+)"', listed.group(1)) if listed else []
            if got != want:
                out.append("%s: %s is %s, the table's %s" % (rel, name, got, want))

    arms = {}
    for m in re.finditer(r"^\s*([-\w|]+)\)\n(.*?);;", src[COMPLETION], re.M | re.S):
        words = re.search(r"compgen -W '([^']*)'", m.group(2))
        for arm in m.group(1).split("|"):
            arms[arm] = words.group(1).split() if words else []
    for name, want in [("--codec", codecs), ("--preset", presets), ("--crf", []), ("--size-ratio", [])]:
        if arms.get(name) != want:
            out.append("%s: after %s it offers %s, the table has %s" % (COMPLETION, name, arms.get(name), want))
    if "--lossless" in arms:
        out.append("%s: --lossless offered a value" % COMPLETION)
    offered = re.search(r"if \[\[ \$cur == -\* \]\]; then\n\s*COMPREPLY=\(\$\(compgen -W '([^']*)'",
                        src[COMPLETION])
    offered = offered.group(1).split() if offered else []
    for name in flags:
        if "--" + name not in offered:
            out.append("%s: --%s is not among the options offered" % (COMPLETION, name))

    sample = re.search(r"`\{(\"codec\":.*?)\}`", src["README.md"])
    pairs = re.findall(r'"(\w+)":("?)([^,"]*)\2', sample.group(1)) if sample else []
    if [k for k, q, v in pairs] != keys:
        out.append("README.md: the options text names %s, the table %s" % ([k for k, q, v in pairs], keys))
    for key, want in [("codec", codecs), ("mode", modes)]:
        got = [v.split("|") for k, q, v in pairs if k == key]
        if got != [want]:
            out.append("README.md: the options text's %s is %s, the table's %s" % (key, got, want))
    return out


def camel(key):
    """size_ratio as Node spells it: sizeRatio."""
    return re.sub(r"_(\w)", lambda m: m.group(1).upper(), key)


def python_option_facts(text):
    """({function: its job option keywords}, the options text Job hands the
    library when every keyword is given, the docstring of rotate)."""
    ns = {"__name__": "spindrel_copy", "__file__": os.path.join(ROOT, PYTHON)}
    exec(compile(text, PYTHON, "exec"), ns)
    kinds = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    keywords = {}
    for name, fn in [("_options_text", ns.get("_options_text")), ("rotate", ns.get("rotate")),
                     ("rotate_many", ns.get("rotate_many")),
                     ("Job", getattr(ns.get("Job"), "__init__", None))]:
        params = inspect.signature(fn).parameters.values() if fn else []
        keywords[name] = sorted(p.name for p in params if p.kind in kinds and p.default is not
                                inspect.Parameter.empty and p.name not in ("degrees", "on_progress",
                                                                           "poll", "library"))

    class Recording:
        options = None

        def start(self, in_path, out_path, degrees, options=None):
            Recording.options = options
            return 0

        def free(self, job_id):
            pass

    try:
        ns["Job"]("in.mp4", "out.mp4", 0, library=Recording(), codec="c", crf=1, preset="p",
                  size_ratio=0.5, lossless=True, in_place=True)
    except Exception as err:
        Recording.options = "raised %r" % err
    return keywords, Recording.options, (ns.get("rotate").__doc__ or "") if ns.get("rotate") else ""


def binding_option_disagreements(src):
    """Every way the bindings' job options differ from job_option_table.h."""
    arrays, macros = option_table(src[OPTION_TABLE])
    keys, codecs = arrays.get("job_option_keys", []), arrays.get("job_codec_names", [])
    presets, modes = arrays.get("job_preset_names", []), arrays.get("job_mode_names", [])
    if not (keys and codecs and presets and modes and len(macros) >= 4):
        return ["%s: the table's keys, names or ranges not found" % OPTION_TABLE]
    crf = "%s to %s" % (macros["JOB_CRF_MIN"], macros["JOB_CRF_MAX"])
    ratio = "%s to %s" % (macros["JOB_SIZE_RATIO_MIN"], macros["JOB_SIZE_RATIO_MAX"])
    # A keyword for each key but mode, and lossless for the mode that is
    # not the default.
    words = sorted([k for k in keys if k != "mode"] + ["lossless"])
    # in_place turns the one file named, so a batch into a folder takes
    # every option but it.
    batch_words = [w for w in words if w != "in_place"]
    out = []

    keywords, text, doc = python_option_facts(src[PYTHON])
    for name, got in keywords.items():
        if got != (batch_words if name == "rotate_many" else words):
            out.append("%s: %s takes the job options %s, the table makes %s" % (PYTHON, name, got, words))
    try:
        sent = json.loads(text)
    except (TypeError, ValueError):
        sent = {}
    if sorted(sent) != sorted(keys) or sent.get("mode") != modes[-1]:
        out.append("%s: Job with every option sends %r, the table's keys are %s and mode %r"
                   % (PYTHON, text, keys, modes[-1]))
    listed = re.search(r"codec \(((?:\"\w+\"(?:, )?)+)\)", doc)
    if (re.findall(r'"(\w+)"', listed.group(1)) if listed else []) != codecs:
        out.append("%s: rotate's text lists the codecs %s, the table %s"
                   % (PYTHON, listed.group(1) if listed else None, codecs))
    for fact in ("crf (%s)" % crf, "size_ratio (%s," % ratio):
        if fact not in re.sub(r"\s+", " ", doc):
            out.append("%s: rotate's text does not say %r" % (PYTHON, fact))

    js = src[NODE_JS]
    body = re.search(r"^function optionsText\(\{ ([\w, ]+) \}\) \{\n(.*?)^\}$", js, re.M | re.S)
    taken = re.findall(r"^  take\('(\w+)', '(\w+)', (\w+), '(\w+)'\);$", body.group(2), re.M) if body else []
    mode = re.search(r"options\.mode = '(\w+)';", body.group(2)) if body else None
    names = sorted(body.group(1).split(", ")) if body else []
    if names != sorted(camel(w) for w in words):
        out.append("%s: optionsText takes %s, the table makes %s" % (NODE_JS, names, [camel(w) for w in words]))
    for key, name, var, kind in taken:
        if camel(key) != name or name != var or kind != ("string" if key in ("codec", "preset") else "number"):
            out.append("%s: optionsText takes %s as %r of %s (%s)" % (NODE_JS, key, name, var, kind))
    in_place = re.search(r"options\.in_place = true;", body.group(2)) if body else None
    got = sorted([k for k, _, _, _ in taken] + (["mode"] if mode else []) +
                 (["in_place"] if in_place else []))
    if got != sorted(keys) or not mode or mode.group(1) != modes[-1]:
        out.append("%s: optionsText sends %s (mode %r), the table's keys are %s and mode %r"
                   % (NODE_JS, got, mode and mode.group(1), keys, modes[-1]))

    dts = re.search(r"^export interface JobOptions \{\n(.*?)^\}$", src[NODE_DTS], re.M | re.S)
    fields = dict(re.findall(r"^  (\w+)\?: (.*?);$", dts.group(1), re.M)) if dts else {}
    if sorted(fields) != sorted(camel(w) for w in words):
        out.append("%s: JobOptions has %s, the table makes %s" % (NODE_DTS, sorted(fields), [camel(w) for w in words]))
    for name, want in [("codec", codecs), ("preset", presets)]:
        got = re.findall(r"'(\w+)'", fields.get(name, ""))
        if got != want or not re.fullmatch(r"'\w+'(?: \| '\w+')*", fields.get(name, "")):
            out.append("%s: JobOptions' %s is %r, the table's %s" % (NODE_DTS, name, fields.get(name), want))
    comments = dict(re.findall(r"^  /\*\* (.*?) \*/\n  (\w+)\?:", dts.group(1), re.M)) if dts else {}
    comments = {v: k for k, v in comments.items()}
    for name, fact in [("crf", crf), ("sizeRatio", ratio)]:
        if not says(comments.get(name, ""), fact):
            out.append("%s: JobOptions' %s does not say %r: %r" % (NODE_DTS, name, fact, comments.get(name)))
    return out


def search_disagreements(src):
    """Every way Node's search for the library differs from Python's."""
    ns = {"__name__": "spindrel_copy", "__file__": os.path.join(ROOT, PYTHON)}
    exec(compile(src[PYTHON], PYTHON, "exec"), ns)
    py_builds = [[folder, list(names)] for folder, names in ns.get("_BUILDS", ())]
    py_system = list(ns.get("_SYSTEM_NAMES", ()))

    def js_array(name):
        m = re.search(r"^const %s = (\[.*?\]);$" % name, src[NODE_JS], re.M | re.S)
        if not m:
            return None
        return json.loads(re.sub(r",(\s*\])", r"\1", m.group(1).replace("'", '"')))

    out = []
    for what, got, want in [("BUILDS", js_array("BUILDS"), py_builds),
                            ("SYSTEM_NAMES", js_array("SYSTEM_NAMES"), py_system)]:
        if got != want or not want:
            out.append("%s: %s is %s, Python's %s" % (NODE_JS, what, got, want))
    # The folders a tree's files are looked for in, in order: the tree
    # beside the binding, then the binding's own folder.
    py_where = re.search(r"^        for where in \((.*?)\):$", src[PYTHON], re.M)
    js_where = re.search(r"^    for \(const where of \[(.*?)\]\) \{$", src[NODE_JS], re.M)
    py_where = (py_where.group(1).replace("os.path.join(_HERE, os.pardir, folder)", "beside")
                .replace("_HERE", "own") if py_where else None)
    js_where = (js_where.group(1).replace("path.join(__dirname, '..', folder)", "beside")
                .replace("__dirname", "own") if js_where else None)
    if py_where != "beside, own" or js_where != py_where:
        out.append("%s looks in %s, %s in %s" % (NODE_JS, js_where, PYTHON, py_where))
    for rel, said in [(PYTHON, 'os.environ.get("SPINDREL_LIBRARY")'),
                      (NODE_JS, "process.env.SPINDREL_LIBRARY")]:
        if src[rel].count(said) != 1:
            out.append("%s: SPINDREL_LIBRARY read %d times" % (rel, src[rel].count(said)))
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
    (OPTION_TABLE, "#define JOB_CRF_MAX 51", "#define JOB_CRF_MAX 50"),
    (OPTION_TABLE, '"slower",    "veryslow"}', '"slower",    "placebo"}'),
    (OPTION_TABLE, '{"keep", "h264", "hevc"}', '{"keep", "h264", "hevc", "av1"}'),
    (OPTION_TABLE, '"in_place"}', '"in_place", "tune"}'),
    (ROTATE_MAN, "0 to 51 (lower", "0 to 50 (lower"),
    (ROTATE_MAN, "(0.05 to\n4)", "(0.1 to\n4)"),
    (ROTATE_MAN, ".BR \\-\\-lossless", ".BR \\-\\-lossles"),
    (ROTATE_MAN, "\\fBh264\\fR or", "\\fBx264\\fR or"),
    (COMPLETION, "slower\n            veryslow' --", "slower' --"),
    (COMPLETION, "'keep h264 hevc'", "'keep h264'"),
    (COMPLETION, "--preset --lossless --in-place --progress=json", "--preset --lossless --progress=json"),
    (COMPLETION, "--crf|--size-ratio)", "--crf)"),
    (ROTATE_C, 'source\'s, 0.05 to 4\\n"', 'source\'s, 0.1 to 4\\n"'),
    (ROTATE_C, "preset (ultrafast ... veryslow)", "preset (ultrafast ... slower)"),
    (ROTATE_C, '"size-ratio", "preset",', '"ratio", "preset",'),
    (HEADER, '"codec":"keep"|"h264"|"hevc"', '"codec":"keep"|"h264"'),
    (HEADER, '"mode":"reencode"|"lossless"', '"mode":"reencode"|"copy"'),
    (HEADER, " *   \"crf\":N                       0 to 51,", " *   \"crf\":N                       1 to 51,"),
    ("README.md", "| the x264/x265 preset, `ultrafast` … `veryslow`", "| the x264/x265 preset, `ultrafast` … `slower`"),
    ("README.md", "`--crf N` | the encoder's constant quality, 0 to 51,", "`--crf N` | the encoder's constant quality, 0 to 50,"),
    ("README.md", '"mode":"reencode|lossless"', '"mode":"reencode"'),
    (PYTHON, 'options["size_ratio"] = size_ratio', 'options["ratio"] = size_ratio'),
    (PYTHON, 'options["mode"] = "lossless"', 'options["mode"] = "copy"'),
    (PYTHON, "def _options_text(codec=None, crf=None, preset=None, size_ratio=None, lossless=False,\n"
     "                  in_place=False):",
     "def _options_text(codec=None, crf=None, preset=None, size_ratio=None, lossless=False,\n"
     "                  in_place=False, tune=None):"),
    (PYTHON, 'options["in_place"] = True', 'options["inplace"] = True'),
    (PYTHON, "                codec=None, crf=None, preset=None, size_ratio=None, lossless=False):\n"
     '    """Turns every path',
     "                codec=None, crf=None, preset=None, lossless=False):\n"
     '    """Turns every path'),
    (PYTHON, 'codec ("keep", "h264", "hevc"), crf (0 to 51)', 'codec ("keep", "h264"), crf (0 to 51)'),
    (PYTHON, "crf (0 to 51)", "crf (1 to 51)"),
    (PYTHON, "size_ratio (0.05 to 4,", "size_ratio (0.1 to 4,"),
    (NODE_JS, "take('size_ratio', 'sizeRatio', sizeRatio, 'number');",
     "take('ratio', 'sizeRatio', sizeRatio, 'number');"),
    (NODE_JS, "take('preset', 'preset', preset, 'string');",
     "take('preset', 'preset', preset, 'number');"),
    (NODE_JS, "if (lossless) options.mode = 'lossless';", "if (lossless) options.mode = 'copy';"),
    (NODE_JS, "function optionsText({ codec, crf, sizeRatio, preset, lossless, inPlace })",
     "function optionsText({ codec, crf, sizeRatio, preset, lossless, inPlace, tune })"),
    (NODE_JS, "if (inPlace) options.in_place = true;", "if (inPlace) options.inPlace = true;"),
    (NODE_DTS, "  inPlace?: boolean;", "  in_place?: boolean;"),
    (NODE_DTS, "  codec?: 'keep' | 'h264' | 'hevc';",
     "  codec?: 'keep' | 'h264' | 'hevc' | 'av1';"),
    (NODE_DTS, "'slow' | 'slower' | 'veryslow';", "'slow' | 'slower';"),
    (NODE_DTS, "a whole number from 0 to 51;", "a whole number from 0 to 50;"),
    (NODE_DTS, "times the source's, 0.05 to 4;", "times the source's, 0.1 to 4;"),
    (NODE_DTS, "  lossless?: boolean;", "  copy?: boolean;"),
    (NODE_JS, "  ['build', ['libspindrel.so', 'libspindrel.so.1']],",
     "  ['build', ['libspindrel.so.1', 'libspindrel.so']],"),
    (NODE_JS, "const SYSTEM_NAMES = ['libspindrel-engine.so.1', 'libspindrel.so.1'];",
     "const SYSTEM_NAMES = ['libspindrel.so.1', 'libspindrel-engine.so.1'];"),
    (NODE_JS, "for (const where of [path.join(__dirname, '..', folder), __dirname])",
     "for (const where of [__dirname, path.join(__dirname, '..', folder)])"),
    (PYTHON, "for where in (os.path.join(_HERE, os.pardir, folder), _HERE):",
     "for where in (os.path.join(_HERE, os.pardir, folder),):"),
    (PYTHON, '_SYSTEM_NAMES = ("libspindrel-engine.so.1", "libspindrel.so.1")',
     '_SYSTEM_NAMES = ("libspindrel-engine.so.1",)'),
    (NODE_JS, "const env = process.env.SPINDREL_LIBRARY;", "const env = process.env.SPINDREL_LIB;"),
    (EXAMPLE_PROBE, "    return 0;", "    return 1;"),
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
