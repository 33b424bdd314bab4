#!/usr/bin/env python3
"""Stand-in for OpenWrt's /sbin/validate_data (package ubox), for the init
scripts' tests: the same command line, output and exit status, with the
option values taken from CFG_<section>_<option> variables (what the tests'
config_get reads) instead of the UCI store.

    validate_data DATATYPE VALUE
    validate_data PACKAGE TYPE SECTION 'option:datatype:default'...

With a section it prints shell assignments on standard output (a failed or
empty option without default is unset), one "P.S.O=V validates as D with
true|false" line per set option on standard error, and exits non-zero when
any failed; with an empty section name it prints the json_add_* commands
that describe the options, as procd_add_validation evaluates them.

The datatypes are those the init scripts use, with the reference's rules:
numbers as strtol reads them with base 0 (hex, octal, a sign) for range,
min, max, integer and uinteger, decimal as strtoul reads it for port;
strings in double quotes compare equal."""

import os
import re
import sys


def c_number(text, base):
    """The number strtol would read from all of text, or None."""
    m = re.fullmatch(r"\s*([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)" if base == 0
                     else r"\s*([+-]?)([0-9]+)", text)
    if not m:
        return None
    digits = m.group(2)
    if base == 0 and digits[:2].lower() == "0x":
        n = int(digits, 16)
    elif base == 0 and digits.startswith("0") and len(digits) > 1:
        n = int(digits, 8)
    else:
        n = int(digits, 10)
    return -n if m.group(1) == "-" else n


def hostname(v):
    labels = v.split(".")
    if not v or len(labels[-1]) == 0 or len(labels[-1]) > 255:
        return False
    if any(len(x) == 0 or len(x) > 63 for x in labels[:-1]):
        return False
    return re.fullmatch(r"[A-Za-z0-9_.-]+", v) is not None


def ipaddr(v):
    import ipaddress
    try:
        ipaddress.ip_address(v)
        return True
    except ValueError:
        return False


def parse(expr):
    """expr -> tree: (name, [args]) or ('"', text) or ('#', number)."""
    pos = 0

    def atom():
        nonlocal pos
        while pos < len(expr) and expr[pos].isspace():
            pos += 1
        m = re.match(r"[+-]?(\d+(\.\d*)?)", expr[pos:])
        if m:
            pos += m.end()
            return ("#", float(m.group(0)))
        if expr[pos] in "\"'":
            q, end = expr[pos], expr.index(expr[pos], pos + 1)
            text, pos = expr[pos + 1:end], end + 1
            return ('"', text)
        m = re.match(r"\w+", expr[pos:])
        if not m:
            raise SystemExit(f"Syntax error in {expr!r}")
        name = m.group(0)
        pos += m.end()
        args = []
        if pos < len(expr) and expr[pos] == "(":
            pos += 1
            while expr[pos] != ")":
                args.append(atom())
                while expr[pos].isspace():
                    pos += 1
                if expr[pos] == ",":
                    pos += 1
            pos += 1
        return (name, args)

    tree = atom()
    if pos != len(expr):
        raise SystemExit(f"Syntax error in {expr!r}")
    return tree


def check(tree, v):
    kind, args = tree
    if kind == '"':
        return v == args
    if kind == "#":
        n = c_number(v, 0)
        return n is not None and n == args
    nums = [a[1] for a in args if a[0] == "#"]
    if kind == "or":
        return any(check(a, v) for a in args)
    if kind == "and":
        return all(check(a, v) for a in args)
    if kind == "not":
        return bool(args) and not check(args[0], v)
    if kind in ("range", "min", "max", "integer", "uinteger"):
        n = c_number(v, 0)
        if n is None:
            return False
        return {"range": lambda: nums[0] <= n <= nums[1], "min": lambda: n >= nums[0],
                "max": lambda: n <= nums[0], "integer": lambda: True,
                "uinteger": lambda: n >= 0}[kind]()
    if kind == "port":
        n = c_number(v, 10)
        return n is not None and n <= 65535
    if kind == "bool":
        return v.lower() in ("0", "off", "false", "no", "1", "on", "true", "yes")
    if kind == "string":
        return True
    if kind == "rangelength":
        return nums[0] <= len(v) <= nums[1]
    if kind == "minlength":
        return len(v) >= nums[0]
    if kind == "maxlength":
        return len(v) <= nums[0]
    if kind == "uciname":
        return re.fullmatch(r"[A-Za-z0-9_]*", v) is not None
    if kind == "hostname":
        return hostname(v)
    if kind == "ipaddr":
        return ipaddr(v)
    if kind == "host":
        return hostname(v) or ipaddr(v)
    if kind == "file":
        return os.path.isfile(v)
    raise SystemExit(f"validate_data stand-in: no datatype {kind}")


def shell_value(tree, v):
    if tree[0] == "bool":
        return "1" if v.lower() in ("1", "on", "true", "yes", "enabled") else "0"
    return "'" + v.replace("'", "'\"'\"'") + "'"


def tuple_of(rule):
    parts, cur, esc = [], "", False
    for c in rule:
        if not esc and c == "\\":
            esc = True
            continue
        if not esc and c == ":" and len(parts) < 2:
            parts.append(cur)
            cur = ""
        else:
            cur += c
        esc = False
    parts.append(cur)
    return parts[0], parts[1] if len(parts) > 1 else None, parts[2] if len(parts) > 2 else ""


def main(argv):
    if len(argv) == 3:
        ok = check(parse(argv[1]), argv[2])
        print(f"{argv[1]} - {argv[2]} = {'true' if ok else 'false'}", file=sys.stderr)
        return 0 if ok else 1
    if len(argv) < 5:
        return 255
    package, stype, section = argv[1:4]
    if section == "":
        out = [f'json_add_object; json_add_string "package" "{package}"; '
               f'json_add_string "type" "{stype}"; json_add_object "data"; ']
        for rule in argv[4:]:
            opt, expr, _ = tuple_of(rule)
            out.append(f'json_add_string "{opt}" "{expr}"; ')
        out.append("json_close_object; json_close_object; ")
        sys.stdout.write("".join(out))
        return 0
    rc = 0
    out = []
    for rule in argv[4:]:
        opt, expr, default = tuple_of(rule)
        tree = parse(expr)
        value = os.environ.get(f"CFG_{section}_{opt}", "")
        if value:
            ok = check(tree, value)
            out.append(f"{opt}={shell_value(tree, value)}; " if ok else f"unset -v {opt}; ")
            print(f"{package}.{section}.{opt}={value} validates as {expr} with "
                  f"{'true' if ok else 'false'}", file=sys.stderr)
            rc = rc if ok else 255
        else:
            out.append(f"{opt}={shell_value(tree, default)}; " if default else f"unset -v {opt}; ")
            print(f"{package}.{section}.{opt} is unset and defaults to {expr} {default}",
                  file=sys.stderr)
    sys.stdout.write("".join(out))
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv))
