#!/usr/bin/env python3
"""spindrel.dask on a local cluster of two worker processes, each with the
resource {"spindrel": 2} and more threads than that: a dozen clips made
here by the ffmpeg CLI, one worker killed while it turns the long one.

Needs SPINDREL_LIBRARY naming the engine library; exits 77 (skipped) where
Dask's distributed scheduler is not installed."""

import glob
import json
import logging
import operator
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import distributed
except ImportError:
    # Debian's python3-distributed belongs to the system's python3, which
    # another python3 first on PATH (a virtualenv, pyenv) does not see.
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        if subprocess.run([system, "-c", "import distributed"], capture_output=True).returncode == 0:
            os.execv(system, [system, os.path.abspath(__file__)] + sys.argv[1:])
    print("skipped: Dask's distributed scheduler is not installed (python3-distributed)")
    sys.exit(77)

import spindrel
import spindrel.dask

# Generous: a loaded 2-core machine starts workers and encodes slowly.
PATIENCE = 300


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), check=True,
                   stdin=subprocess.DEVNULL)


def make_clip(path, seconds, size):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=25" % size, "-t", str(seconds),
           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path)


def read_record(path):
    try:
        with open(path) as f:
            return json.loads(f.read() or "{}")
    except (OSError, ValueError):
        return {}


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Watcher(threading.Thread):
    """Samples the owner records in the output folder: which processes
    hold which names, at each moment."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.folder = folder
        self.stop = threading.Event()
        self.most_at_once = {}  # pid -> the most names it held at one moment
        self.holders = {}  # owner record's file name -> every pid seen holding it

    def run(self):
        def holder(record):
            # A record with a result stays after its job, until the clean-up.
            return record.get("pid") if "result" not in record else None

        while not self.stop.is_set():
            paths = glob.glob(os.path.join(self.folder, ".*.spindrel-dask.owner"))
            # The records are read one after another, so one pass may see a
            # job that has just ended beside the next one that started: a
            # name counts as held at once with the others only when a second
            # pass finds it still held by the same process (a record once
            # done never runs again), i.e. held across the moment between
            # the passes.
            first = {path: holder(read_record(path)) for path in paths}
            now = {}
            for path in paths:
                pid = holder(read_record(path))
                name = os.path.basename(path)
                for seen in {first[path], pid} - {None}:
                    self.holders.setdefault(name, set()).add(seen)
                if pid is not None and pid == first[path]:
                    now.setdefault(pid, set()).add(name)
            for pid, names in now.items():
                self.most_at_once[pid] = max(self.most_at_once.get(pid, 0), len(names))
            time.sleep(0.005)


class DaskClusterTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-dask-")
        cls.clips = []
        for i in range(11):
            path = os.path.join(cls.tmp, "clip%02d.mp4" % i)
            make_clip(path, 1, "160x120")
            cls.clips.append(path)
        # Long enough to outlast the short ones by far on any machine.
        cls.long_clip = os.path.join(cls.tmp, "long.mp4")
        make_clip(cls.long_clip, 120, "640x480")
        # The workers import this module and load the same library.
        os.environ["PYTHONPATH"] = os.pathsep.join(
            [HERE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        # Four threads per worker: the resource alone keeps it to two jobs
        # (a third job in a process would be refused, its slots busy).
        cls.cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=4, processes=True, resources={"spindrel": 2},
            dashboard_address=":0", silence_logs=50)
        cls.client = distributed.Client(cls.cluster)
        cls.client.wait_for_workers(2)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        subprocess.run(["rm", "-rf", cls.tmp])

    def out_dir(self, name):
        path = os.path.join(self.tmp, name)
        os.mkdir(path)
        return path

    def test_a_killed_workers_file_is_retried_and_done(self):
        self.turn_with_a_worker_killed(self.out_dir("upright"))

    def test_a_killed_workers_named_temporary_is_removed_on_a_share_without_unnamed_files(self):
        # exFAT through FUSE, as a network share, makes no file without a
        # name: the job's temporary is named, and a killed job leaves it.
        image, mnt = os.path.join(self.tmp, "exfat.img"), self.out_dir("exfat")
        if os.geteuid() != 0:
            self.skipTest("mounting a FUSE exFAT image needs root")
        if subprocess.run("truncate -s 32M '%s' && mkfs.exfat '%s'" % (image, image), shell=True,
                          capture_output=True).returncode != 0:
            self.skipTest("no mkfs.exfat (exfatprogs)")
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if loop.returncode != 0:
            self.skipTest("no loop device")
        self.addCleanup(subprocess.run, ["losetup", "-d", loop.stdout.strip()])
        if subprocess.run(["mount.exfat-fuse", loop.stdout.strip(), mnt],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount exFAT through FUSE here (exfat-fuse, /dev/fuse)")
        self.addCleanup(subprocess.run, ["umount", mnt])
        killed_temp = self.turn_with_a_worker_killed(mnt)
        self.assertIsNotNone(killed_temp, "the job made no named temporary")

    def turn_with_a_worker_killed(self, out_dir):
        """rotate_many into out_dir with the long clip's worker killed
        mid-job; the path of the named temporary it left, if any."""
        # Last, so that no short one is left waiting once it has started.
        paths = self.clips + [self.long_clip]
        watcher = Watcher(out_dir)
        watcher.start()
        outcome = {}

        def run():
            try:
                outcome["results"] = spindrel.dask.rotate_many(self.client, paths, out_dir, 90)
            except BaseException as err:
                outcome["error"] = err

        runner = threading.Thread(target=run, daemon=True)
        runner.start()

        # Wait until the long clip's job runs alone in its process (the
        # short ones are done far sooner), so that the kill catches no other
        # job in an instant it cannot note: its temporary just made, or its
        # file just put in place.
        long_owner = os.path.join(out_dir, ".long.mp4.spindrel-dask.owner")
        deadline = time.monotonic() + PATIENCE
        victim, killed_temp = None, None
        while victim is None:
            self.assertLess(time.monotonic(), deadline, "the long clip's job never ran")
            record = read_record(long_owner)
            self.assertNotIn("result", record, "the long clip ended before the kill")
            if record.get("running"):
                others = [read_record(p) for p in
                          glob.glob(os.path.join(out_dir, ".*.spindrel-dask.owner"))
                          if p != long_owner]
                alone = not any(r.get("pid") == record["pid"] and "result" not in r
                                for r in others)
                if "temporary" in record:
                    killed_temp = os.path.join(out_dir, record["temporary"])
                # Mid-job: a named temporary is there, the file not yet.
                if alone and (killed_temp is None or os.path.exists(killed_temp)) and \
                        not os.path.exists(os.path.join(out_dir, "long.mp4")):
                    victim = record
                    os.kill(record["pid"], signal.SIGKILL)
            time.sleep(0.005)
        while running(victim["pid"]):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)

        runner.join(PATIENCE)
        watcher.stop.set()
        watcher.join()
        self.assertFalse(runner.is_alive(), "rotate_many did not return")
        self.assertNotIn("error", outcome)
        results = outcome["results"]
        self.assertEqual(len(results), len(paths))
        for path, res in zip(paths, results):
            self.assertIsInstance(res, dict, "%s: %r" % (path, res))
            self.assertTrue(res["ok"], res)
            # In the order of the inputs.
            self.assertEqual(res["out_path"], os.path.join(out_dir, os.path.basename(path)))
            self.assertEqual(spindrel.probe(res["out_path"])["rotation"], 0)
        # The long clip was run again in another process.
        self.assertGreaterEqual(len(watcher.holders[os.path.basename(long_owner)]), 2)
        self.assertLessEqual(max(watcher.most_at_once.values()), 2, watcher.most_at_once)
        if killed_temp is not None:
            self.assertFalse(os.path.exists(killed_temp))
        self.assertEqual(sorted(f for f in os.listdir(out_dir) if f.startswith(".")), [])
        self.assertEqual(len(os.listdir(out_dir)), len(paths))
        return killed_temp

    def test_a_failed_file_holds_its_error_in_its_place_and_the_rest_are_done(self):
        out_dir = self.out_dir("mixed")
        paths = [self.clips[0], os.path.join(self.tmp, "missing.mp4"), self.clips[1]]
        futures = spindrel.dask.submit_many(self.client, paths, out_dir)
        distributed.wait(futures, timeout=PATIENCE)
        self.assertEqual([f.status for f in futures], ["finished", "error", "finished"])
        with self.assertRaises(spindrel.JobError) as caught:
            futures[1].result()
        self.assertEqual(caught.exception.result["ok"], False)
        # Named by its input, as spindrel-rotate names it.
        self.assertEqual(str(caught.exception), "%s: %s" % (paths[1], caught.exception.result["error"]))
        self.assertEqual(spindrel.dask.remove_dead_temporaries(out_dir), [])

        self.assertEqual(sorted(os.listdir(out_dir)), ["clip00.mp4", "clip01.mp4"])

        # rotate_many gives the same in one list, the error in its place.
        results = spindrel.dask.rotate_many(self.client, paths, self.out_dir("mixed-again"))
        self.assertEqual([type(r) for r in results], [dict, spindrel.JobError, dict])
        self.assertEqual((results[0]["ok"], results[2]["ok"]), (True, True))

    def test_job_options_reach_every_job_and_a_refused_one_is_each_files_error(self):
        paths = self.clips[:2]
        results = spindrel.dask.rotate_many(self.client, paths, self.out_dir("refused"), crf=1000)
        self.assertEqual([type(r) for r in results], [ValueError, ValueError])
        self.assertIn("crf", str(results[0]))


class InProcessClusterTest(unittest.TestCase):
    """Clusters whose workers run in this process: what submit_many refuses
    before any task, and what a worker logs of a failed file."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="spindrel-dask-local-")
        cls.clip = os.path.join(cls.tmp, "clip.mp4")
        make_clip(cls.clip, 1, "160x120")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.tmp])

    def cluster(self, **kwargs):
        cluster = distributed.LocalCluster(processes=False, dashboard_address=":0",
                                           silence_logs=logging.CRITICAL, **kwargs)
        self.addCleanup(cluster.close)
        client = distributed.Client(cluster, set_as_default=False)
        self.addCleanup(client.close)
        return cluster, client

    def test_a_cluster_where_no_worker_holds_the_resource_is_refused_before_any_task(self):
        out_dir = tempfile.mkdtemp(dir=self.tmp)
        cases = [("no workers", dict(n_workers=0), "no workers"),
                 ("workers without it", dict(n_workers=2, threads_per_worker=2),
                  r"no worker of the cluster \(2\) holds a unit of the resource 'spindrel'"),
                 ("less than one unit", dict(n_workers=1, threads_per_worker=2,
                                             resources={"spindrel": 0.5}),
                  r"no worker of the cluster \(1\) holds")]
        for what, kwargs, said in cases:
            with self.subTest(what):
                cluster, client = self.cluster(**kwargs)
                for call in (spindrel.dask.submit_many, spindrel.dask.rotate_many):
                    with self.assertRaisesRegex(RuntimeError, said):
                        call(client, [self.clip], out_dir)
                self.assertEqual(len(cluster.scheduler.tasks), 0)
        self.assertEqual(os.listdir(out_dir), [])

    def test_a_failed_file_is_told_once_by_its_error_naming_it_not_by_the_workers_log(self):
        cluster, client = self.cluster(n_workers=1, threads_per_worker=2,
                                       resources={"spindrel": 2})
        missing = os.path.join(self.tmp, "missing.mp4")
        with self.assertLogs("distributed.worker", logging.WARNING) as logged:
            results = spindrel.dask.rotate_many(client, [missing, self.clip],
                                                tempfile.mkdtemp(dir=self.tmp), progress=True)
            # Another task's failure is still logged.
            other = client.submit(operator.truediv, 1, 0)
            self.assertIsInstance(other.exception(), ZeroDivisionError)
        self.assertIsInstance(results[0], spindrel.JobError)
        self.assertEqual(str(results[0]), "%s: %s" % (missing, results[0].result["error"]))
        self.assertTrue(results[1]["ok"], results[1])
        failed = [line for line in logged.output if "Compute Failed" in line]
        self.assertEqual(len(failed), 1, logged.output)
        self.assertIn("truediv", failed[0])


