"""cmake --install into a temporary prefix: the programs in bin, the man
pages in share/man/man1, each page named, with a synopsis, and telling
every option its program's --help lists.

Needs FRAMORA_BUILD (the build tree), FRAMORA_CMAKE and FRAMORA_VERSION (the
project's version).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("FRAMORA_BUILD", "")
CMAKE = os.environ.get("FRAMORA_CMAKE", "cmake")
VERSION = os.environ.get("FRAMORA_VERSION", "")

PROGRAMS = ["framora", "framora-export", "framora-stats", "framora-info", "framora-sample"]
PAGES = ["framora", "framora-export", "framora-stats", "framora-info"]


def section(page, name):
    """The troff text of section `name`, up to the next .SH."""
    m = re.search(r'^\.SH "?%s"?\n(.*?)(?=^\.SH |\Z)' % re.escape(name), page, re.M | re.S)
    return m.group(1) if m else None


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="framora-install-")
        result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        if result.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + result.stdout.decode(errors="replace"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_programs_in_bin(self):
        # Without a display: the viewer answers before it starts GLUT.
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        for name in PROGRAMS:
            path = os.path.join(self.prefix, "bin", name)
            with self.subTest(program=name):
                self.assertTrue(os.access(path, os.X_OK), path)
                help_ = subprocess.run([path, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                self.assertEqual((help_.returncode, help_.stderr), (0, b""))
                self.assertIn(("usage: " + name).encode(), help_.stdout.lower())
        # A usage error: status 2, nothing on standard output, and why on
        # standard error.
        for name in PROGRAMS:
            with self.subTest(usage_error=name):
                result = subprocess.run([os.path.join(self.prefix, "bin", name), "--no-such-option"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertIn(b"--no-such-option", result.stderr)
        # framora-export's and framora-stats's --version are tested with
        # their other options.
        for name in ("framora", "framora-info", "framora-sample"):
            with self.subTest(version=name):
                result = subprocess.run([os.path.join(self.prefix, "bin", name), "--version"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode(), "%s (Framora) %s\n" % (name, VERSION))

    def test_man_pages(self):
        man1 = os.path.join(self.prefix, "share", "man", "man1")
        self.assertEqual(sorted(f for f in os.listdir(man1)), sorted(p + ".1" for p in PAGES))
        for name in PAGES:
            with self.subTest(page=name):
                with open(os.path.join(man1, name + ".1"), encoding="utf-8") as f:
                    raw = f.read()
                # Plain text: troff's escaped dashes and font changes undone.
                page = re.sub(r"\\f[BIRP]", "", raw.replace("\\-", "-"))
                th = re.search(r"^\.TH (\S+) \"1\" \"[^\"]+\" \"([^\"]+)\"", page, re.M)
                self.assertTrue(th, "no .TH line")
                self.assertEqual(th.groups(), (name.upper(), "%s %s" % (name, VERSION)))
                # NAME: "program - what it does", one line.
                self.assertRegex(section(page, "NAME") or "", r"^%s - \S.{10,}\n$" % re.escape(name))
                self.assertRegex(section(page, "SYNOPSIS") or "", r"^\.B %s\n\S" % re.escape(name))
                for extra in ("DESCRIPTION", "EXAMPLES", "SEE ALSO"):
                    self.assertTrue(section(page, extra), "no %s section" % extra)
                # Every option the program's help lists is in the page.
                help_ = subprocess.run([os.path.join(self.prefix, "bin", name), "--help"],
                                       stdout=subprocess.PIPE, check=True).stdout.decode()
                options = set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", help_)) - {"-"}
                self.assertIn("--help", options)
                for option in sorted(options):
                    self.assertRegex(page, r"(?<![\w-])%s(?![\w-])" % re.escape(option), option)


if __name__ == "__main__":
    unittest.main()
