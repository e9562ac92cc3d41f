#!/usr/bin/env python3
# Quoted includes that reach a header of another folder without a path prefix: "x.h"
# (or "../x.h") where x.h is not beside the including file. A header of another folder
# is included by its path below an include root ("vlinterfaces/x.h", "vlfingerops/src/x.h").
# Prints each one and exits 1 when there is any. Usage: check_includes.py [TOP]
import os
import re
import sys

top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
bare = []
for folder, dirs, files in os.walk(top):
    dirs[:] = sorted(d for d in dirs if not d.startswith(('build', '.')))
    for name in sorted(files):
        if not name.endswith(('.h', '.hpp', '.c', '.cc', '.cpp', '.inc', '.ipp')):
            continue
        path = os.path.join(folder, name)
        with open(path, errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = include.match(line)
                if not m:
                    continue
                header = m.group(1)
                if header.startswith('..'):
                    bare.append((path, number, header))
                elif '/' not in header and not os.path.exists(os.path.join(folder, header)):
                    bare.append((path, number, header))
for path, number, header in bare:
    print(f'{os.path.relpath(path, top)}:{number}: "{header}"')
print(f'{len(bare)} quoted includes of another folder without a path prefix', file=sys.stderr)
sys.exit(1 if bare else 0)
