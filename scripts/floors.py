#!/usr/bin/env python3
"""Holds the core's includes to the floors that src/README.md describes.

Reads the floor table and the table of the subsystems' order from the note,
then every quoted include of every file under src/, and fails on an include
that runs up a floor, reaches another subsystem past its public header or
one that does not stand on an earlier step, or that the note does not name,
and on a public header that includes a private one of its own folder.
Tests, benchmarks and fuzz targets stand above every floor and may reach in.

It also holds runtime state to the slots of AppState: it fails on a
subsystem's namespace opened on a floor below the subsystems (state/ and
under), and on a variable that outlives a call and may change (a static, a
thread_local, a mutable namespace-scope variable) that statics_allowed.txt,
beside this script, does not list with its reason.

And it holds time to one clock: it fails on a use of the system's monotonic
clock (`steady_clock`) outside core/clock.hpp and core/clock.cpp, which every
bound and timer reads so that a test's simulated clock reaches them.

    floors.py [ROOT [ALLOWED]]   ROOT: the checkout (default: this script's parent's);
                                 ALLOWED: the list of allowed statics (default: beside it)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TICKED = re.compile(r"`([^`]+)`")
NAMESPACE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")
STEADY_CLOCK = re.compile(r"\bsteady_clock\b")
THE_CLOCK = {"core/clock.hpp", "core/clock.cpp"}
ALLOWED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "statics_allowed.txt")


# ---- reading C++ well enough to find its long-lived variables ----------------------

def blank_comments_and_literals(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked; its newlines are kept, so line numbers stay."""
    out, i, n = [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        if c == "#" and at_line_start:
            j = i
            while True:  # a directive runs on over escaped newlines
                k = text.find("\n", j)
                if k < 0:
                    j = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                j = k
                break
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        if c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + "\n" * text.count("\n", i, j))
                i = j
                continue
        if c in "\"'" and not (c == "'" and i and text[i - 1].isalnum()):  # not a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == "\n":
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        out.append(c)
        i += 1
    return "".join(out)


CLASS_HEAD = re.compile(r"^(class|struct|union|enum)\b")
SCOPE_HEAD = re.compile(r'^(inline\s+)?namespace\b|^extern\s*""$')
NOT_A_VARIABLE = re.compile(
    r"^(typedef|using|template|namespace|friend|return|static_assert|extern|class|struct|union|enum|"
    r"goto|break|continue|case|default|delete|throw|co_return|__extension__)\b")


def brace_kind(head, in_parens):
    """What a `{` opens, from the text before it: a namespace, a class, a
    function's or a statement's block, or an initialiser (which the
    declaration goes on after)."""
    if in_parens:
        return "init"
    if SCOPE_HEAD.search(head):
        return "ns"
    bare = re.sub(r"^template\s*<.*?>\s*(?=(class|struct|union)\b)", "", head)
    if CLASS_HEAD.search(bare) and "=" not in bare.replace("==", ""):
        return "class"
    if re.search(r"\)[^()]*->", head) or re.search(r"\)\s*(const|noexcept|override|final|mutable|&|\s)*$", head):
        return "block"
    if re.search(r"(^|[^=!<>])=([^=]|$)", head):
        return "init"
    if head and re.search(r"[\w>\]]$", head) and not re.search(r"(^|\W)(else|do|try|requires)$", head):
        return "init"
    return "block"


def declared_name(decl):
    while re.search(r"<[^<>]*>", decl):
        decl = re.sub(r"<[^<>]*>", "", decl)
    decl = re.sub(r"\s*(=|\{|\().*$", "", decl, flags=re.S).strip()
    m = re.search(r"(\w+)\s*(\[[^\]]*\])?$", decl)
    return m.group(1) if m else None


def long_lived(statement, scopes):
    """The name a declaration gives a variable that outlives a call and may
    change, or None."""
    s = re.sub(r"^(public|private|protected)\s*:\s*", "", statement)
    s = re.sub(r"\[\[[^\]]*\]\]\s*", "", s)
    if not s or re.search(r"=\s*(default|delete)$", s) or re.match(r"^[A-Z][A-Z0-9_]*\s*\(", s):
        return None  # a defaulted member, a macro's use
    lead = set(re.match(r"^((?:(?:static|inline|thread_local|mutable|extern)\s+)*)", s).group(1).split())
    at_namespace = all(k == "ns" for k in scopes)
    if at_namespace:
        if NOT_A_VARIABLE.search(s):
            return None
    elif not ({"static", "thread_local"} & lead if scopes[-1] != "class" else "static" in lead):
        return None
    decl = re.sub(r"^((static|inline|thread_local|mutable)\s+)*", "", s)
    if NOT_A_VARIABLE.search(decl):
        return None
    words = re.findall(r"[A-Za-z_]\w*", re.split(r"[={]", decl, 1)[0])
    if "constexpr" in words or "operator" in words:
        return None
    before = re.split(r"[=({]", decl, 1)[0]
    if re.search(r"\bconst\b", before) and not re.search(r"\*\s*\w+\s*$", before.strip()):
        return None  # a constant (a pointer to const may still change)
    m = re.match(r"^[^=({]*?(\w+)\s*\((.*)\)\s*(const|noexcept|override|final|->.*|&|\s)*$", decl)
    if m:  # a function's declaration, or a variable made from arguments
        params = m.group(2).strip()
        if params in ("", "void"):
            return None
        if re.match(r"^(const\s+)?[A-Za-z_][\w:]*(<.*>)?(\s*[\*&]+\s*|\s+)\w*", params) and not re.match(r"^[A-Za-z_]\w*$", params):
            return None
        if (at_namespace or scopes[-1] == "class") and re.match(r"^[A-Za-z_][\w:<>]*$", params):
            return None
    return declared_name(decl)


