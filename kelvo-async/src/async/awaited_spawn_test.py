"""Fails when a co_spawn is awaited anywhere but in async/run_on.h.

Awaiting `co_spawn(other_executor, work, use_awaitable)` from code that can be cancelled hands
the work a raw pointer into the caller's cancellation slot (see run_on.h): every such hop goes
through kelvo::async::run_on. A co_spawn call counts as awaited when its last argument (the completion
token) names an awaitable one. Usage: awaited_spawn_test.py SOURCE_ROOT
"""
import os
import re
import sys

ALLOWED = os.path.join("kelvo-async", "src", "async", "run_on.h")
TOKENS = re.compile(r"\b(use_awaitable|as_result|deferred)\b")
SKIP_DIRS = {".git", "build"}


COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def without_comments(text):
    """The text with its comments blanked (newlines kept), literals left as they are."""
    return COMMENT.sub(lambda m: m.group(0) if m.group(0)[0] in "\"'" else re.sub(r"[^\n]", " ", m.group(0)), text)


def spawn_calls(text):
    """(offset, last argument) of each co_spawn( call: its completion token."""
    opening, closing = "([{", ")]}"
    for m in re.finditer(r"\bco_spawn\s*\(", text):
        depth, i, last = 1, m.end(), m.end()
        while i < len(text) and depth:
            c = text[i]
            if c in "\"'":  # a literal: skip to its end
                j = i + 1
                while j < len(text) and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                i = j
            elif c in opening:
                depth += 1
            elif c in closing:
                depth -= 1
            elif c == "," and depth == 1:
                last = i + 1
            i += 1
        yield m.start(), text[last:i - 1]


def main():
    root = sys.argv[1]
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if not name.endswith((".h", ".hpp", ".cpp")):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if rel == ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = without_comments(f.read())
            for at, args in spawn_calls(text):
                if TOKENS.search(args):
                    found.append("%s:%d" % (rel, text.count("\n", 0, at) + 1))
    if found:
        print("co_spawn awaited outside async/run_on.h (use kelvo::async::run_on):\n  " + "\n  ".join(found))
        return 1
    print("no awaited co_spawn outside async/run_on.h")
    return 0


if __name__ == "__main__":
    sys.exit(main())
