#!/usr/bin/env python3
"""Holds the core's includes to the floors that src/README.md describes.

Reads the floor table and the table of the subsystems' order from the note,
then every quoted include of every file under src/, and fails on an include
that runs up a floor, reaches another subsystem past its public header or
one that does not stand on an earlier step, or that the note does not name,
and on a public header that includes a private one of its own folder.
Tests, benchmarks and fuzz targets stand above every floor and may reach in.

    floors.py [ROOT]     ROOT: the checkout (default: this script's parent's)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TICKED = re.compile(r"`([^`]+)`")


def rows(lines, header):
    """The cells of the table whose header row starts with `header`."""
    out, inside = [], False
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not inside:
            if line.lstrip().startswith("|") and [c.lower() for c in cells[: len(header)]] == header:
                inside = True
            continue
        if not line.lstrip().startswith("|"):
            break
        if set(line.strip()) <= set("|-: "):
            continue
        out.append(cells)
    if not inside:
        raise SystemExit(f"src/README.md has no table headed {' | '.join(header)}")
    return out


def folder_of(name):
    return name.rstrip("/")


def read_note(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    floors = []  # (floor name, [folders]) from the ground up
    for cells in rows(lines, ["floor", "folders"]):
        floors.append((cells[0], [folder_of(t) for t in TICKED.findall(cells[1])]))
    subsystems = {}  # folder -> (step, public headers, builds on)
    for cells in rows(lines, ["step", "subsystem", "public header", "builds on"]):
        names = TICKED.findall(cells[1])
        if len(names) != 1 or not cells[0].isdigit():
            raise SystemExit(f"src/README.md: the order row {' | '.join(cells)} names no one subsystem and step")
        below = {folder_of(n.strip()) for n in cells[3].split(",") if n.strip() not in ("", "—", "-")}
        subsystems[folder_of(names[0])] = (int(cells[0]), set(TICKED.findall(cells[2])), below)
    return floors, subsystems


def public_header_faults(src, subsystems):
    """A subsystem's public header that includes one of its folder's private
    headers: the private one would then be public in all but name."""
    faults = []
    for folder, (_, public, _) in sorted(subsystems.items()):
        for header in sorted(public):
            path = os.path.join(src, header)
            if not os.path.isfile(path):
                faults.append(f"the note names {header} a public header of {folder}, but src/ does not hold it")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1).split("/")[0] == folder and m.group(1) not in public:
                        faults.append(f"src/{header}:{number}: the public header includes {m.group(1)}, a private one")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src")
    floors, subsystems = read_note(os.path.join(src, "README.md"))
    faults = public_header_faults(src, subsystems)

    level = {}  # folder (or a file directly in src/) -> floor number
    for number, (name, folders) in enumerate(floors):
        for folder in folders:
            level[folder] = number
    subsystem_floor = {level.get(s) for s in subsystems}
    if len(subsystem_floor) != 1 or None in subsystem_floor:
        faults.append("the order's subsystems are not the folders of one floor of the floor table")
    for folder, number in level.items():
        if number in subsystem_floor and folder not in subsystems:
            faults.append(f"{folder}/ stands on the subsystems' floor but not in their order")
    for folder, (step, _, below) in sorted(subsystems.items()):
        for other in sorted(below):
            if other not in subsystems:
                faults.append(f"{folder}/ builds on {other}, which is no subsystem of the order")
            elif subsystems[other][0] >= step:
                faults.append(f"{folder}/ (step {step}) builds on {other}/ (step {subsystems[other][0]}): not an earlier step")

    used = {s: set() for s in subsystems}
    for folder in sorted(level):
        if not os.path.exists(os.path.join(src, folder)):
            faults.append(f"the floor table names {folder}, which src/ does not hold")
    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if (os.path.isdir(path) or entry.endswith((".cpp", ".hpp"))) and entry not in level:
            faults.append(f"src/{entry} stands on no floor of src/README.md")
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            home = rel.split(os.sep)[0]
            if home not in level:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    header = m.group(1)
                    target = header.split("/")[0]
                    if target not in level or target == home:
                        continue
                    where = f"src/{rel}:{number}: {home} includes {header}"
                    if level[target] > level[home]:
                        faults.append(f"{where}, a floor above its own")
                    elif target in subsystems:
                        if header not in subsystems[target][1]:
                            faults.append(f"{where}, past the public header of {target}")
                        if home in subsystems:
                            used[home].add(target)
                            if subsystems[target][0] >= subsystems[home][0]:
                                faults.append(f"{where}, a subsystem on a step not before its own")
                            elif target not in subsystems[home][2]:
                                faults.append(f"{where}, but its row does not say that it builds on {target}")
    for folder, (_, _, below) in sorted(subsystems.items()):
        for other in sorted(below - used[folder]):
            faults.append(f"the note says that {folder} builds on {other}, but no file of {folder}/ includes it")

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the floors of src/README.md")
        return 1
    print(f"floors: {sum(len(f) for _, f in floors)} folders on {len(floors)} floors, {len(subsystems)} subsystems in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
