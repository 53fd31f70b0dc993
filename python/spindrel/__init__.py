"""Python binding of the spindrel C library (standard library only).

    import spindrel
    print(spindrel.version())
    print(spindrel.probe("clip.mp4")["rotation"])
    spindrel.rotate("clip.mp4", "upright.mp4", on_progress=print)
    spindrel.rotate_many(["a.mp4", "b.mov"], "upright/")

rotate() and rotate_many() need the library's engine build; the probe-only
build refuses every job, and they then raise CannotRotate.

The library is looked for, in this order: the path given to load(), the
SPINDREL_LIBRARY environment variable, the build trees next to the folder
that holds this package (python/: ../build-engine, then the probe-only
../build) or that folder itself,
and the system's loader (the engine library, libspindrel-engine.so.1, before
the probe-only libspindrel.so.1). library_path() says which one was loaded.

FFmpeg's own log (codec banners, muxer notes) is silent: the library runs
FFmpeg in this process, and its messages would land on the host's stderr.
ffmpeg_log("logging") hands them to the logging module (logger
"spindrel.ffmpeg"), ffmpeg_log("stderr") restores FFmpeg's own printing,
ffmpeg_log("quiet") silences them again. A job's encoders and muxers say
their notes at FFmpeg's verbose level (40): ffmpeg_log("logging", 40)
shows them.

The C library hands back texts in buffers that its next call overwrites.
This module copies every text before returning it, and serialises the calls
that return texts with one lock, so it is safe to call from several threads;
free, which waits for a running job's threads, takes no lock.
"""

import atexit
import ctypes
import errno
import json
import logging
import os
import signal
import threading
import time

__all__ = ["SpindrelError", "JobError", "CannotRotate", "Library", "Job", "load",
           "probe", "rotate", "rotate_many", "output_path", "start", "status", "progress", "result", "cancel",
           "free", "version", "library_path", "ffmpeg_log", "JOB_OPENING", "JOB_RUNNING", "JOB_DONE", "JOB_FAILED"]

# The job states; they mirror SPINDREL_JOB_OPENING, _RUNNING, _DONE and
# _FAILED of include/spindrel.h.
JOB_OPENING, JOB_RUNNING, JOB_DONE, JOB_FAILED = 1, 2, 3, 5


class SpindrelError(OSError):
    """The spindrel shared library could not be found or loaded."""


class JobError(RuntimeError):
    """A rotation job could not be started, or it failed.

    code is spindrel_start's negative answer (None when the job started and
    then failed); result is the job's result dict when there is one. The
    message names the input first, as spindrel-rotate does ("d/a.mp4:
    create: Permission denied"; result["error"] is the library's text
    alone), but for CannotRotate, which is no file's."""

    def __init__(self, message, code=None, result=None):
        super().__init__(message)
        self.code = code
        self.result = result

    def __reduce__(self):
        # Keeps code and result when the error travels between processes
        # (a Dask task's exception is pickled on its way to the client).
        return (type(self), (str(self), self.code, self.result))


class CannotRotate(JobError):
    """The loaded library is the probe-only build, which refuses every job."""


# The start codes of include/spindrel.h with the texts beside them there:
# SPINDREL_START_BAD_ARGUMENT, _BUSY, _NO_THREAD and _REFUSED (-6, raised
# as CannotRotate).
_START_ERRORS = {
    -1: "bad arguments: a path empty, too long or holding a control byte, or degrees "
        "not a multiple of 90",
    -2: "both job slots are busy",
    -5: "the library could not start a thread for the job",
    -6: "this build cannot rotate: the library is the probe-only build",
}


# SPINDREL_START_BAD_OPTIONS, _UNKNOWN_OPTION and _BAD_OPTION_VALUE: the
# options text refused before any slot is taken.
_OPTION_ERRORS = {
    -7: "the job options are not one flat JSON object",
    -8: "the job options name a key the library does not know",
    -9: "a job option's value is out of range, or options clash (crf with size_ratio, "
        "lossless with an encoder option)",
}