def long_lived_variables(text):
    """(line, name) of every variable of the text that outlives a call and may change."""
    text = blank_comments_and_literals(text)
    found, scopes = [], []  # scopes: (kind, the segment it interrupted, its first line)
    head, head_line, parens, line = [], None, 0, 1
    segment, segment_line = [], None  # since the last brace or semicolon, for statics in lambdas
    for c in text:
        if c == "\n":
            line += 1
        if c == "(":
            parens += 1
        elif c == ")":
            parens = max(0, parens - 1)
        if c == "{":
            kind = brace_kind(" ".join("".join(head).split()), parens)
            scopes.append((kind, segment, segment_line))
            if kind == "init":
                head.append(c)
            else:
                head, head_line, parens = [], None, 0
            segment, segment_line = [], None
            continue
        if c == "}":
            kind, outer, outer_line = scopes.pop() if scopes else ("block", [], None)
            if kind == "init":  # the statement it stood in goes on
                head.append(c)
                segment, segment_line = outer + ["{}"], outer_line
            else:
                head, head_line, parens = [], None, 0
                segment, segment_line = [], None
            continue
        if c == ";":
            if scopes and scopes[-1][0] == "init":
                piece = " ".join("".join(segment).split())
                if re.match(r"^(static|thread_local)\b", piece):
                    name = long_lived(piece, ["block"])
                    if name:
                        found.append((segment_line, name))
                segment, segment_line = [], None
                head.append(c)
                continue
            if parens == 0:
                name = long_lived(" ".join("".join(head).split()), [k for k, *_ in scopes])
                if name:
                    found.append((head_line, name))
                head, head_line = [], None
                segment, segment_line = [], None
                continue
        if not c.isspace():
            head_line = head_line or line
            segment_line = segment_line or line
        head.append(c)
        segment.append(c)
    return found


def read_allowed(path):
    """{(file under src/, name): reason} of the statics that must be the process's."""
    allowed, faults = {}, []
    if not os.path.exists(path):
        return allowed, faults
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.match(r"^(\S+)\s+(\w+):\s*(.*)$", line)
            if not m or not m.group(3).strip():
                faults.append(f"{os.path.basename(path)}:{number}: not `file name: reason`")
                continue
            allowed[(m.group(1), m.group(2))] = m.group(3).strip()
    return allowed, faults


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

    allowed, allowed_faults = read_allowed(sys.argv[2] if len(sys.argv) > 2 else ALLOWED)
    faults += allowed_faults
    allowed_seen = set()
    below_subsystems = {f for f, n in level.items() if n < min(subsystem_floor - {None}, default=0)}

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
                text = f.read()
            where_file = "/".join(rel.split(os.sep))
            for number, var in long_lived_variables(text):
                if (where_file, var) in allowed:
                    allowed_seen.add((where_file, var))
                else:
                    faults.append(f"src/{where_file}:{number}: `{var}` outlives a call outside any AppState "
                                  "slot; keep it in its subsystem's slot, or list it with its reason in "
                                  "scripts/statics_allowed.txt")
            if where_file not in THE_CLOCK:
                plain = blank_comments_and_literals(text)
                for m in STEADY_CLOCK.finditer(plain):
                    number = plain.count("\n", 0, m.start()) + 1
                    faults.append(f"src/{where_file}:{number}: reads steady_clock; a bound or timer reads "
                                  "MonotonicClock (core/clock.hpp), which a test's simulated clock replaces")
            if home in below_subsystems:
                plain = blank_comments_and_literals(text)
                for m in NAMESPACE.finditer(plain):
                    for part in m.group(1).split("::"):
                        if part in subsystems:
                            number = plain.count("\n", 0, m.start()) + 1
                            faults.append(f"src/{where_file}:{number}: the namespace {part} of a subsystem "
                                          f"on the {floors[level[home]][0]} floor; its state belongs in "
                                          f"{part}/")
            for number, line in enumerate(text.splitlines(), 1):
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
    for where_file, name in sorted(set(allowed) - allowed_seen):
        faults.append(f"statics_allowed.txt lists {where_file} {name}, which src/ no longer holds")

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the floors of src/README.md")
        return 1
    print(f"floors: {sum(len(f) for _, f in floors)} folders on {len(floors)} floors, {len(subsystems)} subsystems in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
