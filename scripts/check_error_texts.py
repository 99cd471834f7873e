"""Fails, naming file and line, on a branch in src/ or engine/ that decides on
an error's message text: what an error means is its code (core::Error::code);
the text is only shown or logged, so rewording it must never change what the
program does.

The rule: an error's text is `<error>.message`, `<error>.text()` or, for a
Result whose error is a plain string, `.error()` itself, where `<error>` is
`.error()`, `.error` or a variable named e, err, error or ex. Such a text may
not be compared (==, !=) nor searched (find, rfind, starts_with, ends_with,
contains, compare). Texts that arrive from a peer are parsed into a code once,
where they are received, by a function that takes the text, not the error.
"""
import pathlib
import re
import sys

ERR = r"(?:\.error\(\)|\.error\b|\b(?:e|err|error|ex)\b)"
TEXT = ERR + r"(?:\.message\b|\.text\(\)|(?<=\.error\(\)))"
SEARCH = r"\s*\.\s*(?:find|rfind|starts_with|ends_with|contains|compare)\s*\("
RULES = [
    re.compile(TEXT + r"\s*(?:==|!=)(?!=)"),
    re.compile(r"(?<![=!])(?:==|!=)\s*[\w:>.\-()*]*" + TEXT + r"(?!\s*\.)"),
    re.compile(TEXT + SEARCH),
]

ALLOWED: set[str] = set()


def strip_comment(line: str) -> str:
    # Good enough for this code base: no "//" inside the string literals
    # of a compare.
    at = line.find("//")
    return line if at < 0 else line[:at]


def main(root: pathlib.Path) -> int:
    bad = []
    for top in ("src", "engine"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            rel = path.relative_to(root).as_posix()
            if rel in ALLOWED:
                continue
            for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                code = strip_comment(line)
                if any(r.search(code) for r in RULES):
                    bad.append(f"{rel}:{n}: decides on an error's text: {line.strip()}")
    for b in bad:
        print(b, file=sys.stderr)
    if bad:
        print(f"{len(bad)} branch(es) compare error texts: compare Error::code instead", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