def _options_text(codec=None, crf=None, preset=None, size_ratio=None, lossless=False,
                  in_place=False):
    """The options text of spindrel_start_with, or None when every option is
    left at its default (then spindrel_start runs the job)."""
    options = {}
    if codec is not None:
        options["codec"] = codec
    if crf is not None:
        options["crf"] = crf
    if size_ratio is not None:
        options["size_ratio"] = size_ratio
    if preset is not None:
        options["preset"] = preset
    if lossless:
        options["mode"] = "lossless"
    if not options and not in_place:
        return None
    for key, value in options.items():
        # Strings and plain numbers only: the library reads nothing else.
        if isinstance(value, bool) or not isinstance(value, (str, int, float)):
            raise ValueError("%s: %r is neither a string nor a number" % (key, value))
    if in_place:
        options["in_place"] = True  # the one key that takes true
    return json.dumps(options, separators=(",", ":"), allow_nan=False)


# Every Library object of a process shares the one loaded copy and so its
# buffers: one lock for all of them.
_CALL_LOCK = threading.Lock()
# The folder that holds this package (python/ in the source tree).
_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The engine build first wherever both are found: only it can rotate. The
# places and their order are the cases of tests/cases/library_search.json,
# which the Node package's search follows too.
_BUILDS = (("build-engine", ("libspindrel-engine.so", "libspindrel-engine.so.1")),
           ("build", ("libspindrel.so", "libspindrel.so.1")))
_SYSTEM_NAMES = ("libspindrel-engine.so.1", "libspindrel.so.1")


def _candidates(path):
    if path:
        yield os.fspath(path)
        return
    env = os.environ.get("SPINDREL_LIBRARY")
    if env:
        yield env
        return
    for folder, names in _BUILDS:
        for where in (os.path.join(_HERE, os.pardir, folder), _HERE):
            for name in names:
                full = os.path.join(where, name)
                if os.path.exists(full):
                    yield os.path.normpath(full)
    # The loader's own search by soname: the installed packages.
    for name in _SYSTEM_NAMES:
        yield name


_I32, _TEXT, _PATH = ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p
_SIGNATURES = {
    "spindrel_probe": ([_PATH], _TEXT),
    "spindrel_start": ([_PATH, _PATH, _I32], _I32),
    "spindrel_status": ([_I32], _I32),
    "spindrel_progress": ([_I32], _TEXT),
    "spindrel_result": ([_I32], _TEXT),
    "spindrel_cancel": ([_I32], None),
    "spindrel_free": ([_I32], None),
    "spindrel_version": ([], _TEXT),
}


def _to_path(path):
    if path is None:
        return None
    raw = os.fsencode(path)
    # The library would read only up to the NUL and open another file than
    # the one named; open() refuses such names the same way.
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


def _text(raw):
    # ctypes copies a c_char_p result into a new bytes object; paths in a
    # result text may hold bytes that are not UTF-8.
    return raw.decode("utf-8", "surrogateescape")


class Library:
    """One loaded copy of the library with its eight exports bound."""

    def __init__(self, path=None):
        tried = []
        self._dll = None
        for candidate in _candidates(path):
            try:
                self._dll = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as err:
                tried.append("%s (%s)" % (candidate, err))
        if self._dll is None:
            raise SpindrelError("spindrel library not found; tried: " + "; ".join(tried))
        self._lock = _CALL_LOCK
        for name, (args, result) in _SIGNATURES.items():
            fn = getattr(self._dll, name)
            fn.argtypes, fn.restype = args, result
        # The ninth export, of the engine build alone.
        self._start_with = getattr(self._dll, "spindrel_start_with", None)
        if self._start_with is not None:
            self._start_with.argtypes = [_PATH, _PATH, _I32, _TEXT]
            self._start_with.restype = _I32
        _ffmpeg_log_apply()

    def __repr__(self):
        return "<spindrel.Library %s: %s>" % (self.path, self.version())

    def probe(self, path):
        """Probe text of a media file as a dict ({"ok": False, ...} on failure)."""
        name = _to_path(path)
        with self._lock:
            raw = self._dll.spindrel_probe(name)
        return json.loads(_text(raw))

    def start(self, in_path, out_path, degrees, options=None):
        """Starts a rotation job: the job id (0 or 1), or the library's
        negative code (-6 from the probe-only build, which refuses every job;
        -7 to -9 for an options text refused). options is the JSON text of
        spindrel_start_with; a library without it (the probe-only build)
        raises CannotRotate when options are given."""
        src, dst = _to_path(in_path), _to_path(out_path)
        if options is not None and self._start_with is None:
            raise CannotRotate("%s (%s), which takes no job options"
                               % (_START_ERRORS[-6], self.version()),
                               code=-6)
        with self._lock:
            if options is None:
                return self._dll.spindrel_start(src, dst, int(degrees))
            return self._start_with(src, dst, int(degrees), options.encode("ascii"))

    def status(self, job_id):
        """Job state, or -1 for an id that names no held slot."""
        with self._lock:
            return self._dll.spindrel_status(int(job_id))

    def progress(self, job_id):
        """Progress text as a dict ({"error": "bad id"} for a bad id)."""
        with self._lock:
            raw = self._dll.spindrel_progress(int(job_id))
        return json.loads(_text(raw))

    def result(self, job_id):
        """Result text as a dict ({"error": "bad id"} for a bad id)."""
        with self._lock:
            raw = self._dll.spindrel_result(int(job_id))
        return json.loads(_text(raw))

    def cancel(self, job_id):
        with self._lock:
            self._dll.spindrel_cancel(int(job_id))

    def free(self, job_id):
        # No lock: free returns no text, and it waits for a running job's
        # threads, which must not keep every other thread's calls waiting.
        self._dll.spindrel_free(int(job_id))

    def version(self):
        """Version text, e.g. "1.0.0 (probe-only POSIX, libavformat 59.27.100)"."""
        with self._lock:
            return _text(self._dll.spindrel_version())


    def can_rotate(self):
        """False for the probe-only build, whose start refuses every job."""
        return "probe-only" not in self.version()