class CleanUpTest(unittest.TestCase):
    """Which temporaries remove_dead_temporaries takes: only those a gone
    attempt noted, the same file still at the name."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="spindrel-dask-clean-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])
        self.clip = os.path.join(self.tmp, "clip.mp4")
        make_clip(self.clip, 1, "160x120")
        self.out_dir = os.path.join(self.tmp, "out")
        os.mkdir(self.out_dir)

    def attempt(self, name, suffix):
        """An attempt's owner record noting a temporary (a real clip copied
        to the library's temporary name); returns both."""
        temp = ".%s.spindrel-%s.part" % (name, suffix)
        subprocess.run(["cp", self.clip, os.path.join(self.out_dir, temp)], check=True)
        owner = spindrel.dask._Owner(os.path.join(self.out_dir, name))
        owner.note(os.fsencode(temp))
        return owner, temp

    def test_only_a_gone_attempts_own_temporary_is_removed(self):
        live, live_temp = self.attempt("live.mp4", "AAAAAA")
        gone, gone_temp = self.attempt("gone.mp4", "BBBBBB")
        swapped, swapped_temp = self.attempt("swapped.mp4", "CCCCCC")
        # Another file took the noted name since (the first one kept
        # elsewhere, so that the new one cannot get its inode).
        os.rename(os.path.join(self.out_dir, swapped_temp), os.path.join(self.tmp, "moved"))
        subprocess.run(["cp", self.clip, os.path.join(self.out_dir, swapped_temp)], check=True)
        # An unnoted temporary: some other job's.
        subprocess.run(["cp", self.clip, os.path.join(self.out_dir, ".other.mp4.spindrel-DDDDDD.part")],
                       check=True)
        # Gone as a killed process is: the lock let go, the record left.
        for owner in (gone, swapped):
            os.close(owner.fd)
            owner.fd = None
        self.assertEqual(spindrel.dask.remove_dead_temporaries(self.out_dir), [gone_temp])
        self.assertEqual(sorted(os.listdir(self.out_dir)),
                         sorted([live_temp, swapped_temp, ".other.mp4.spindrel-DDDDDD.part",
                                 ".live.mp4.spindrel-dask.owner"]))
        live.release()
        self.assertEqual(spindrel.dask.remove_dead_temporaries(self.out_dir), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make another user's files")
    def test_a_record_or_temporary_of_another_user_is_never_believed(self):
        nobody = 65534
        # Another user's record at our output's name, naming a temporary of
        # ours and calling the output done: refused, and nothing of ours
        # deleted, by an attempt or by the clean-up.
        ours = ".planted.mp4.spindrel-EEEEEE.part"
        subprocess.run(["cp", self.clip, os.path.join(self.out_dir, ours)], check=True)
        st = os.lstat(os.path.join(self.out_dir, ours))
        planted = os.path.join(self.out_dir, ".planted.mp4.spindrel-dask.owner")
        with open(planted, "w") as f:
            json.dump({"temporary": ours, "dev": st.st_dev, "ino": st.st_ino, "host": "x",
                       "result": {"ok": True}, "input": self.clip, "turn": [0, {}],
                       "out_dev": st.st_dev, "out_ino": st.st_ino}, f)
        os.chown(planted, nobody, nobody)
        with self.assertRaises(PermissionError) as caught:
            spindrel.dask._Owner(os.path.join(self.out_dir, "planted.mp4"))
        self.assertIn("owner record of another user", str(caught.exception))
        self.assertEqual(spindrel.dask.remove_dead_temporaries(self.out_dir), [])
        # Our own dead attempt whose noted name now holds another user's
        # file: that file stays.
        gone, temp = self.attempt("gone.mp4", "FFFFFF")
        os.chown(os.path.join(self.out_dir, temp), nobody, nobody)
        os.close(gone.fd)
        gone.fd = None
        self.assertEqual(spindrel.dask.remove_dead_temporaries(self.out_dir), [])
        self.assertEqual(sorted(os.listdir(self.out_dir)),
                         sorted([ours, temp, ".planted.mp4.spindrel-dask.owner"]))


if __name__ == "__main__":
    unittest.main()
