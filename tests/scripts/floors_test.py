#!/usr/bin/env python3
"""The floor check refuses a subsystem's namespace below the subsystems, a
long-lived mutable variable it was not told of and a read of the system's
monotonic clock outside the core's clock, and passes what is allowed.

Each case writes a small tree (a note with the two tables, a state/ folder and
one subsystem) in a fresh temporary folder and runs scripts/floors.py on it.

    floors_test.py FLOORS_PY
"""
import os
import subprocess
import sys
import tempfile

NOTE = """# Fixture
| floor | folders | owns |
|---|---|---|
| core | `core/` | the clock |
| state | `state/` | the app |
| subsystems | `ssh/` | theirs |

| step | subsystem | public header | builds on |
|---|---|---|---|
| 1 | `ssh/` | `ssh/ssh.hpp` | — |
"""

# What every tree holds: nothing the check refuses (the core's clock reads
# the system's monotonic clock).
CLEAN = {
    "core/clock.cpp": "#include <chrono>\nnamespace morvane {\nlong now() {\n"
                      "  return std::chrono::steady_clock::now().time_since_epoch().count();\n}\n}\n",
    "state/app_state.hpp": "#pragma once\nnamespace morvane::state {\nstruct AppState {\n  static int count();\n"
                           "  static constexpr int kMax = 3;\n  int field = 0;\n};\n}\n",
    "ssh/ssh.hpp": '#pragma once\n#include "state/app_state.hpp"\nnamespace morvane::ssh {\n'
                   "int run(state::AppState& app);\nconst char* const kName = \"ssh\";\n}\n",
    "ssh/run.cpp": '#include "ssh/ssh.hpp"\nnamespace morvane::ssh {\nnamespace {\n'
                   "constexpr int kLimit = 4;\nstatic const int kTwice = kLimit * 2;\n"
                   "int helper(int a, int b) { static const char* const text = \"x\"; return a + b; }\n}\n"
                   "int run(state::AppState&) {\n  int local = helper(1, 2);\n"
                   "  auto f = [&] { return local; };\n  return f();\n}\n}\n",
}

# (name, files added to the clean tree, allowed list, faults expected: a piece of each line)
CASES = [
    ("a clean tree passes", {}, "", []),
    ("a subsystem's namespace in state/", {
        "state/runner.hpp": "#pragma once\nnamespace morvane::ssh {\nclass Runner;\n}\n",
     }, "", ["src/state/runner.hpp:2: the namespace ssh of a subsystem on the state floor"]),
    ("a nested one too", {
        "state/nested.hpp": "#pragma once\nnamespace morvane {\nnamespace ssh {\nint x();\n}\n}\n",
     }, "", ["src/state/nested.hpp:3: the namespace ssh"]),
    ("a function's static", {
        "ssh/cache.cpp": "#include <map>\nnamespace morvane::ssh {\nstd::map<int, int>& cache() {\n"
                         "  static std::map<int, int> pins;\n  return pins;\n}\n}\n",
     }, "", ["src/ssh/cache.cpp:4: `pins` outlives a call"]),
    ("a namespace's variable, a thread's and a static in a lambda", {
        "ssh/globals.cpp": "#include <mutex>\nnamespace morvane::ssh {\nnamespace {\nstd::mutex g_lock;\n"
                           "thread_local int t_depth = 0;\n}\nvoid f() {\n"
                           "  call([] {\n    static int calls{};\n    ++calls;\n  });\n}\n}\n",
     }, "", ["src/ssh/globals.cpp:4: `g_lock`", "src/ssh/globals.cpp:5: `t_depth`",
             "src/ssh/globals.cpp:9: `calls`"]),
    ("a class's static member", {
        "state/counter.hpp": "#pragma once\nnamespace morvane::state {\nstruct Counter {\n"
                             "  static inline int made = 0;\n};\n}\n",
     }, "", ["src/state/counter.hpp:4: `made`"]),
    ("an allowed static passes", {
        "ssh/once.cpp": "#include <mutex>\nnamespace morvane::ssh {\nvoid init() {\n"
                        "  static std::once_flag once;\n}\n}\n",
     }, "ssh/once.cpp once: the library's set-up runs once per process\n", []),
    ("an allowed entry needs its reason", {
        "ssh/once.cpp": "namespace morvane::ssh {\nvoid init() {\n  static int once;\n}\n}\n",
     }, "ssh/once.cpp once:\n", ["allowed.txt:1: not `file name: reason`", "`once` outlives a call"]),
    ("an allowed entry that src/ lost", {}, "ssh/gone.cpp cache: kept for the process\n",
     ["lists ssh/gone.cpp cache, which src/ no longer holds"]),
    ("the monotonic clock read past the core's clock", {
        "ssh/bound.cpp": "#include <chrono>\nnamespace morvane::ssh {\nbool late(std::chrono::nanoseconds d) {\n"
                         "  // steady_clock named in a comment is no read\n  const char* text = \"steady_clock\";\n"
                         "  return std::chrono::steady_clock::now().time_since_epoch() > d;\n}\n}\n",
        "state/timer.hpp": "#pragma once\n#include <chrono>\nnamespace morvane::state {\n"
                           "using Clock = std::chrono::steady_clock;\n}\n",
     }, "", ["src/ssh/bound.cpp:6: reads steady_clock", "src/state/timer.hpp:4: reads steady_clock"]),
]


def run_case(floors_py, files, allowed):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {"README.md": NOTE, **CLEAN, **files}.items():
            path = os.path.join(root, "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        allowed_path = os.path.join(root, "allowed.txt")
        with open(allowed_path, "w", encoding="utf-8") as f:
            f.write(allowed)
        done = subprocess.run([sys.executable, floors_py, root, allowed_path], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()[:-1] if done.returncode else []


def main():
    floors_py = sys.argv[1]
    failed = 0
    for name, files, allowed, expected in CASES:
        code, faults = run_case(floors_py, files, allowed)
        missing = [e for e in expected if not any(e in line for line in faults)]
        extra = [line for line in faults if not any(e in line for e in expected)]
        if code != (1 if expected else 0) or missing or extra or len(faults) != len(expected):
            failed += 1
            print(f"FAIL {name}: exit {code}, missing {missing}, unexpected {extra}")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
