#!/usr/bin/env python3
"""Libraries and test programs compile as unity builds: several source files of one target share a
translation unit, and their anonymous namespaces merge. Two files that define a helper of the same name
then either clash (a compile error) or, worse, overload each other, so that one file silently calls the
other's helper. This check fails when two source files of one target define a namespace-scope function,
constant or variable of the same name. Usage: unity_names_test.py <build folder>."""
import collections
import glob
import os
import re
import sys

# Definitions start at column 0 in this code base; statements inside functions are indented.
FUNCTION = re.compile(
    r"^(?:\[\[\w+\]\]\s*)?(?!TEST|return|if |for |while |case |using |namespace |class |struct |enum |#|//|\})"
    r"[A-Za-z_][\w:<>,\*&\s]*?[\s\*&]+(\w+)\s*\(", re.M)
CONSTANT = re.compile(r"^(?:static\s+)?(?:inline\s+)?(?:constexpr|const)\s[\w:<>,\*&\s]*?[\s\*&]+(\w+)\s*(?:=|\{|\[)",
                      re.M)


def programs(build):
    """Target -> its source files, read from the build's unity files."""
    sources = collections.defaultdict(set)
    for unity in glob.glob(os.path.join(build, "**/Unity/unity_*_cxx.cxx"), recursive=True):
        program = unity.split("/CMakeFiles/")[1].split(".dir")[0]
        with open(unity) as f:
            for line in f:
                match = re.match(r'#include "(.+)"', line)
                if match:
                    sources[program].add(match.group(1))
    return sources


def clashes(files):
    defined = collections.defaultdict(set)
    for path in files:
        if not os.path.exists(path):  # a generated source not made yet holds no test helper
            continue
        with open(path) as f:
            text = f.read()
        for match in list(FUNCTION.finditer(text)) + list(CONSTANT.finditer(text)):
            defined[match.group(1)].add(os.path.relpath(path))
    return {name: paths for name, paths in defined.items() if len(paths) > 1 and name != "operator"}


def main(build):
    found = programs(build)
    if not found:
        print("no unity files under %s: is OBX_UNITY on and the build done?" % build, file=sys.stderr)
        return 1
    failed = False
    for program, files in sorted(found.items()):
        for name, paths in sorted(clashes(files).items()):
            failed = True
            print("%s: %s is defined in %s; give each its own name or share one helper" % (
                program, name, ", ".join(sorted(paths))), file=sys.stderr)
    if not failed:
        print("%d unity targets, no name defined twice" % len(found))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
