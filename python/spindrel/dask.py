"""A library of clips turned across the workers of a Dask cluster.

    from distributed import Client, LocalCluster
    import spindrel.dask

    cluster = LocalCluster(n_workers=2, threads_per_worker=2, resources={"spindrel": 2})
    client = Client(cluster)
    results = spindrel.dask.rotate_many(client, paths, "/srv/clips/upright", progress=True)

Each file is one task, run by the worker process that takes it with the
engine library that process loads (spindrel.rotate's job, in one of the
library's two slots). Every task asks for one unit of the worker resource
RESOURCE ("spindrel"), so a worker started with resources {"spindrel": 2}
(dask-worker --resources "spindrel=2") runs at most two of them at once:
its two slots, never more. A worker without the resource runs none; give
it threads enough (two or more) to run both. A cluster none of whose
workers holds a unit of it would keep every task waiting: submit_many and
rotate_many refuse it at once (RuntimeError), before any task.

A failed file's error names it (spindrel.JobError: "IN: the library's
text") and comes back once, as its future's exception in its place; the
worker does not also log Dask's "Compute Failed" warning for it, which
would land in the middle of the progress bar.

The inputs and out_dir must be the same paths on every worker: a shared
folder. Each output lands in out_dir under spindrel.output_path's name,
an existing file never replaced.

A file whose worker dies mid-job is run again on another worker by the
scheduler (up to its distributed.scheduler.allowed-failures, after which
the file's future holds KilledWorker). The dead attempt leaves its
temporary in out_dir where the file system makes none without a name
(network shares, FUSE: see docs/engine.md's "Files a job touches"; on ext4,
XFS, Btrfs or tmpfs nothing is left); it is removed by the next attempt at
that name, or
by remove_dead_temporaries, which rotate_many runs on a worker at the end.
Only the temporary of an attempt certainly gone is removed: each attempt
holds a lock on an owner record beside the output,
".NAME.spindrel-dask.owner", while its job runs, and writes there the name
(device and inode) of the temporary the library made for it; a record
whose lock can be taken belongs to a process that has ended. So the share
must keep locks across machines (NFS does); where it refuses locks, only a
record of this host whose process is gone counts. A record is made
exclusively and believed only when it is this user's own, and the
temporary it names is deleted only when it is this user's file: another
user's record at an output's name fails that file with PermissionError
("owner record of another user"). A done job's record
stays, with its result, until that clean-up: a worker may die after its
file went into place and before the scheduler heard of it, and the retry
then answers with the noted result. A worker killed in the instant
between the library creating its temporary and the task noting its name
leaves that temporary unnamed, and it stays: after the run, a file
".NAME.spindrel-XXXXXX.part" in out_dir is then safe to delete. One
killed in the instant between its file going into place and the task
noting the result leaves the file done, and the retry fails with "output
exists".
"""

import concurrent.futures
import errno
import fcntl
import inspect
import json
import logging
import os
import re
import socket
import stat
import time

import distributed

import spindrel

__all__ = ["RESOURCE", "rotate_file", "submit_many", "rotate_many", "remove_dead_temporaries"]

# The worker resource one job takes; a worker process has two job slots.
RESOURCE = "spindrel"

_OWNER_END = b".spindrel-dask.owner"
# The library cuts NAME to 200 bytes in ".NAME.spindrel-XXXXXX.part".
_NAME_CUT = 200
_TEMP_MIDDLE, _TEMP_END, _TEMP_RANDOM = b".spindrel-", b".part", 6


def _temporaries(folder, name):
    """The names in folder that are the library's temporaries for name."""
    head = b"." + name[:_NAME_CUT] + _TEMP_MIDDLE
    size = len(head) + _TEMP_RANDOM + len(_TEMP_END)
    return {entry for entry in os.listdir(folder)
            if len(entry) == size and entry.startswith(head) and entry.endswith(_TEMP_END)}


def _boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return ""


