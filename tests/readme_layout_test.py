"""The README's layout tables name every file of the source tree, so that a
file added without a word there fails here.

Which files count: every file under the source root that git would track,
that is every file except the .git entry and what .gitignore ignores (build
folders, run/, Python's caches). Nothing else is exempt.

How the README lists them: in its "## Layout" section, a line that ends
with a folder in backquotes and a colon ("`imtk/`:", "The toolkit,
`imtk/`:") opens that folder's table, and "Top level:" the root's. Each
table row names, in backquotes in its first cell, paths relative to that
folder. A name counts for a file when it is:
- the file's path ("iso_boxes.h", "fixtures/aviwriter.py");
- the path without its suffix, for C and C++ sources and headers
  ("video_source" stands for video_source.cpp and video_source.h);
- a folder ending in "/", for the files below it that are not code (the
  kept fuzzer inputs: "regressions/avi/"); code is always named itself.
A name that matches no file fails too, so that the tables do not keep
files that are gone.
"""

import fnmatch
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")

# Files a folder row cannot stand for: they are named one by one.
CODE_SUFFIXES = {".c", ".cpp", ".h", ".py", ".sh", ".cmake", ".h2m", ".md", ".supp", ".txt"}
C_SUFFIXES = {".c", ".cpp", ".h"}


def ignore_patterns():
    """The patterns of .gitignore: (pattern, anchored at the root, folders only)."""
    patterns = []
    with open(os.path.join(ROOT, ".gitignore")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            folder = line.endswith("/")
            line = line.rstrip("/")
            patterns.append((line.lstrip("/"), line.startswith("/"), folder))
    return patterns


def ignored(rel, is_dir, patterns):
    name = os.path.basename(rel)
    for pattern, anchored, folder in patterns:
        if folder and not is_dir:
            continue
        if fnmatch.fnmatchcase(rel if anchored else name, pattern):
            return True
    return False


def tree_files():
    """Every file git would track, as paths relative to the root."""
    patterns = ignore_patterns()
    found = []
    for top, dirs, files in os.walk(ROOT):
        rel_top = os.path.relpath(top, ROOT)
        rel_top = "" if rel_top == "." else rel_top + "/"
        dirs[:] = sorted(d for d in dirs if d != ".git" and not ignored(rel_top + d, True, patterns))
        found += [rel_top + f for f in files if f != ".git" and not ignored(rel_top + f, False, patterns)]
    return sorted(found)


def layout_names():
    """{folder ("" for the root, else "imtk/"): set of names its table lists}."""
    with open(README) as f:
        text = f.read()
    match = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert match, "README.md has no Layout section"
    tables, folder = {}, None
    for line in match.group(1).splitlines():
        opens = re.search(r"`([^`]+/)`:$", line)
        if opens:
            folder = opens.group(1)
            tables.setdefault(folder, set())
        elif line == "Top level:":
            folder = ""
            tables.setdefault(folder, set())
        elif line.startswith("|") and folder is not None:
            first = line.split("|")[1]
            tables[folder].update(re.findall(r"`([^`]+)`", first))
    return tables


def listed(path, tables):
    """The (folder, name) that lists `path`, or None."""
    for folder, names in tables.items():
        if not path.startswith(folder):
            continue
        rel = path[len(folder):]
        stem, suffix = os.path.splitext(rel)
        if rel in names or (suffix in C_SUFFIXES and stem in names):
            return folder, rel if rel in names else stem
        if suffix not in CODE_SUFFIXES:
            for name in names:
                if name.endswith("/") and rel.startswith(name):
                    return folder, name
    return None


class ReadmeLayout(unittest.TestCase):
    def test_every_file_is_in_a_table(self):
        tables = layout_names()
        self.assertIn("", tables, "no 'Top level:' table")
        files = tree_files()
        self.assertIn("README.md", files)
        missing = [p for p in files if listed(p, tables) is None]
        self.assertEqual(missing, [], "files the README's Layout section does not list")

    def test_every_name_is_a_file(self):
        tables = layout_names()
        used = {listed(p, tables) for p in tree_files()}
        stale = sorted(folder + name for folder, names in tables.items() for name in names
                       if (folder, name) not in used)
        self.assertEqual(stale, [], "names in the README's Layout section that match no file")


if __name__ == "__main__":
    unittest.main()
