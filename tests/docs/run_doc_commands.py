#!/usr/bin/python3
"""The commands of the README and of docs/*.md, run as a reader would type them.

A fenced block is runnable when the line just before its opening fence is
`<!-- runnable -->` and its language is sh or bash. The runnable blocks of one
file run in order in one bash process, as if typed into one terminal: `cd`,
variables and background jobs carry over from block to block. Each file runs in
a tree that looks like a fresh clone with a release build: a scratch directory
holding a link to every top-level entry of the source tree and build/release
pointing at BUILD_DIR, with HOME set to an empty scratch directory. Where the
system allows it, the whole run gets a network namespace of its own, so that
the fixed loopback ports of the examples cannot meet another program's. Any
background job still running at the end is killed.

Besides, every relative link in those files must name an existing file and,
with a #fragment, one of the target's headings.

Usage: run_doc_commands.py SOURCE_DIR BUILD_DIR [TEST...]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, BUILD_DIR = (os.path.abspath(p) for p in sys.argv[1:3])
MARKER = "<!-- runnable -->"
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+-]*)")
TIMEOUT_SECS = 120


def doc_files():
    docs = os.path.join(SOURCE_DIR, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md")) if os.path.isdir(docs) else []
    return ["README.md"] + [os.path.join("docs", n) for n in names]


def fenced_blocks(text):
    """(first line number, language, body, marked runnable) of every fenced block."""
    lines = text.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, lang, start = m.group(1), m.group(2), i
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        marked = start > 0 and lines[start - 1].strip() == MARKER
        blocks.append((start + 1, lang, "\n".join(body), marked))
        i += 1
    return blocks


def outside_code(text):
    """`text` with the lines of fenced blocks, fences included, left empty."""
    inside, out = None, []
    for line in text.split("\n"):
        m = FENCE.match(line)
        if inside is None and m:
            inside = m.group(1)
        elif inside is not None and line.startswith(inside):
            inside = None
        else:
            out.append("" if inside is not None else line)
            continue
        out.append("")
    return "\n".join(out)


def anchor(heading):
    """The fragment a Markdown renderer gives a heading."""
    text = re.sub(r"`|\*\*|\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    headings = re.findall(r"^#{1,6} (.*)$", outside_code(text), re.M)
    return {anchor(h) for h in headings}


def scratch_tree(root):
    """A tree like a fresh clone with build/release built, under `root`."""
    tree = os.path.join(root, "tree")
    os.makedirs(os.path.join(tree, "build"))
    for name in os.listdir(SOURCE_DIR):
        if name != "build":
            os.symlink(os.path.join(SOURCE_DIR, name), os.path.join(tree, name))
    os.symlink(BUILD_DIR, os.path.join(tree, "build", "release"))
    home = os.path.join(root, "home")
    os.mkdir(home)
    return tree, home


def isolation():
    """The command prefix that runs a command in a network namespace of its own
    with loopback up, or [] where the system does not allow it."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return []
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--net", "--map-root-user"]
    prefix = unshare + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    probe = subprocess.run(prefix + ["true"], capture_output=True)
    return prefix if probe.returncode == 0 else []


def script_for(name, blocks):
    """One bash script running `blocks` in order; a failure names its block."""
    parts = [
        "set -euo pipefail",
        'trap \'echo "FAILED: ${block} (status $?, line $LINENO of the script)" >&2\' ERR',
    ]
    for line, _, body, _ in blocks:
        parts.append(f"block='{name}, the block at line {line}'")
        parts.append(f'echo "+++ $block" >&2')
        parts.append(body)
    return "\n".join(parts) + "\n"


class DocCommands(unittest.TestCase):
    def test_marked_blocks_are_shell(self):
        for name in doc_files():
            with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
                text = f.read()
            for line, lang, _, marked in fenced_blocks(text):
                if marked:
                    self.assertIn(lang, ("sh", "bash"), f"{name}:{line}: a runnable block is sh")
            lines = text.split("\n")
            for n, line in enumerate(lines[:-1], 1):
                if line.strip() == MARKER:
                    self.assertTrue(FENCE.match(lines[n]), f"{name}:{n}: {MARKER} without a block")

    def test_relative_links_resolve(self):
        link = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
        for name in doc_files():
            path = os.path.join(SOURCE_DIR, name)
            with open(path, encoding="utf-8") as f:
                text = outside_code(f.read())
            for m in link.finditer(text):
                target, n = m.group(1), text.count("\n", 0, m.start()) + 1
                if re.match(r"[a-z]+:", target):
                    continue
                file_part, _, fragment = target.partition("#")
                file_part = file_part or os.path.basename(path)
                dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                with self.subTest(file=name, line=n, link=target):
                    self.assertTrue(os.path.exists(dest), f"{name}:{n}: {target}: no such file")
                    if fragment and dest.endswith(".md"):
                        where = f"{name}:{n}: {target}: no such heading"
                        self.assertIn(fragment, anchors(dest), where)

    def test_runnable_blocks_succeed(self):
        prefix = isolation()
        if not prefix:
            print("no network namespace: the examples use the host's loopback", file=sys.stderr)
        for name in doc_files():
            with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
                blocks = [b for b in fenced_blocks(f.read()) if b[3]]
            if not blocks:
                continue
            with self.subTest(file=name), tempfile.TemporaryDirectory() as root:
                tree, home = scratch_tree(root)
                env = dict(os.environ, HOME=home)
                env.pop("KESTRELIX_CONFIG", None)
                env.pop("KESTRELIX_LOG", None)
                log_path = os.path.join(root, "output")
                with open(log_path, "w") as log:
                    # A file rather than a pipe: background jobs keep their
                    # standard output open after the script ends.
                    proc = subprocess.Popen(
                        prefix + ["bash", "-c", script_for(name, blocks)],
                        cwd=tree,
                        env=env,
                        stdin=subprocess.DEVNULL,
                        stdout=log,
                        stderr=subprocess.STDOUT,
                        start_new_session=True,
                    )
                    try:
                        status = proc.wait(timeout=TIMEOUT_SECS)
                    except subprocess.TimeoutExpired:
                        status = None
                    finally:
                        try:
                            os.killpg(proc.pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                        proc.wait()
                with open(log_path, errors="replace") as f:
                    output = f.read()[-6000:]
                self.assertIsNotNone(status, f"{name}: running after {TIMEOUT_SECS} s:\n{output}")
                self.assertEqual(status, 0, f"{name}:\n{output}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