def _process_start(pid):
    """The start time of process pid in clock ticks since boot (None when
    there is no such process): with the pid, it names one process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()[19]


def _this_process():
    pid = os.getpid()
    return {"host": socket.gethostname(), "boot": _boot_id(), "pid": pid,
            "start": _process_start(pid)}


def _gone_here(record):
    """Whether the process of a record is certainly gone: it ran on this
    host since its last boot, and no process of that pid and start runs."""
    try:
        if record["host"] != socket.gethostname() or record["boot"] != _boot_id():
            return False
        return _process_start(int(record["pid"])) != record["start"]
    except (KeyError, TypeError, ValueError):
        return False


def _read_record(fd):
    try:
        data = os.pread(fd, 65536, 0)
        record = json.loads(data.decode("utf-8", "surrogateescape")) if data else {}
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def _write_record(fd, record):
    # Over the old text, then cut: never empty between (a record only grows
    # while its attempt runs), so a kill leaves the old one or the new.
    data = json.dumps(record).encode("utf-8", "surrogateescape")
    os.pwrite(fd, data, 0)
    os.ftruncate(fd, len(data))


def _lock(fd, wait):
    """True when the lock is held, False when another holds it, None where
    the file system keeps no locks."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        return True
    except OSError as err:
        if err.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return False
        if err.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL):
            return None
        raise


def _same_file(fd, path):
    try:
        a, b = os.fstat(fd), os.lstat(path)
    except FileNotFoundError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _own_record(fd):
    """Whether the record open on fd is this user's own: one another user
    wrote (in a folder others can write) names files and results that no
    attempt of ours made, and is never believed."""
    st = os.fstat(fd)
    return st.st_uid == os.geteuid() and st.st_nlink == 1


def _remove_recorded_temporary(folder, record):
    """Deletes the temporary a dead attempt noted, while that name is still
    the file it noted (same device and inode) and a file of this user's
    (a temporary the library made for one of our attempts)."""
    try:
        name = os.fsencode(record["temporary"])
        dev, ino = int(record["dev"]), int(record["ino"])
    except (KeyError, TypeError, ValueError):
        return None
    if os.path.basename(name) != name or not name.endswith(_TEMP_END):
        return None
    path = os.path.join(folder, name)
    try:
        st = os.lstat(path)
        if (st.st_dev, st.st_ino) == (dev, ino) and st.st_uid == os.geteuid() and \
                stat.S_ISREG(st.st_mode):
            os.unlink(path)
            return name
    except FileNotFoundError:
        pass
    return None


class _Owner:
    """The owner record of one output name, held while its job runs."""

    def __init__(self, out_path):
        self.folder, name = os.path.split(os.fsencode(out_path))
        self.folder = self.folder or b"."
        self.name = name
        self.path = os.path.join(self.folder, b"." + name[:_NAME_CUT] + _OWNER_END)
        while True:
            fd = self._open()
            try:
                # One attempt at a name at a time: a live one holds the lock.
                self.locked = _lock(fd, wait=True)
                if _same_file(fd, self.path):
                    break
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)  # removed by its last holder meanwhile: a new one
        self.fd = fd
        self.previous = {}
        try:
            previous = _read_record(fd)
            if previous and (self.locked or _gone_here(previous)):
                _remove_recorded_temporary(self.folder, previous)
                self.previous = previous
            self.record = _this_process()
            _write_record(fd, self.record)
        except BaseException:
            self.release()
            raise

    def _open(self):
        """The record, made here exclusively where there is none, or the
        one an earlier attempt of this user's left; another user's is
        refused."""
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC
        while True:
            try:
                return os.open(self.path, flags | os.O_CREAT | os.O_EXCL, 0o600)
            except FileExistsError:
                pass
            try:
                fd = os.open(self.path, flags)
            except FileNotFoundError:
                continue  # removed by its last holder meanwhile
            try:
                if not _own_record(fd):
                    raise PermissionError(errno.EPERM, "owner record of another user: "
                                          "remove it, or turn into a folder only you can write",
                                          os.fsdecode(self.path))
            except BaseException:
                os.close(fd)
                raise
            return fd

    def note(self, temporary):
        try:
            st = os.lstat(os.path.join(self.folder, temporary))
        except FileNotFoundError:
            return
        self.record.update(temporary=os.fsdecode(temporary), dev=st.st_dev, ino=st.st_ino)
        _write_record(self.fd, self.record)

    def finished_before(self, in_path, out_path, turn):
        """The result a dead attempt noted for this very input and turn
        (degrees and options), when
        out_path is still the file its job put in place (the device and
        inode it noted then). None otherwise."""
        try:
            st = os.lstat(out_path)
            noted = (int(self.previous["out_dev"]), int(self.previous["out_ino"]))
        except (OSError, KeyError, TypeError, ValueError):
            return None
        same = (self.previous.get("input"), self.previous.get("turn")) == \
            (os.fsdecode(in_path), turn)
        if (st.st_dev, st.st_ino) != noted or not same:
            return None
        return self.previous.get("result")

    def running(self):
        self.record["running"] = True
        _write_record(self.fd, self.record)

    def done(self, in_path, turn, result):
        # Kept after the job, so that a retry of a task whose worker died
        # before its answer reached the scheduler finds the file done.
        self.record.update(input=os.fsdecode(in_path), turn=turn, result=result)
        try:
            st = os.lstat(os.path.join(self.folder, self.name))
            self.record.update(out_dev=st.st_dev, out_ino=st.st_ino)
        except OSError:
            pass
        _write_record(self.fd, self.record)

    def release(self, keep=False):
        # Removed while still locked, so that no one reads it half gone.
        if self.fd is not None:
            try:
                if not keep and _same_file(self.fd, self.path):
                    os.unlink(self.path)
            finally:
                os.close(self.fd)
                self.fd = None


