#!/usr/bin/env python3
"""tools/setup.sh as a user runs it: `run` and `test` build into folders of
their own, and `test` runs ctest under an Xvfb of its own, never on the
user's DISPLAY.

cmake and ctest are replaced on PATH by recorders (building the whole tree
inside a test would take minutes); everything else is real: the script, the
package check, tests/with_xvfb.sh and Xvfb.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP = os.path.join(ROOT, "tools", "setup.sh")

RECORDER = """#!/bin/sh
# Records how it was called: the program, the folder and the display.
printf '%s|%s|%s|%s\\n' "$(basename "$0")" "$PWD" "${DISPLAY:-}" "$*" >> "$FRAMORA_SETUP_LOG"
# A configure makes its folder, as the real one does.
prev=""
for arg in "$@"; do
    [ "$prev" = -B ] && mkdir -p "$arg"
    prev=$arg
done
if [ "$(basename "$0")" = ctest ] && [ -n "${DISPLAY:-}" ]; then
    # The display must be one that answers: its socket exists.
    [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ] || echo "no socket for $DISPLAY" >> "$FRAMORA_SETUP_LOG"
fi
exit 0
"""


class SetupScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="setup_script_test.")
        self.addCleanup(shutil.rmtree, self.dir)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for name in ("cmake", "ctest"):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(RECORDER)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.dir, "calls.log")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FRAMORA_SETUP_LOG=self.log)

    def calls(self):
        with open(self.log) as f:
            return [line.rstrip("\n").split("|", 3) for line in f]

    def build_folders(self):
        folders = []
        for program, _, _, args in self.calls():
            words = args.split()
            if program == "cmake" and "-B" in words:
                folders.append(words[words.index("-B") + 1])
        return folders

    def test_run_and_test_build_into_different_folders(self):
        run_folder = os.path.join(self.dir, "run")
        os.mkdir(run_folder)
        open(os.path.join(run_folder, "3KM.avi"), "wb").close()  # no sample is written then
        env = dict(self.env)
        env.pop("DISPLAY", None)  # run stops before the viewer
        run = subprocess.run(["bash", SETUP, "run", run_folder], env=env, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("needs an X display", run.stdout)
        run_builds = self.build_folders()
        self.assertEqual(run_builds, [os.path.join(ROOT, "build")])

        os.remove(self.log)
        env["DISPLAY"] = ":4242"  # a user's display, which the tests must not use
        test = subprocess.run(["bash", SETUP, "test"], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        test_builds = self.build_folders()
        self.assertEqual(test_builds, [os.path.join(ROOT, "build-test"), os.path.join(ROOT, "build-asan")])
        self.assertFalse(set(run_builds) & set(test_builds))

        ctests = [c for c in self.calls() if c[0] == "ctest"]
        self.assertEqual([c[1] for c in ctests], test_builds, "ctest runs once in each test build")
        for _, _, display, _ in ctests:
            self.assertTrue(display.startswith(":"), "ctest ran without a display")
            self.assertNotEqual(display, ":4242", "ctest ran on the user's display")
        self.assertNotIn("no socket", open(self.log).read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
