#!/usr/bin/env python3
"""The README's command lines, run as written on the sample video the run
command writes (framora-sample's default, in run/3KM.avi), with the built
programs first on PATH. Each must succeed; where the README shows a
command's output (a "$ " line followed by its output), the output must be
that text.

Lines that need what a fresh machine does not have (gnuplot, GNU parallel,
a folder of videos, other hosts) are left out by the program they start
with: only lines that start with one of our programs are run.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("FRAMORA_BUILD", "")
PROGRAMS = ("framora-export", "framora-stats", "framora-info")


def readme_commands():
    """(command, shown output or None) for each indented code line of the
    README that starts one of PROGRAMS, with or without a "$ " prompt."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    commands = []
    i = 0
    while i < len(lines):
        line = lines[i]
        code = line[4:] if line.startswith("    ") else None
        i += 1
        if code is None:
            continue
        prompted = code.startswith("$ ")
        command = code[2:] if prompted else code
        # Synopsis lines name their arguments in capitals: not commands.
        if not command.startswith(PROGRAMS) or re.search(r"\bVIDEO\b", command):
            continue
        output = None
        if prompted:
            # The output runs to the end of the block or the next prompt.
            shown = []
            while i < len(lines) and lines[i].startswith("    ") and not lines[i][4:].startswith("$ "):
                shown.append(lines[i][4:])
                i += 1
            output = "\n".join(shown) + "\n"
        commands.append((command, output))
    return commands


class ReadmeExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="readme_examples.")
        os.mkdir(os.path.join(cls.dir, "run"))
        subprocess.run([os.path.join(BUILD, "framora-sample"), os.path.join(cls.dir, "run", "3KM.avi")],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_every_example_runs_as_written(self):
        commands = readme_commands()
        self.assertTrue(any(c.startswith("framora-export") for c, _ in commands), "no example found")
        env = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])
        for command, output in commands:
            with self.subTest(command=command):
                # A trailing "# ..." is the README's comment, as a shell
                # reads it.
                result = subprocess.run(["sh", "-c", command], cwd=self.dir, env=env, capture_output=True,
                                        text=True, timeout=300, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                if output is not None:
                    self.assertEqual(result.stdout, output)


if __name__ == "__main__":
    unittest.main()
