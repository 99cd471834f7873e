#!/usr/bin/env python3
# Runs scripts/coroutine_temporaries.py on the tree, then on a temporary tree
# of one file per case. Usage: coroutine_temporaries_test.py <source root>
import pathlib
import subprocess
import sys
import tempfile

HEAD = "asio::awaitable<void> body(Track named, std::shared_ptr<int> sp) {\n"
# (body lines, flagged?) — the flagged shapes were each seen to destroy a
# capture or member twice when built with g++ 12.2.
CASES = [
    ("int r = co_await run([named] { return named.v(); });", True),
    ("int r = co_await run([t = Track()] { return t.v(); });", True),
    ("co_await asio::co_spawn(ex, [sp]() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);", True),
    ("asio::co_spawn(co_await asio::this_coro::executor,\n  [sp]() -> asio::awaitable<void> { co_return; }, asio::detached);", True),
    ("int r = co_await [named]() -> asio::awaitable<int> { co_return 1; }();", True),
    ("co_return call([named] { return 1; }) + co_await num();", True),
    ("Pair p{co_await num(), Track()};", True),
    ("auto w = std::make_shared<Ag>(Ag{co_await num(), Track()});", True),
    ("Ag a{.x = 1, .t = co_await make()};", True),
    # Named first, by reference, or with no co_await in the expression: safe.
    ("auto l = [named] { return named.v(); };\nint r = co_await run(std::move(l));", False),
    ("int r = co_await run([this, &named] { return named.v(); });", False),
    ("int r = co_await run([&] { return named.v(); });", False),
    ("asio::co_spawn(ex, [sp]() -> asio::awaitable<void> { co_return; }, asio::detached);", False),
    ("while (call([named] { return 1; }) && r < 2) r += co_await num();", False),
    ("if (!co_await wait(d)) co_return;\nauto poll = [sp] { return *sp; };", False),
    ("co_await asio::async_initiate<T, void()>([&](auto h) {\n  submit([home, h = std::move(h)]() mutable { post(home, std::move(h)); });\n}, asio::use_awaitable);", False),
    ("int r = v[co_await num()];\nstd::string s = \"[named](x){ co_await }\";", False),
]


def run(script, root):
    p = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main() -> int:
    source = pathlib.Path(sys.argv[1])
    script = source / "scripts" / "coroutine_temporaries.py"
    failures = []
    rc, out = run(script, source)
    if rc != 0:
        failures.append(f"the tree itself fails:\n{out}")
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        src.mkdir()
        for n, (lines, _) in enumerate(CASES):
            (src / f"case{n}.cpp").write_text(HEAD + lines + "\n}\n")
        rc, out = run(script, tmp)
        for n, (lines, flagged) in enumerate(CASES):
            found = f"src/case{n}.cpp:" in out
            if found != flagged:
                failures.append(f"case {n} {'not ' if flagged else ''}flagged:\n{lines}\n{out}")
        if rc != (1 if any(f for _, f in CASES) else 0):
            failures.append(f"exit code {rc}:\n{out}")
        # The report names the line of the shape, not of the body's start.
        if "src/case3.cpp:3:" not in out:
            failures.append(f"case 3 is reported at the wrong line:\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
