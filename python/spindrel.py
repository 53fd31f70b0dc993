"""Python binding of the spindrel C library (standard library only).

    import spindrel
    print(spindrel.version())
    print(spindrel.probe("clip.mp4")["rotation"])

The library is looked for, in this order: the path given to load(), the
SPINDREL_LIBRARY environment variable, the build tree next to this module
(../build) or this module's own folder, and the system's loader.

The C library hands back texts in buffers that its next call overwrites and
takes no lock of its own. This module copies every text before returning
it, and serialises all calls into the library with one lock, so it is safe
to call from several threads.
"""

import ctypes
import ctypes.util
import json
import os
import threading

__all__ = ["SpindrelError", "Library", "load", "probe", "start", "status",
           "progress", "result", "cancel", "free", "version"]


class SpindrelError(OSError):
    """The spindrel shared library could not be found or loaded."""


# Every Library object of a process shares the one loaded copy and so its
# buffers: one lock for all of them.
_CALL_LOCK = threading.Lock()
_HERE = os.path.dirname(os.path.abspath(__file__))
_NAMES = ("libspindrel.so", "libspindrel.so.1")


def _candidates(path):
    if path:
        yield os.fspath(path)
        return
    env = os.environ.get("SPINDREL_LIBRARY")
    if env:
        yield env
        return
    for folder in (os.path.join(_HERE, os.pardir, "build"), _HERE):
        for name in _NAMES:
            full = os.path.join(folder, name)
            if os.path.exists(full):
                yield full
    found = ctypes.util.find_library("spindrel")
    yield found or "libspindrel.so.1"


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
    return os.fsencode(path)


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

    def probe(self, path):
        """Probe text of a media file as a dict ({"ok": False, ...} on failure)."""
        with self._lock:
            raw = self._dll.spindrel_probe(_to_path(path))
        return json.loads(_text(raw))

    def start(self, in_path, out_path, degrees):
        """Starts a rotation job; this build always returns -6."""
        with self._lock:
            return self._dll.spindrel_start(_to_path(in_path), _to_path(out_path), int(degrees))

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
        with self._lock:
            self._dll.spindrel_free(int(job_id))

    def version(self):
        """Version text, e.g. "1.0.0 (probe-only POSIX, libavformat 59.27.100)"."""
        with self._lock:
            return _text(self._dll.spindrel_version())


_default = None
_default_lock = threading.Lock()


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