class Job:
    """One rotation job in one of the library's two slots.

        with spindrel.Job(src, dst, 90) as job:
            while job.status() in (spindrel.JOB_OPENING, spindrel.JOB_RUNNING):
                time.sleep(0.1)
            print(job.result())

    Leaving the with block (or free()) releases the slot; the library then
    deletes the output file unless the job finished successfully. A Job that
    is dropped without being freed is freed when it is collected, so keep a
    reference while the job runs."""

    def __init__(self, in_path, out_path, degrees=0, library=None, codec=None, crf=None,
                 preset=None, size_ratio=None, lossless=False, in_place=False):
        self.library = library or _lib()
        self.id = None
        self.in_path = in_path
        options = _options_text(codec, crf, preset, size_ratio, lossless, in_place)
        try:
            code = _uninterrupted(lambda: self._start(in_path, out_path, degrees, options))
        except BaseException:
            self.free()  # a Ctrl-C held back during start lands here
            raise
        if code == -6:
            raise CannotRotate("%s (%s)" % (_START_ERRORS[-6], self.library.version()),
                               code=code)
        if code in _OPTION_ERRORS:
            raise ValueError("%s: %s (code %d)" % (_OPTION_ERRORS[code], options, code))
        if code < 0:
            raise JobError(_naming(in_path, "%s (code %d)" % (
                _START_ERRORS.get(code, "the job was refused"), code)), code=code)

    def _start(self, in_path, out_path, degrees, options=None):
        # Runs with Ctrl-C held back: a started job's id is always stored, so
        # that free (here, in the with block or at collection) finds it.
        if options is None:
            code = self.library.start(in_path, out_path, degrees)
        else:
            code = self.library.start(in_path, out_path, degrees, options)
        if code >= 0:
            self.id = code
        return code

    @classmethod
    def start(cls, in_path, out_path, degrees=0, library=None):
        return cls(in_path, out_path, degrees, library)

    def _live_id(self):
        if self.id is None:
            raise ValueError("the job has been freed")
        return self.id

    def status(self):
        """The job's state: JOB_OPENING, JOB_RUNNING, JOB_DONE, JOB_FAILED."""
        return self.library.status(self._live_id())

    def progress(self):
        return self.library.progress(self._live_id())

    def result(self):
        return self.library.result(self._live_id())

    def cancel(self):
        """Asks the job to stop; it then ends failed."""
        self.library.cancel(self._live_id())

    def free(self):
        """Releases the slot (again: nothing). The output file stays only
        when the job is done."""
        if self.id is not None:
            job_id, self.id = self.id, None
            self.library.free(job_id)

    def running(self):
        return self.status() in (JOB_OPENING, JOB_RUNNING)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.free()
        return False

    def __del__(self):
        # A job dropped without free() would hold its slot for the life of
        # the process. free takes no lock, so a collection that happens in
        # a thread holding the call lock cannot deadlock here.
        try:
            self.free()
        except Exception:
            pass


