#!/usr/bin/env python3
"""The names each host stand-in header declares, checked against OpenWrt's
own headers: every function, variable, type, tag, struct member, enum
constant and macro of platform/include/H must be declared by the device's H
(or a header it includes), and every integer constant must have the device's
value. What only the host needs lives in the host-only headers of platform/,
which the programs never include.

    header_names.py HOST_INCLUDE REAL_INCLUDE [HEADER ...]

Without HEADER, every header under HOST_INCLUDE. Prints one line per
difference and exits 1 when there is one. Needs clang (its JSON syntax tree
gives each declaration's file)."""

import json
import os
import re
import subprocess
import sys
import tempfile


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Names:
    """What one header declares itself (not what it includes)."""

    def __init__(self):
        self.decls = {}  # name -> kind
        self.members = set()  # "struct tag.member"
        self.enum_constants = set()
        self.macros = {}  # name -> body (None: function-like)


def walk_file(node, state):
    """Follows the JSON dump's rule that a location names its file only when
    it differs from the location printed before it."""
    for key in ("loc", "range"):
        if key in node:
            stack = [node[key]]
            while stack:
                item = stack.pop(0)
                if isinstance(item, dict):
                    if "file" in item:
                        state["file"] = item["file"]
                    for sub in ("spellingLoc", "expansionLoc", "begin", "end"):
                        if sub in item:
                            stack.append(item[sub])


def decl_names(header, include, lang):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe.c")
        with open(src, "w") as f:
            f.write("#include <%s>\n" % header)
        p = run(["clang", "-x", lang, "-std=gnu11" if lang == "c" else "-std=c++17",
                 "-Xclang", "-ast-dump=json", "-fsyntax-only", "-I", include, src])
        if p.returncode != 0:
            raise SystemExit("%s: does not compile:\n%s" % (header, p.stderr))
        tree = json.loads(p.stdout)
        mp = run(["clang", "-x", lang, "-E", "-dD", "-I", include, src])
    target = os.path.realpath(os.path.join(include, header))
    names = Names()
    state = {"file": None}

    def visit(node, own):
        walk_file(node, state)
        here = state["file"] and os.path.realpath(state["file"]) == target
        kind = node.get("kind")
        name = node.get("name")
        if node.get("isImplicit"):
            return
        if kind == "RecordDecl" or kind == "CXXRecordDecl" or kind == "EnumDecl":
            tag = "%s %s" % (node.get("tagUsed", "enum"), name) if name else None
            if here and tag:
                names.decls[tag] = "tag"
            for child in node.get("inner", []):
                walk_file(child, state)
                if child.get("kind") == "FieldDecl" and here and tag and child.get("name"):
                    names.members.add("%s.%s" % (tag, child["name"]))
                elif child.get("kind") == "EnumConstantDecl" and here:
                    names.enum_constants.add(child["name"])
                elif child.get("kind") in ("RecordDecl", "CXXRecordDecl"):
                    visit(child, own)
                else:
                    for sub in child.get("inner", []):
                        walk_inner(sub)
            return
        if kind in ("FunctionDecl", "VarDecl", "TypedefDecl") and here and name:
            names.decls[name] = kind
        for child in node.get("inner", []):
            walk_inner(child)

    def walk_inner(node):
        walk_file(node, state)
        for child in node.get("inner", []):
            walk_inner(child)

    for node in tree.get("inner", []):
        visit(node, True)

    current = None
    for line in mp.stdout.splitlines():
        m = re.match(r'^# \d+ "([^"]+)"', line)
        if m:
            current = os.path.realpath(m.group(1)) if not m.group(1).startswith("<") else None
            continue
        m = re.match(r"^#define (\w+)(\(?)\s*(.*)$", line)
        if m and current == target:
            names.macros[m.group(1)] = None if m.group(2) else m.group(3)
    return names


