"""The three file writers, run as the programs that use them: the BMP module
(framora-export --format bmp), the frame writer (framora-export --format
png) and the sample writer (framora-sample).

Each must leave alone whatever others put beside its target under the names
earlier writers picked (TARGET.XXXXXX, TARGET.PID.N.tmp, TARGET.part,
TARGET.tmp), symlinks there included: none is reused, written through or
removed. A new file's mode follows the umask. A write that fails leaves the
old target as it was and no file of its own behind. An existing file keeps
its mode, and a symlink stays a symlink, the file it names rewritten.

Needs FRAMORA_EXPORT and FRAMORA_SAMPLE.
"""

import os
import resource
import signal
import stat
import subprocess
import tempfile
import unittest

EXPORT = os.environ.get("FRAMORA_EXPORT", "")
SAMPLE = os.environ.get("FRAMORA_SAMPLE", "")

UMASK = 0o027
VICTIM_TEXT = b"must not be written through a symlink"


def writers(source, base):
    """(label, command, target) for each writer, each target in a folder of
    its own below `base`."""
    bmp, png, avi = (os.path.join(base, name) for name in ("bmp", "png", "avi"))
    return [
        ("BMP module", [EXPORT, "--format", "bmp", source, bmp, "3"], os.path.join(bmp, "frame_000003.bmp")),
        ("frame writer", [EXPORT, "--format", "png", source, png, "3"], os.path.join(png, "frame_000003.png")),
        ("sample writer", [SAMPLE, os.path.join(avi, "clip.avi"), "--frames", "4", "--width", "64",
                           "--height", "48"], os.path.join(avi, "clip.avi")),
    ]


def decoy_names(target, pid):
    """Every name an earlier writer would have tried for `target` in a
    process `pid`: mkstemp's, the numbered ones (all 100 tries) and the
    fixed ones."""
    names = [target + ".XXXXXX", target + ".a1B2c3", target + ".part", target + ".tmp"]
    names += ["%s.%d.%d.tmp" % (target, pid, n) for n in range(100)]
    return names


def snapshot(folder):
    """Name -> ("link", where it points) or ("file", contents)."""
    state = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            state[name] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                state[name] = ("file", f.read())
    return state


class AtomicWriters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (EXPORT, SAMPLE):
            if not os.access(tool, os.X_OK):
                raise RuntimeError("FRAMORA_EXPORT and FRAMORA_SAMPLE must name the tools: %r" % tool)
        cls.source_dir = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.source_dir.name, "source.avi")
        subprocess.run([SAMPLE, cls.source, "--frames", "5", "--width", "64", "--height", "48"], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.source_dir.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def decoys(self, target, pid):
        """Name in the folder -> what lies there: decoy files beside the
        target under every name for process `pid`, and symlinks at the
        guessable ones, two to a file outside the folder, two to a path
        outside that does not exist."""
        names = decoy_names(target, pid)
        links = {target + ".part": self.victim, names[4]: self.victim,  # names[4]: the first numbered try
                 target + ".tmp": self.missing, names[1]: self.missing}
        return {os.path.basename(name): ("link", links[name]) if name in links
                else ("file", b"someone else's " + os.path.basename(name).encode()) for name in names}

    def run_writer(self, command, target, file_size_limit=None):
        """Runs the writer with the decoys for its own process id laid
        beside the target; returns its exit code, its stderr and the decoys."""
        folder = os.path.dirname(target)
        self.victim = os.path.join(self.tmp, "victim")
        self.missing = os.path.join(self.tmp, "missing")
        with open(self.victim, "wb") as f:
            f.write(VICTIM_TEXT)

        def prepare():
            # In the child, before exec: the process id is the writer's.
            os.umask(UMASK)
            for name, (kind, what) in self.decoys(target, os.getpid()).items():
                if kind == "link":
                    os.symlink(what, os.path.join(folder, name))
                else:
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(what)
            if file_size_limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes fail with EFBIG instead
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=prepare)
        _, err = proc.communicate(timeout=300)
        return proc.returncode, err, self.decoys(target, proc.pid)

    def assertLeftAlone(self, folder, decoys, target, target_state):
        """The folder holds the decoys as laid and the target, nothing else;
        nothing was written through the symlinks."""
        expected = dict(decoys)
        expected[os.path.basename(target)] = target_state
        self.assertEqual(snapshot(folder), expected)
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), VICTIM_TEXT)
        self.assertFalse(os.path.lexists(self.missing))

    def test_names_others_prepared_are_left_alone(self):
        for label, command, target in writers(self.source, os.path.join(self.tmp, "new")):
            with self.subTest(label):
                os.makedirs(os.path.dirname(target))
                code, err, decoys = self.run_writer(command, target)
                self.assertEqual(code, 0, err)
                self.assertEqual(stat.S_IMODE(os.lstat(target).st_mode), 0o666 & ~UMASK)
                with open(target, "rb") as f:
                    written = f.read()
                self.assertTrue(written.startswith((b"BM", b"\x89PNG", b"RIFF")), written[:8])
                self.assertLeftAlone(os.path.dirname(target), decoys, target, ("file", written))

    def test_a_failed_write_keeps_the_old_file_and_leaves_nothing(self):
        # A file size limit makes the writes fail (EFBIG), as a full disk would.
        for label, command, target in writers(self.source, os.path.join(self.tmp, "old")):
            with self.subTest(label):
                os.makedirs(os.path.dirname(target))
                with open(target, "wb") as f:
                    f.write(b"old contents")
                code, err, decoys = self.run_writer(command, target, file_size_limit=64)
                self.assertNotEqual(code, 0)
                self.assertNotEqual(err, b"")
                self.assertLeftAlone(os.path.dirname(target), decoys, target, ("file", b"old contents"))

    def test_an_existing_target_keeps_its_mode_and_a_symlink_stays(self):
        for label, command, target in writers(self.source, os.path.join(self.tmp, "keep")):
            with self.subTest(label):
                folder = os.path.dirname(target)
                os.makedirs(folder)
                real = os.path.join(folder, "real")
                with open(real, "wb") as f:
                    f.write(b"old contents")
                os.chmod(real, 0o640)
                os.symlink("real", target)
                for state in ("symlink", "lone file"):
                    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                    self.assertEqual(proc.returncode, 0, (state, proc.stderr))
                    written = real if state == "symlink" else target
                    self.assertEqual(stat.S_IMODE(os.lstat(written).st_mode), 0o640, state)
                    with open(written, "rb") as f:
                        self.assertTrue(f.read().startswith((b"BM", b"\x89PNG", b"RIFF")), state)
                    if state == "symlink":
                        self.assertEqual(os.readlink(target), "real")
                        self.assertEqual(sorted(os.listdir(folder)), sorted(["real", os.path.basename(target)]))
                        # Next, the file itself where the symlink was.
                        os.rename(real, target)
                self.assertEqual(os.listdir(folder), [os.path.basename(target)])


if __name__ == "__main__":
    unittest.main()