def _uninterrupted(call):
    """call() with SIGINT's KeyboardInterrupt held back until it returns
    (in the main thread, where Python raises it), then raised."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    caught = []
    try:
        previous = signal.signal(signal.SIGINT, lambda *frame: caught.append(frame))
    except (ValueError, TypeError):
        return call()
    try:
        return call()
    finally:
        signal.signal(signal.SIGINT, previous)
        if caught:
            if callable(previous):
                previous(*caught[0])
            elif previous == signal.SIG_DFL:
                raise KeyboardInterrupt


def _stop(job, wait=5.0):
    # Let the job stop writing before its slot is released, so the partial
    # output that free deletes stays deleted.
    job.cancel()
    deadline = time.monotonic() + wait
    while job.running() and time.monotonic() < deadline:
        time.sleep(0.005)


# By default a job's state is looked at every POLL seconds, so its end is
# noticed that soon, and its progress is read (and on_progress called) at
# most every PROGRESS_EVERY seconds, and once more at the end. A caller's
# poll sets both.
POLL = 0.005
PROGRESS_EVERY = 0.1


def _cadence(poll):
    return (POLL, PROGRESS_EVERY) if poll is None else (poll, poll)


def _naming(in_path, text):
    """text after the input it is about, as spindrel-rotate says it."""
    if not in_path:
        return text
    return "%s: %s" % (os.fsdecode(in_path), text)


def _failure(job, state):
    res = job.result()
    return JobError(_naming(job.in_path, res.get("error") or "the job ended in state %d" % state),
                    result=res)


def rotate(in_path, out_path, degrees=0, on_progress=None, poll=None, library=None,
           codec=None, crf=None, preset=None, size_ratio=None, lossless=False,
           in_place=False):
    """Turns in_path into out_path with one job and waits for it.

    codec ("keep", "h264", "hevc"), crf (0 to 51), preset (x264/x265 names)
    and size_ratio (0.05 to 4, the video bitrate against the source's) choose
    the encoder of a re-encode; lossless=True copies every stream and writes
    the turn as the display matrix; with in_place=True too, into an MP4 or
    MOV in_path itself (out_path then names the same file). Left out, the job keeps the source's
    codec family near its size. A value the library refuses raises
    ValueError before any job.

    degrees 0 makes the clip upright. on_progress, when given, is called
    with each new progress dict while the job moves (at most every
    PROGRESS_EVERY seconds, or every poll seconds when poll is given), and
    with the last one. Returns the result dict
    of the finished job. Raises CannotRotate with the probe-only build,
    JobError carrying the library's error text when the job fails. On
    KeyboardInterrupt (or any other exception) the job is cancelled and
    freed, deleting the partial output, before re-raising."""
    poll, progress_every = _cadence(poll)
    job = Job(in_path, out_path, degrees, library, codec=codec, crf=crf, preset=preset,
              size_ratio=size_ratio, lossless=lossless, in_place=in_place)
    try:
        last, read_at = None, None
        while True:
            state = job.status()
            ended = state not in (JOB_OPENING, JOB_RUNNING)
            now = time.monotonic()
            if on_progress is not None and (ended or read_at is None or
                                            now - read_at >= progress_every):
                read_at = now
                progress = job.progress()
                if progress != last:
                    on_progress(progress)
                    last = progress
            if ended:
                break
            time.sleep(poll)
        if state != JOB_DONE:
            raise _failure(job, state)
        return job.result()
    except BaseException:
        if job.id is not None and job.running():
            _stop(job)
        raise
    finally:
        job.free()


# The rule of spindrel-rotate's batch (output_name), the Node package's
# too: tests/cases/output_names.json holds its cases.
_KEPT_EXTENSIONS = (b".mp4", b".m4v", b".mov", b".mkv")


def output_path(in_path, out_dir):
    """Where rotate_many (and the rotate host's batch form) writes in_path:
    out_dir/BASENAME when the name ends in .mp4, .m4v, .mov or .mkv (any
    case of the ASCII letters), else BASENAME with its extension, if any,
    replaced by .mkv. None when in_path ends in a slash. str or bytes, as
    in_path is."""
    in_path, out_dir = os.fspath(in_path), os.fspath(out_dir)
    if isinstance(in_path, bytes) != isinstance(out_dir, bytes):
        in_path, out_dir = os.fsencode(in_path), os.fsencode(out_dir)
    base = os.path.basename(in_path)
    if not base:
        return None
    dot = base.rfind(b"." if isinstance(base, bytes) else ".", 1)
    ext = base[dot:] if dot > 0 else base[:0]
    # bytes.lower() folds the ASCII letters alone, as the tool's strcasecmp
    # does: str.lower() would also take the Kelvin sign of ".m\u212av" for k.
    if not isinstance(ext, bytes):
        ext = ext.encode("utf-8", "surrogatepass")
    kept = ext.lower() in _KEPT_EXTENSIONS
    if not kept:
        stem = base[:dot] if dot > 0 else base
        base = stem + (b".mkv" if isinstance(base, bytes) else ".mkv")
    return os.path.join(out_dir, base)


def rotate_many(paths, out_dir, degrees=0, on_progress=None, poll=None, library=None,
                codec=None, crf=None, preset=None, size_ratio=None, lossless=False):
    """Turns every path into out_dir (named by output_path, an existing file
    never replaced), keeping both job slots busy while files are left.
    codec, crf, preset, size_ratio and lossless are rotate's, for every
    job; a value the library refuses raises ValueError before any job, once
    rather than as every file's failure.

    Returns one entry per path, in the order given: the result dict of a
    done job, or the JobError of a file that failed (to start, or in its
    job); a failed file does not stop the rest. on_progress, when given, is
    called as on_progress(index, progress_dict) with each new progress of
    the running files (at most every PROGRESS_EVERY seconds, or poll as in
    rotate) and with each
    file's last one. When another thread holds a slot, the files wait for
    it. Raises CannotRotate with the probe-only build, FileNotFoundError
    (NotADirectoryError) when out_dir is not a folder. On KeyboardInterrupt
    (or any other exception) every running job is cancelled and freed,
    deleting its partial output, before re-raising."""
    poll, progress_every = _cadence(poll)
    library = library or _lib()
    # Said once, rather than as the same failure of every file.
    if not os.path.isdir(out_dir):
        if os.path.exists(out_dir):
            raise NotADirectoryError(errno.ENOTDIR, "the output folder is not a folder", out_dir)
        raise FileNotFoundError(errno.ENOENT, "the output folder does not exist", out_dir)
    paths = list(paths)
    results = [None] * len(paths)
    running = {}  # index -> Job
    last = {}  # index -> the last progress handed to on_progress
    read_at = None
    pending = iter(range(len(paths)))
    waiting = next(pending, None)
    try:
        while waiting is not None or running:
            # Keep both slots busy.
            while waiting is not None and len(running) < 2:
                out = output_path(paths[waiting], out_dir)
                try:
                    if out is None:
                        raise JobError(_naming(paths[waiting], "the input names no file"))
                    running[waiting] = Job(paths[waiting], out, degrees, library, codec=codec,
                                           crf=crf, preset=preset, size_ratio=size_ratio,
                                           lossless=lossless)
                except CannotRotate:
                    raise
                except JobError as err:
                    if err.code == -2:
                        break  # another thread's job holds a slot: wait for it
                    results[waiting] = err
                waiting = next(pending, None)
            now = time.monotonic()
            show = on_progress is not None and (read_at is None or
                                                now - read_at >= progress_every)
            if show:
                read_at = now
            freed = False
            for index, job in list(running.items()):
                state = job.status()
                ended = state not in (JOB_OPENING, JOB_RUNNING)
                if on_progress is not None and (show or ended):
                    progress = job.progress()
                    if progress != last.get(index):
                        last[index] = progress
                        on_progress(index, progress)
                if ended:
                    results[index] = job.result() if state == JOB_DONE else _failure(job, state)
                    del running[index]
                    job.free()
                    freed = True
            # A slot just freed takes the next file at once.
            if (running or waiting is not None) and not (freed and waiting is not None):
                time.sleep(poll)
        return results
    except BaseException:
        # Cancel them all first, so that they stop together.
        for job in running.values():
            if job.id is not None:
                job.cancel()
        for job in running.values():
            if job.id is not None:
                _stop(job)
            job.free()
        raise


# ---- FFmpeg's log ----
#
# The log belongs to the libavutil the library runs with, found among the
# process's mapped files once the library is loaded.
_AV_LOG_QUIET, _AV_LOG_INFO = -8, 32
_LOG_LEVELS = ((16, logging.ERROR), (24, logging.WARNING), (32, logging.INFO))
_LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                                 ctypes.c_void_p)
_log_mode = "quiet"
_log_state = {}


def _avutil():
    if "avutil" not in _log_state:
        _log_state["avutil"] = None
        try:
            with open("/proc/self/maps") as maps:
                names = [line.split()[-1] for line in maps if "/libavutil.so" in line]
        except OSError:
            names = []
        if names:
            avutil = ctypes.CDLL(names[0])
            avutil.av_log_set_level.argtypes = [ctypes.c_int]
            avutil.av_log_set_callback.argtypes = [ctypes.c_void_p]
            avutil.av_log_format_line.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                                                  ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                                  ctypes.POINTER(ctypes.c_int)]
            _log_state["avutil"] = avutil
    return _log_state["avutil"]


def _to_logging(avcl, level, fmt, args):
    # Runs on the job's threads; logging is thread-safe, and the line is
    # formatted into a buffer of this call's own.
    avutil = _log_state.get("avutil")
    if avutil is None or level > _log_state.get("level", _AV_LOG_INFO):
        return
    line = ctypes.create_string_buffer(1024)
    prefix = ctypes.c_int(1)
    avutil.av_log_format_line(avcl, level, fmt, args, line, len(line), ctypes.byref(prefix))
    text = line.value.decode("utf-8", "replace").rstrip()
    if text:
        py_level = next((py for av, py in _LOG_LEVELS if level <= av), logging.DEBUG)
        logging.getLogger("spindrel.ffmpeg").log(py_level, "%s", text)


_to_logging_c = _LOG_CALLBACK(_to_logging)


def _ffmpeg_log_apply():
    avutil = _avutil()
    if avutil is None:
        return
    if _log_mode == "logging":
        avutil.av_log_set_level(_log_state.get("level", _AV_LOG_INFO))
        avutil.av_log_set_callback(ctypes.cast(_to_logging_c, ctypes.c_void_p))
    else:
        avutil.av_log_set_callback(ctypes.cast(avutil.av_log_default_callback, ctypes.c_void_p))
        avutil.av_log_set_level(_AV_LOG_QUIET if _log_mode == "quiet"
                                else _log_state.get("level", _AV_LOG_INFO))


def ffmpeg_log(mode="stderr", level=_AV_LOG_INFO):
    """Where FFmpeg's own messages go: "quiet" (the default), "stderr"
    (FFmpeg's printing), or "logging" (the logger "spindrel.ffmpeg", at
    Python's levels). level is FFmpeg's: 16 errors, 24 warnings, 32 info,
    40 verbose (a job's encoder and muxer notes, x264's banner among them)."""
    global _log_mode
    if mode not in ("quiet", "stderr", "logging"):
        raise ValueError("mode must be 'quiet', 'stderr' or 'logging'")
    _log_mode = mode
    _log_state["level"] = int(level)
    if _default is not None or "avutil" in _log_state:
        _ffmpeg_log_apply()


def _quiet_at_exit():
    # No job thread may call into a Python that is going away.
    if _log_mode == "logging" and _log_state.get("avutil") is not None:
        _log_state["avutil"].av_log_set_callback(
            ctypes.cast(_log_state["avutil"].av_log_default_callback, ctypes.c_void_p))
        _log_state["avutil"].av_log_set_level(_AV_LOG_QUIET)


atexit.register(_quiet_at_exit)


_default = None
_default_lock = threading.Lock()


def _locks_before_fork():
    _default_lock.acquire()
    _CALL_LOCK.acquire()


def _locks_after_fork():
    _CALL_LOCK.release()
    _default_lock.release()


# A fork (multiprocessing's fork mode) copies the process with the locks as
# its other threads hold them at that moment, and the child, which has none
# of those threads, would wait for them for ever: the fork takes both locks
# first, and the parent and the child each give them back.
os.register_at_fork(before=_locks_before_fork, after_in_parent=_locks_after_fork,
                    after_in_child=_locks_after_fork)


def load(path=None):
    """Loads the library (see the module text for where it is looked for)
    and makes it the one the module-level functions use."""
    global _default
    lib = Library(path)
    with _default_lock:
        _default = lib
    return lib


def _lib():
    global _default
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default


def probe(path):
    return _lib().probe(path)


def start(in_path, out_path, degrees):
    return _lib().start(in_path, out_path, degrees)


def status(job_id):
    return _lib().status(job_id)


def progress(job_id):
    return _lib().progress(job_id)


def result(job_id):
    return _lib().result(job_id)


def cancel(job_id):
    _lib().cancel(job_id)


def free(job_id):
    _lib().free(job_id)


def version():
    return _lib().version()


def library_path():
    """The file of the library the module-level functions use, e.g.
    ".../build-engine/libspindrel-engine.so" or "libspindrel-engine.so.1"
    (the installed one, found by the loader)."""
    return _lib().path
