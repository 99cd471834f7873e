#!/usr/bin/env python3
# Keeps includes pointing down. Floors, lowest first:
#
#   core < platform < engine < domain folders < commands < shell < app < apps
#
# A file may include its own floor and the floors below it. Every folder of
# src/ not named below is a domain folder (renderers, upnp, proxy, ...); the
# engine includes nothing of src/ but core and platform, which the order
# already says. Reads every `#include "..."` of src/, engine/ and apps/ and
# names the file and line of each include that points up.
#
# The library's sub-folders are floors of their own, lowest first:
#
#   catalog < read < sources < covers < enrichment < scan < maintenance < assembly
#
# A new sub-folder of src/library/ has to be placed in LIBRARY_FLOORS.
import pathlib
import re
import sys

FLOORS = ["core", "platform", "engine", "domain", "commands", "shell", "app", "apps"]
NAMED = {"core": "core", "platform": "platform", "commands": "commands", "shell": "shell", "app": "app"}
LIBRARY_FLOORS = ["catalog", "read", "sources", "covers", "enrichment", "scan", "maintenance", "assembly"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(path: str):
    """Floor of a repository path ("src/shell/run.cpp") or include ("shell/run.hpp")."""
    parts = pathlib.PurePosixPath(path).parts
    if not parts:
        return None
    if parts[0] == "src":
        parts = parts[1:]
    elif parts[0] == "apps":
        return "apps"
    if not parts:
        return None
    if parts[0] == "engine":
        return "engine"
    if len(parts) == 1:
        return None  # a file at the top of src/, or a system-style include
    return NAMED.get(parts[0], "domain")


def library_floor(path: str):
    """Sub-folder of src/library/ that a path or include lies in, if any."""
    parts = pathlib.PurePosixPath(path).parts
    if parts and parts[0] == "src":
        parts = parts[1:]
    if len(parts) < 3 or parts[0] != "library":
        return None
    return parts[1]


def library_problem(rel: str, target: str):
    """Why an include between two library sub-folders points the wrong way, if it does."""
    mine, theirs = library_floor(rel), library_floor(target)
    if mine is None or theirs is None or mine == theirs:
        return None
    for sub in (mine, theirs):
        if sub not in LIBRARY_FLOORS:
            return f"library/{sub} has no place in LIBRARY_FLOORS"
    if LIBRARY_FLOORS.index(theirs) > LIBRARY_FLOORS.index(mine):
        return f"library/{mine} includes library/{theirs}"
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    bad = 0
    for top in ("src", "engine", "apps"):
        for f in sorted((root / top).rglob("*")):
            if f.suffix not in (".cpp", ".hpp", ".h", ".cc") or not f.is_file():
                continue
            rel = f.relative_to(root).as_posix()
            mine = floor_of(rel)
            if mine is None:
                continue
            for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                theirs = floor_of(target)
                if theirs is None or not (root / "src" / target).exists() and not (root / target).exists():
                    continue
                if FLOORS.index(theirs) > FLOORS.index(mine):
                    print(f"{rel}:{n}: {mine} includes {theirs}: \"{target}\"")
                    bad += 1
                elif why := library_problem(rel, target):
                    print(f"{rel}:{n}: {why}: \"{target}\"")
                    bad += 1
    if bad:
        print(f"layer check: {bad} upward include(s)")
        return 1
    print("layer check: includes point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
