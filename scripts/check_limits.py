#!/usr/bin/env python3
# Keeps files and functions small enough to read: fails, naming file and
# line, on a source file over 1,000 lines or a function over 150 lines in
# src/, engine/, apps/, tests/ and bench/. Generated tables (files whose first
# lines say "generated") are left out.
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
            if c == "{":
                text = "".join(header).strip()
                enclosing_scopes = all(k == "scope" for k, _ in stack)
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
    return "generated" in "\n".join(text.splitlines()[:5]).lower()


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
