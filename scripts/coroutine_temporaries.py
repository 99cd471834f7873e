#!/usr/bin/env python3
"""Flags two shapes that g++ 12 miscompiles inside coroutines.

In a full expression that holds a co_await, g++ 12.2 destroys some
temporaries twice:
  * a lambda that captures anything by value (a captured shared_ptr is
    released twice, freeing what others still hold);
  * a braced aggregate initialisation (T{..., co_await x, ...}).
Name the lambda or the value in a statement of its own first. Captures by
reference and `this` are left alone: nothing of theirs is destroyed.

Usage: coroutine_temporaries.py <source root>   (checks src/, engine/, apps/,
tests/ and bench/; exits 1 naming file and line when it finds one).
"""
import pathlib
import re
import sys

FOLDERS = ("src", "engine", "apps", "tests", "bench")
# Words after which a brace opens a block, not a value.
BLOCK_WORDS = {"else", "try", "do", "const", "noexcept", "override", "mutable", "final"}


def blank_literals(src: str) -> str:
    """Comments and string/char literals become spaces; offsets and lines stay."""
    out = list(src)
    i, n = 0, len(src)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
            continue
        raw = re.match(r'R"([^(\s]*)\(', src[i:i + 20])
        if raw and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            end = ")" + raw.group(1) + '"'
            j = src.find(end, i + len(raw.group(0)))
            j = n if j < 0 else j + len(end)
            blank(i + 1, j - 1)
            i = j
            continue
        c = src[i]
        if c == "'" and i > 0 and src[i - 1].isalnum() and i + 1 < n and src[i + 1].isalnum():
            i += 1  # digit separator: 1'000
            continue
        if c in "\"'":
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
            continue
        i += 1
    return "".join(out)


def opens_block(s: str, pos: int) -> bool:
    j = pos - 1
    while j >= 0 and s[j].isspace():
        j -= 1
    if j < 0 or s[j] in ")};:{":
        return True
    word = re.search(r"([A-Za-z_]\w*)$", s[: j + 1])
    if word:
        if word.group(1) in BLOCK_WORDS:
            return True
        line = s[s.rfind("\n", 0, j) + 1 : j + 1]
        return bool(re.search(r"\b(namespace|struct|class|enum|union)\b", line))
    if s[j] == ">":  # a lambda's trailing return type
        return bool(re.search(r"\)\s*(mutable\s*)?(noexcept\s*)?->[^;{}]*$", s[max(0, j - 300) : j + 1]))
    return False


CONTROL = ("if", "while", "for", "switch")


def matching_open(s: str, close: int) -> int:
    depth = 0
    for i in range(close, -1, -1):
        if s[i] in ")]}":
            depth += 1
        elif s[i] in "([{":
            depth -= 1
            if depth == 0:
                return i
    return 0


def matching_close(s: str, open_: int) -> int:
    depth = 0
    for i in range(open_, len(s)):
        if s[i] in "([{":
            depth += 1
        elif s[i] in ")]}":
            depth -= 1
            if depth == 0:
                return i
    return len(s)


def word_before(s: str, pos: int) -> str:
    m = re.search(r"([A-Za-z_]\w*)\s*$", s[max(0, pos - 40) : pos])
    return m.group(1) if m else ""


def statement_bounds(s: str, at: int):
    """The full expression around offset `at`: a statement, or the condition of an if/while/for/switch."""
    i, start = at - 1, 0
    while i >= 0:
        c = s[i]
        if c == ";" or (c == "{" and opens_block(s, i)):
            start = i + 1
            break
        if c == "(" and word_before(s, i) in CONTROL:
            start = i + 1
            break
        if c in ")]}":
            j = matching_open(s, i)
            if (c == "}" and opens_block(s, j)) or (c == ")" and word_before(s, j) in CONTROL):
                start = i + 1
                break
            i = j - 1
            continue
        i -= 1
    i, depth, n = at, 0, len(s)
    while i < n:
        c = s[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        i += 1
    return start, i


def braced_values(s: str, at: int):
    """Offsets of value braces that enclose `at` within its statement."""
    i, depth = at - 1, 0
    while i >= 0:
        c = s[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth:
                depth -= 1
            elif c == "{":
                if opens_block(s, i):
                    return
                yield i
        elif c == ";" and depth == 0:
            return
        i -= 1


def lambdas(seg: str):
    """(offset, capture list) of each lambda introducer in seg."""
    i, n = 0, len(seg)
    while i < n:
        if seg[i] == "{" and opens_block(seg, i):
            i = matching_close(seg, i) + 1  # a body of its own: not this expression's temporaries
            continue
        if seg[i] != "[" or seg.startswith("[[", i):
            i += 2 if seg.startswith("[[", i) else 1
            continue
        before = seg[:i].rstrip()
        after_word = word_before(seg, i) in ("co_await", "co_return", "co_yield", "return", "throw")
        if before and (before[-1].isalnum() or before[-1] in "_)]") and not after_word:
            i += 1  # a subscript
            continue
        depth, j = 0, i
        while j < n:
            if seg[j] == "[":
                depth += 1
            elif seg[j] == "]":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        if re.match(r"\s*(\(|\{|mutable\b|->|<|noexcept\b)", seg[j + 1 : j + 40]):
            yield i, seg[i + 1 : j]
        i += 1


def split_captures(text: str):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def by_value(capture: str) -> bool:
    return not (capture in ("this", "&") or re.fullmatch(r"&\s*[A-Za-z_]\w*(\s*=.*)?", capture, re.S))


def findings(src: str):
    s = blank_literals(src)
    seen = set()
    for m in re.finditer(r"\bco_await\b", s):
        for brace in braced_values(s, m.start()):
            line = s.count("\n", 0, brace) + 1
            if ("brace", line) not in seen:
                seen.add(("brace", line))
                yield line, "a braced initialisation holds a co_await"
        a, b = statement_bounds(s, m.start())
        seg = s[a:b]
        for off, caps in lambdas(seg):
            copied = [" ".join(c.split()) for c in split_captures(caps) if by_value(c)]
            line = s.count("\n", 0, a + off) + 1
            if copied and ("lambda", line) not in seen:
                seen.add(("lambda", line))
                yield line, f"a lambda capturing {', '.join(copied)} by value is a temporary of a co_await"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    bad = 0
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or not path.is_file():
                continue
            for line, what in findings(path.read_text(errors="replace")):
                print(f"{path.relative_to(root)}:{line}: {what}")
                bad += 1
    if bad:
        print(f"check-coroutines: {bad} shape(s) g++ 12 destroys twice; name the value first")
        return 1
    print("check-coroutines: no temporary that g++ 12 destroys twice")
    return 0


if __name__ == "__main__":
    sys.exit(main())
