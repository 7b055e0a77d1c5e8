#!/usr/bin/env python3
"""Lists the C++ functions longer than a number of lines (default 100), longest first.

    scripts/long_functions.py [folder] [--over N]      (defaults: services/bridge, 100)

A rough count by braces, not a parser: comments, strings and character literals are blanked out,
and a function is a brace whose head (the text since the last ';', '{' or '}') ends in a
parameter list, outside any other function. Lambdas and local classes count towards the function
that holds them. Tests (*_test.cpp, *_testing.cpp) are left out. A line is `lines path:line name`.
Exits 1 when it lists any (the tree keeps every function within 100 lines; CTest runs it).
"""
import argparse
import os
import re
import sys

CONTROL = {"if", "for", "while", "switch", "catch", "do", "else", "try", "return", "sizeof",
           "decltype", "alignof", "static_assert", "requires"}
HEAD_END = re.compile(
    r"\)\s*(?:const|override|final|noexcept(?:\([^)]*\))?|mutable|&|&&|->\s*[\w:<>,\s*&\[\]]+|\s)*$")
NAME = re.compile(r"([~\w:]+(?:<[^()]*>)?|operator\s*[^\s(]+)\s*\($")


def blank(src):
    """The text with comments and literals replaced by spaces, newlines kept."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c == 'R' and src.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = src.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and (src[i - 1].isalnum()):  # a digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    text = blank(open(path, encoding="utf-8", errors="replace").read())
    stack = []  # per open brace: None, or (name, first line) for a function's body
    head_start = 0
    line = 1
    inside = 0  # open function bodies
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c in ";":
            head_start = i + 1
        elif c == "{":
            head = text[head_start:i]
            entry = None
            if not inside:
                flat = " ".join(head.split())
                # Drop a constructor's initializer list.
                init = re.search(r"\)\s*:(?!:)", flat)
                sig = flat[: init.start() + 1] if init else flat
                words = re.findall(r"\w+", sig)
                if (HEAD_END.search(sig) and words and words[0] not in CONTROL
                        and not re.search(r"=\s*\[", sig) and "(" in sig):
                    name_part = sig[: sig.rfind("(", 0, _params_start(sig) + 1) + 1]
                    m = NAME.search(name_part)
                    if m and m.group(1).split("::")[-1] not in CONTROL:
                        lead = len(head) - len(head.lstrip())
                        entry = (m.group(1), line - head[lead:].count("\n"))
            if entry:
                inside += 1
            stack.append(entry)
            head_start = i + 1
        elif c == "}":
            entry = stack.pop() if stack else None
            if entry:
                inside -= 1
                yield entry[0], entry[1], line - entry[1] + 1
            head_start = i + 1


def _params_start(sig):
    """The index of the '(' that opens the last parameter list of a signature."""
    depth = 0
    close = sig.rfind(")")
    for k in range(close, -1, -1):
        if sig[k] == ")":
            depth += 1
        elif sig[k] == "(":
            depth -= 1
            if depth == 0:
                return k
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", nargs="?", default="services/bridge")
    ap.add_argument("--over", type=int, default=100)
    args = ap.parse_args()
    found = []
    for root, _, files in os.walk(args.folder):
        for f in files:
            if not f.endswith(".cpp") or re.search(r"_test(ing)?\.cpp$", f):
                continue
            path = os.path.join(root, f)
            for name, first, lines in functions(path):
                if lines > args.over:
                    found.append((lines, f"{path}:{first}", name))
    for lines, where, name in sorted(found, key=lambda x: (-x[0], x[1])):
        print(f"{lines:5d} {where} {name}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
