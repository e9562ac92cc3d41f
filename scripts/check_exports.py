#!/usr/bin/env python3
# Compares the dynamic symbols of shared objects with their exports lists (see
# vl_set_exports in cmake/VlBuild.cmake). CHECKS names a file of "object|list" lines (an
# empty list: the object has none); NM is the nm to run. Prints every difference and exits
# 1 when there is any. Usage: check_exports.py CHECKS NM
#
# A list line is an entry, "!entry" (a symbol it matches must not be exported), a comment
# (#) or empty. An entry is a glob (* and ?) over a mangled name, or over a demangled one
# when it holds "::"; a plain name also matches a function of that name with any
# parameter list (and ABI tag). A name without wildcards must be exported.
import re
import subprocess
import sys


def glob_regex(glob):
    return re.compile(''.join('.*' if c == '*' else '.' if c == '?' else re.escape(c) for c in glob) + r'\Z')


class Entry:
    def __init__(self, text):
        self.text = text
        self.wild = '*' in text or '?' in text
        self.cxx = '::' in text
        self.exact = glob_regex(text)
        self.calls = []  # the function forms, matched against the demangled name
        if self.cxx and not self.wild:
            self.calls = [glob_regex(text + '(*'), glob_regex(text + '[abi:*](*')]
        elif not self.cxx and not self.wild and not text.startswith('_Z'):
            self.calls = [glob_regex(text + '(*')]

    def matches(self, raw, cxx):
        if self.exact.match(cxx if self.cxx else raw):
            return True
        return any(r.match(cxx) for r in self.calls)


def dynamic_symbols(nm, path, demangle):
    args = [nm, '-D', '--defined-only', '-p'] + (['-C'] if demangle else []) + [path]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f'{nm} {path}: {run.stderr.strip()}')
    names = []
    for line in run.stdout.splitlines():
        # "<address> <type> <name>": the name may hold spaces once demangled.
        m = re.match(r'^[0-9a-fA-F]* *[A-Za-z] (.*)$', line)
        if m:
            names.append(m.group(1))
    return names


def read_list(path):
    entries, forbidden = [], []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            if line.startswith('!'):
                forbidden.append(Entry(line[1:]))
            else:
                entries.append(Entry(line))
    return entries, forbidden


def check(nm, path, listfile, problems):
    entries, forbidden = read_list(listfile)
    raws = dynamic_symbols(nm, path, False)
    cxxs = dynamic_symbols(nm, path, True)
    if len(raws) != len(cxxs):
        problems.append(f'{path}: nm listed {len(raws)} symbols but {len(cxxs)} demangled')
        return
    seen = set()
    for raw, cxx in zip(raws, cxxs):
        listed = False
        for e in entries:
            if e.matches(raw, cxx):
                listed = True
                seen.add(e.text)
        for e in forbidden:
            if e.matches(raw, cxx):
                problems.append(f'{path}: exports {cxx}, which !{e.text} forbids')
        if not listed:
            problems.append(f'{path}: exports {cxx}, which its list does not name')
    for e in entries:
        if not e.wild and e.text not in seen:
            problems.append(f'{path}: does not export {e.text}')


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: check_exports.py CHECKS NM')
    checks, nm = sys.argv[1], sys.argv[2]
    problems, count = [], 0
    with open(checks) as f:
        for line in f:
            line = line.rstrip('\n')
            if not line:
                continue
            path, _, listfile = line.partition('|')
            if not listfile:
                problems.append(f'{path}: shipped without an exports list (vl_set_exports)')
                continue
            count += 1
            check(nm, path, listfile, problems)
    if problems:
        print('\n'.join(problems))
        return 1
    print(f'exports of {count} shared objects match their lists')
    return 0


if __name__ == '__main__':
    sys.exit(main())
