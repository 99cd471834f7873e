#!/usr/bin/env python3
# Runs scripts/include_floors.py on the tree and on temporary copies of it,
# each with one include added. Usage: include_floors_test.py <source root>
import pathlib
import shutil
import subprocess
import sys
import tempfile

# (file the include is added to, the include, fails?, text the report must hold)
CASES = [
    ("src/library/catalog/write_path.hpp", "library/scan/scan_run.hpp", True,
     "src/library/catalog/write_path.hpp:{line}: library/catalog includes library/scan"),
    ("src/library/sources/source_health.cpp", "library/scan/scan_passes.hpp", True,
     "src/library/sources/source_health.cpp:{line}: library/sources includes library/scan"),
    ("src/library/covers/album_covers.hpp", "library/maintenance/cleanup.hpp", True,
     "src/library/covers/album_covers.hpp:{line}: library/covers includes library/maintenance"),
    ("src/library/read/path_range.hpp", "library/assembly/read_commands.hpp", True,
     "src/library/read/path_range.hpp:{line}: library/read includes library/assembly"),
    ("src/library/unplaced/extra.hpp", "library/catalog/write_path.hpp", True,
     "src/library/unplaced/extra.hpp:{line}: library/unplaced has no place in LIBRARY_FLOORS"),
    ("src/library/maintenance/cleanup.hpp", "library/scan/scan_run.hpp", False, "includes point down"),
    ("src/library/catalog/write_path.hpp", "library/catalog/catalog_events.hpp", False, "includes point down"),
]


def run(script: pathlib.Path, root: pathlib.Path):
    p = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main() -> int:
    source = pathlib.Path(sys.argv[1])
    script = source / "scripts" / "include_floors.py"
    failures = []
    rc, out = run(script, source)
    if rc != 0:
        failures.append(f"the tree itself fails:\n{out}")
    with tempfile.TemporaryDirectory() as tmp:
        for n, (file, include, fails, expected) in enumerate(CASES):
            root = pathlib.Path(tmp) / f"case{n}"
            for top in ("src", "engine", "apps"):
                shutil.copytree(source / top, root / top)
            target = root / file
            target.parent.mkdir(parents=True, exist_ok=True)
            lines = target.read_text().splitlines() if target.exists() else []
            lines.append(f'#include "{include}"')
            target.write_text("\n".join(lines) + "\n")
            want = expected.format(line=len(lines))
            rc, out = run(script, root)
            if (rc != 0) != fails or want not in out:
                failures.append(f"{file} + {include}: exit {rc}, expected {'failure' if fails else 'success'} "
                                f"with {want!r}:\n{out}")
            shutil.rmtree(root)
    for f in failures:
        print(f)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
