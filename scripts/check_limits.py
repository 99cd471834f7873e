#!/usr/bin/env python3
# Keeps files and functions small enough to read: fails, naming file and
# line, on a source file over 1,000 lines or a function over 150 lines in
# src/, engine/, apps/, tests/ and bench/. Files whose generator wrote the
# GENERATED_MARKER line near their top are left out.
import pathlib
import re
import sys

MAX_FILE_LINES = 1000
MAX_FUNCTION_LINES = 150
SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
TOPS = ("src", "engine", "apps", "tests", "bench")
# Blocks whose body holds declarations, not statements: a function inside one
# is measured on its own.
SCOPE_WORDS = re.compile(r"\b(namespace|class|struct|union|extern\s+\"C\"|extern\s+\"C\+\+\")\b")
NOT_FUNCTION = re.compile(r"\b(enum|if|for|while|switch|catch|do|else|try)\b|=\s*$")
# Only this line, written by a generator, exempts a file; the word alone in a
# comment does not.
GENERATED_MARKER = "// @generated"


def initialiser_brace(text: str) -> bool:
    """Whether a { ending this header opens a braced member initialiser of a
    constructor (`A::A() : x_(0), y_{1} {`) rather than the body."""
    depth, colon = 0, -1
    closed = False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            closed = closed or depth == 0
        elif c == ":" and depth == 0:
            if text.startswith("::", i):
                i += 2
                continue
            if closed:
                colon = i
                break
        i += 1
    if colon < 0:
        return False
    tail = text[colon + 1:]
    if tail.count("(") > tail.count(")"):
        return True
    tail = tail.rstrip()
    return bool(tail) and (tail[-1].isalnum() or tail[-1] in "_>")


def strip_code(text: str) -> list[str]:
    """The file's lines with comments, string and character literals blanked."""
    out, i, n = [], 0, len(text)
    buf = []
    state = None  # None, "line", "block", '"', "'", "raw"
    raw_end = ""
    while i < n:
        c = text[i]
        if c == "\n":
            out.append("".join(buf))
            buf = []
            if state == "line":
                state = None
            i += 1
            continue
        if state is None:
            if text.startswith("//", i):
                state = "line"
                i += 2
                continue
            if text.startswith("/*", i):
                state = "block"
                i += 2
                continue
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:i + 20])
            if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                state, raw_end = "raw", ")" + m.group(1) + '"'
                buf.append('""')
                i += m.end()
                continue
            if c in "\"'":
                # digit separators (1'000) are not character literals
                if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                    i += 1
                    continue
                state = c
                buf.append(c)
                i += 1
                continue
            buf.append(c)
            i += 1
        elif state == "line":
            i += 1
        elif state == "block":
            if text.startswith("*/", i):
                state = None
                i += 2
            else:
                i += 1
        elif state == "raw":
            if text.startswith(raw_end, i):
                state = None
                i += len(raw_end)
            else:
                i += 1
        else:
            if c == "\\":
                i += 2
                continue
            if c == state:
                buf.append(c)
                state = None
            i += 1
    out.append("".join(buf))
    return out


def long_functions(lines: list[str]):
    """(first line, length) of each function body longer than the limit."""
    stack = []  # (kind, start line)
    header = []  # code since the last ; { or } at the current level
    found = []
    for n, line in enumerate(lines, 1):
        if line.lstrip().startswith("#"):
            continue
        for c in line:
            if stack and stack[-1][0] == "init":
                # inside a braced initialiser: only its braces matter
                if c == "{":
                    stack.append(("init", n))
                elif c == "}":
                    stack.pop()
                    if not stack or stack[-1][0] != "init":
                        header.append("{}")
                continue
            if c == "{":
                text = "".join(header).strip()
                enclosing_scopes = all(k == "scope" for k, _ in stack)
                if enclosing_scopes and not SCOPE_WORDS.search(text.split("(")[0]) and initialiser_brace(text):
                    stack.append(("init", n))
                    continue
                before_args = text.split("(")[0]
                if SCOPE_WORDS.search(before_args):
                    kind = "scope"
                elif enclosing_scopes and ")" in text and not NOT_FUNCTION.search(text.split("(")[0]):
                    kind = "function"
                else:
                    kind = "block"
                stack.append((kind, n))
                header = []
            elif c == "}":
                if stack:
                    kind, start = stack.pop()
                    if kind == "function" and n - start + 1 > MAX_FUNCTION_LINES:
                        found.append((start, n - start + 1))
                header = []
            elif c == ";":
                header = []
            else:
                header.append(c)
        header.append(" ")
    return found


def generated(text: str) -> bool:
    return any(line.startswith(GENERATED_MARKER) for line in text.splitlines()[:5])


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    bad = 0
    for top in TOPS:
        for f in sorted((root / top).rglob("*")):
            if f.suffix not in SUFFIXES or not f.is_file():
                continue
            text = f.read_text(errors="replace")
            if generated(text):
                continue
            rel = f.relative_to(root).as_posix()
            count = text.count("\n") + (0 if text.endswith("\n") else 1)
            if count > MAX_FILE_LINES:
                print(f"{rel}: {count} lines (at most {MAX_FILE_LINES})")
                bad += 1
            for start, length in long_functions(strip_code(text)):
                print(f"{rel}:{start}: function of {length} lines (at most {MAX_FUNCTION_LINES})")
                bad += 1
    if bad:
        print(f"check-limits: {bad} over the limits")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