class _OwnFailuresUnlogged(logging.Filter):
    """Keeps the worker's "Compute Failed" warning of a rotate_file task out
    of its log: the file's error is its future's exception already, its
    input first, and the warning's six lines would say it again, each time
    a file fails. Every other task's warning stays. The task is told by its
    function's name, as the warning gives it (its key, rotate_file-...,
    where the warning has one; older releases name the function)."""

    _OURS = re.compile(r"^(Key:\s+\W*rotate_file-|Function:\s+rotate_file\s*$)", re.MULTILINE)

    def filter(self, record):
        if "Compute Failed" not in str(record.msg):
            return True
        return not self._OURS.search(record.getMessage())


_OWN_FAILURES_UNLOGGED = _OwnFailuresUnlogged()


def rotate_file(in_path, out_path, degrees=0, poll=None, **options):
    """Turns in_path into out_path with one job of this process's library,
    in the Dask task that runs it, and returns the result dict; raises
    spindrel.JobError (CannotRotate with the probe-only build) when the
    file fails. options are spindrel.Job's (codec, crf, preset, size_ratio,
    lossless); a refused one raises ValueError. It keeps the owner record of out_path (see the module
    text) and first removes a dead attempt's temporary of the same name."""
    # Where the task runs, which is where the worker logs its failure (the
    # same filter again is no second one).
    logging.getLogger("distributed.worker").addFilter(_OWN_FAILURES_UNLOGGED)
    if out_path is None:
        raise spindrel.JobError(spindrel._naming(in_path, "the input names no file"))
    poll = spindrel.POLL if poll is None else poll
    owner = _Owner(out_path)
    keep = False
    try:
        # Without a noted result the file stays, and the job answers
        # "output exists".
        turn = [degrees, options]
        result = owner.finished_before(in_path, out_path, turn)
        if result is not None:
            owner.done(in_path, turn, result)
            keep = True
            return result
        before = _temporaries(owner.folder, owner.name)
        job = spindrel.Job(in_path, out_path, degrees, **options)
        try:
            noted = False
            while True:
                state = job.status()
                if state not in (spindrel.JOB_OPENING, spindrel.JOB_RUNNING):
                    break
                if not noted:
                    # The library makes the temporary before the job runs;
                    # one without a name (O_TMPFILE) dies with the process,
                    # and only a named one is ever seen here.
                    new = _temporaries(owner.folder, owner.name) - before
                    if len(new) == 1:
                        owner.note(new.pop())
                    if new or state == spindrel.JOB_RUNNING:
                        noted = True  # several: not ours alone to tell, none noted
                        owner.running()
                time.sleep(poll)
            if state != spindrel.JOB_DONE:
                raise spindrel._failure(job, state)
            result = job.result()
            owner.done(in_path, turn, result)
            keep = True
            return result
        except BaseException:
            if job.id is not None and job.running():
                spindrel._stop(job)
            raise
        finally:
            job.free()
    finally:
        owner.release(keep)


