#!/usr/bin/env python3
"""Writes a fuzz target's seed corpus from test fixture files.

Usage: seeds.py OUT_DIR FIXTURE...

Each C++ file gives its string literals (raw or escaped, adjacent ones joined as the compiler
joins them); each JSON file gives every string value in it. Every distinct text of at least
two bytes becomes one seed file, named by its SHA-1 as libFuzzer names corpus files.
"""

import hashlib
import json
import os
import re
import sys

ESCAPES = {"n": 10, "r": 13, "t": 9, "0": 0, "a": 7, "b": 8, "f": 12, "v": 11,
           "\\": 92, '"': 34, "'": 39, "?": 63}

# A raw string, an escaped string, a comment or a character literal, in source order.
TOKEN = re.compile(r'''
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^ ()\\\t\n]{0,16})\((?P<body>.*?)\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?P<text>(?:[^"\\\n]|\\.)*)")
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<char>'(?:[^'\\\n]|\\.)*')
''', re.S | re.X)


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = text[i + 1]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", text[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", text[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(text[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            i += 2 + n
        else:
            out.append(ESCAPES.get(e, ord(e)))
            i += 2
    return bytes(out)


def cpp_literals(source):
    """String literals of a C++ source, adjacent ones concatenated."""
    found, current, end = [], None, None
    for m in TOKEN.finditer(source):
        if m.group("comment") or m.group("char"):
            continue
        piece = m.group("body").encode() if m.group("raw") else unescape(m.group("text"))
        if current is not None and source[end:m.start()].strip() == "":
            current += piece
        else:
            if current is not None:
                found.append(current)
            current = piece
        end = m.end()
    if current is not None:
        found.append(current)
    return found


def json_strings(value):
    if isinstance(value, str):
        yield value.encode()
    elif isinstance(value, list):
        for v in value:
            yield from json_strings(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from json_strings(v)


def main():
    out_dir, fixtures = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    for name in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, name))
    seeds = set()
    for path in fixtures:
        with open(path, "rb") as f:
            data = f.read()
        if path.endswith(".json"):
            seeds.update(json_strings(json.loads(data)))
        else:
            seeds.update(cpp_literals(data.decode("utf-8")))
    for seed in seeds:
        if len(seed) >= 2:
            with open(os.path.join(out_dir, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)
    # The build's record that the folder is complete, beside it so that no fuzzer reads it.
    with open(out_dir.rstrip("/") + ".stamp", "w") as f:
        f.write("%d seeds\n" % len(seeds))


if __name__ == "__main__":
    main()