def visible_names(header, include, lang):
    """Everything a program sees after including the device's header."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "probe.c")
        with open(src, "w") as f:
            f.write("#include <%s>\n" % header)
        p = run(["clang", "-x", lang, "-Xclang", "-ast-dump=json", "-fsyntax-only", "-I", include, src])
        if p.returncode != 0:
            return None
        tree = json.loads(p.stdout)
        mp = run(["clang", "-x", lang, "-E", "-dM", "-I", include, src])
    seen = set()

    def visit(node, tag=None):
        kind = node.get("kind")
        name = node.get("name")
        if kind in ("RecordDecl", "CXXRecordDecl", "EnumDecl") and name:
            tag = "%s %s" % (node.get("tagUsed", "enum"), name)
            seen.add(tag)
        elif kind == "FieldDecl" and tag and name:
            seen.add("%s.%s" % (tag, name))
        elif kind in ("FunctionDecl", "VarDecl", "TypedefDecl", "EnumConstantDecl") and name:
            seen.add(name)
        for child in node.get("inner", []):
            visit(child, tag if kind not in ("RecordDecl", "CXXRecordDecl") else tag)

    for node in tree.get("inner", []):
        visit(node)
    for line in mp.stdout.splitlines():
        m = re.match(r"^#define (\w+)", line)
        if m:
            seen.add(m.group(1))
    return seen


INTEGER_BODY = re.compile(r"^[\s\w()+\-*/<>|&~^]+$")


def integer_values(header, include, names, lang):
    """The value of each name that is an integer constant, with the host's
    headers (names the compiler refuses as one are left out)."""
    candidates = list(names)
    with tempfile.TemporaryDirectory() as tmp:
        while candidates:
            src = os.path.join(tmp, "values.c")
            exe = os.path.join(tmp, "values")
            with open(src, "w") as f:
                f.write("#include <stdio.h>\n#include <%s>\nint main(void) {\n" % header)
                for n in candidates:
                    f.write('    { enum { v = (long long)(%s) }; printf("%s %%lld\\n", (long long)v); }\n' % (n, n))
                f.write("    return 0;\n}\n")
            p = run(["clang", "-x", lang, "-w", "-I", include, src, "-o", exe])
            if p.returncode == 0:
                out = run([exe]).stdout.split()
                return dict(zip(out[0::2], (int(v) for v in out[1::2])))
            bad = {int(m.group(1)) - 4 for m in re.finditer(r"values\.c:(\d+):\d+: error", p.stderr)}
            if not bad:
                raise SystemExit("values of %s: %s" % (header, p.stderr))
            candidates = [n for i, n in enumerate(candidates) if i not in bad]
    return {}


def value_mismatches(header, include, values, lang):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "check.c")
        with open(src, "w") as f:
            f.write("#include <%s>\n" % header)
            for n, v in sorted(values.items()):
                f.write("_Static_assert((long long)(%s) == %dLL, \"%s\");\n" % (n, v, n))
        p = run(["clang", "-x", lang, "-w", "-fsyntax-only", "-I", include, src])
    return sorted(set(re.findall(r'static_assert failed.*"(\w+)"', p.stderr)) |
                  set(re.findall(r'static assertion failed.*"(\w+)"', p.stderr)))


def check(header, host, real):
    problems = []
    lang = "c"
    own = decl_names(header, host, lang)
    seen = visible_names(header, real, lang)
    if seen is None:
        return ["%s: OpenWrt's headers have no %s" % (header, header)]
    for name in sorted(own.decls):
        if name not in seen:
            problems.append("%s: %s not declared by the device's header" % (header, name))
    for name in sorted(own.members):
        if name not in seen:
            problems.append("%s: member %s not in the device's header" % (header, name))
    for name in sorted(own.enum_constants):
        if name not in seen:
            problems.append("%s: enum constant %s not in the device's header" % (header, name))
    guards = {n for n, body in own.macros.items() if body == "" and n.endswith("_H")}
    for name in sorted(own.macros):
        if name not in seen and name not in guards:
            problems.append("%s: macro %s not defined by the device's header" % (header, name))
    numeric = [n for n in own.enum_constants if n in seen]
    numeric += [n for n, body in own.macros.items()
                if body and INTEGER_BODY.match(body) and n in seen]
    values = integer_values(header, host, numeric, lang)
    for name in value_mismatches(header, real, values, lang):
        problems.append("%s: %s is %d here, another value on the device" % (header, name, values[name]))
    return problems


def main():
    host, real = sys.argv[1], sys.argv[2]
    headers = sys.argv[3:]
    if not headers:
        for root, _, files in os.walk(host):
            for f in files:
                if f.endswith(".h"):
                    headers.append(os.path.relpath(os.path.join(root, f), host))
    problems = []
    for header in sorted(headers):
        problems += check(header, host, real)
    for p in problems:
        print(p)
    print("%d headers, %d differences" % (len(headers), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