def _check_workers(client):
    """Raises RuntimeError when no worker the scheduler knows holds a unit
    of RESOURCE: every task would wait for one, and nothing would say so."""
    # Newer releases list five workers unless asked for all of them
    # (n_workers=-1); older ones take no such argument.
    asks = inspect.signature(client.scheduler_info).parameters
    every = {"n_workers": -1} if "n_workers" in asks else {}
    workers = client.scheduler_info(**every).get("workers", {})
    if any((worker.get("resources") or {}).get(RESOURCE, 0) >= 1 for worker in workers.values()):
        return
    start = ('start them with resources={"%s": 2} (dask-worker --resources "%s=2")'
             % (RESOURCE, RESOURCE))
    if not workers:
        raise RuntimeError("the cluster has no workers yet (client.wait_for_workers waits for "
                           "them); %s" % start)
    raise RuntimeError("no worker of the cluster (%d) holds a unit of the resource %r, which "
                       "every file's task takes: %s" % (len(workers), RESOURCE, start))


def submit_many(client, paths, out_dir, degrees=0, retries=0, **options):
    """Submits one rotate_file task per path, each output named in out_dir
    by spindrel.output_path, each task taking one unit of RESOURCE; returns
    their futures in the order of paths (distributed.progress, wait and
    as_completed take them). retries is Dask's: the times a file whose job
    failed is tried again (a bad file fails the same way each time); a
    worker that dies is another matter, always retried by the scheduler.
    options go to each job as spindrel.rotate takes them (codec, crf,
    preset, size_ratio, lossless). Raises RuntimeError, submitting nothing,
    when no worker of the cluster holds a unit of RESOURCE."""
    _check_workers(client)
    # The workers' working folders are not the client's.
    out_dir = os.path.abspath(out_dir)
    futures = []
    for path in paths:
        path = os.path.abspath(path)
        out = spindrel.output_path(path, out_dir)
        futures.append(client.submit(rotate_file, path, out, degrees, pure=False,
                                     resources={RESOURCE: 1}, retries=retries, **options))
    return futures


def rotate_many(client, paths, out_dir, degrees=0, progress=False, retries=0, **options):
    """Turns every path into out_dir across the client's workers and waits.

    Returns one entry per path, in the order given: the result dict of a
    done file, or the exception its future holds (spindrel.JobError with
    the path and the library's error text, and the result dict,
    KilledWorker for a file whose workers died more often than the
    scheduler allows); a failed file does not stop the rest, and is told
    there alone. Raises RuntimeError at once when no worker holds
    RESOURCE. progress True shows Dask's progress bar of the files
    (distributed.progress: text in a terminal, a widget in a notebook);
    the dashboard shows the tasks either way. Dead attempts' temporaries
    are removed at the end when out_dir is a folder here."""
    futures = submit_many(client, paths, out_dir, degrees, retries, **options)
    try:
        # Through this client, which need not be the default one that
        # distributed.progress and wait would otherwise ask.
        if progress:
            distributed.progress(futures, scheduler=client.scheduler.address)
        for future in futures:
            future.exception()  # returns once the file has ended, however
        results = []
        for future in futures:
            if future.status == "finished":
                results.append(future.result())
            elif future.status == "error":
                results.append(future.exception())
            else:
                results.append(concurrent.futures.CancelledError(future.key))
    except BaseException:
        client.cancel(futures)
        raise
    # On a worker, which sees the shared folder as the jobs did.
    client.submit(remove_dead_temporaries, os.path.abspath(out_dir), pure=False).result()
    return results


def remove_dead_temporaries(out_dir):
    """Removes from out_dir the owner records of attempts certainly gone
    and the temporaries they noted; returns the temporaries' names. A
    record still locked (its job running) is left alone."""
    folder = os.fsencode(out_dir)
    removed = []
    for entry in os.listdir(folder):
        if not (entry.startswith(b".") and entry.endswith(_OWNER_END)):
            continue
        path = os.path.join(folder, entry)
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if not _own_record(fd):
                continue
            locked = _lock(fd, wait=False)
            if locked is False or not _same_file(fd, path):
                continue
            record = _read_record(fd)
            if not locked and not _gone_here(record):
                continue
            name = _remove_recorded_temporary(folder, record)
            if name is not None:
                removed.append(os.fsdecode(name))
            os.unlink(path)
        finally:
            os.close(fd)
    return removed
