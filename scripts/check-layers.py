#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher room (docs/architecture.md, "Rooms").

Rooms stand on floors, lowest first, as listed in ROOMS; a file may include headers of its own room and of
lower ones. Includes that break the rule today and are still to be taken apart are listed, one
"file -> header" a line, in scripts/layers-allowed.txt; the check fails on any other one (naming the file and
line) and on an allowed one that is gone, so that the list only shrinks. Exit status 0 when clean."""
import os
import re
import sys

ROOMS = [
    "base", "async", "log", "flags", "ssh", "http",
    "sshtunnel/metrics", "sshtunnel/acme", "sshtunnel/tunnels", "sshtunnel/config", "sshtunnel/plugin", "sshtunnel/session",
    "sshtunnel/forward", "sshtunnel/cluster",
    "sshtunnel/connection", "sshtunnel/admission", "sshtunnel/ops", "sshtunnel/server", "sshtunnel/main",
]
FLOOR = {name: i for i, name in enumerate(ROOMS)}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def room_of(path):
    """The room of a path under src/ ("sshtunnel/forward/http/proxy.h" -> "sshtunnel/forward")."""
    parts = path.split("/")
    if parts[0] == "sshtunnel":
        if len(parts) == 2:
            return "sshtunnel/" + parts[1].split(".")[0]
        return "sshtunnel/" + parts[1]
    return parts[0] if len(parts) > 1 else None


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src")
    allowed_path = os.path.join(root, "scripts", "layers-allowed.txt")
    allowed = set()
    if os.path.exists(allowed_path):
        for line in open(allowed_path):
            line = line.split("#", 1)[0].strip()
            if line:
                allowed.add(tuple(part.strip() for part in line.split("->")))
    seen_allowed = set()
    problems = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), src)
            mine = room_of(path)
            if mine is None:
                continue
            if mine not in FLOOR:
                problems.append(f"src/{path}: room {mine} is not in the list of rooms (scripts/check-layers.py)")
                continue
            for number, line in enumerate(open(os.path.join(src, path), encoding="utf-8"), 1):
                m = INCLUDE.match(line)
                if not m or not os.path.exists(os.path.join(src, m.group(1))):
                    continue
                theirs = room_of(m.group(1))
                if theirs not in FLOOR or FLOOR[theirs] <= FLOOR[mine]:
                    continue
                if (path, m.group(1)) in allowed:
                    seen_allowed.add((path, m.group(1)))
                    continue
                problems.append(f"src/{path}:{number}: includes \"{m.group(1)}\": room {mine} may not include the "
                                f"higher room {theirs}")
    for path, header in sorted(allowed - seen_allowed):
        problems.append(f"scripts/layers-allowed.txt: \"{path} -> {header}\" no longer occurs: remove the line")
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} problem(s)")
        return 1
    print(f"layers: ok ({len(seen_allowed)} allowed exception(s) left to take apart)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
