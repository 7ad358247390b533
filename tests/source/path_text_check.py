#!/usr/bin/env python3
"""Text becomes a path, and a path text, only through the platform layer.

The program's text is UTF-8. On Windows an fs::path holds UTF-16, and the standard library
reads a std::string given to it in the system's narrow code page: each byte of a UTF-8 name
outside ASCII becomes a character of its own, and the file is not found (or another one is).
So a path is made from text with files::utf8_path and read back with files::utf8_text
(platform/files.hpp). This check fails on the plain forms in the libraries above the
platform layer:

  fs::path(text), fs::path p(text)    a path made from text (a string literal is fine)
  .string(), .generic_string()        a path read as text
  .u8string(), .generic_u8string()    the same, around the platform's own conversion
  u8path(...)                         the old spelling of utf8_path
  fstream, fopen                      a file opened by a narrow name

It reads the source as text: a std::string handed where a path is taken (`folder / name`,
a function taking a path) converts without a word, and only a compiler sees it.

    path_text_check.py [ROOT]         ROOT: the source tree (this one by default)
"""

import os
import re
import sys

# The libraries above the platform layer; their unit tests are not shipped.
FOLDERS = ["core", "store", "sync", "typing", "backup", "links", "plus", "desktop"]

PLAIN = [
    (re.compile(r"\b(?:fs|std::filesystem)::path\s*[({]\s*(?![\s)}\"]|u8\")"), "a path made from text: files::utf8_path"),
    # Not a function declared with its parameters ("Type name").
    (re.compile(r"\b(?:fs|std::filesystem)::path\s+\w+\s*[({]\s*(?![\s)}\"]|u8\"|(?:const\s+)?[\w:<>]+[\s&*]+\w+\s*[,)=])"),
     "a path made from text: files::utf8_path"),
    (re.compile(r"\.(?:generic_)?(?:u8)?string\s*\(\s*\)"), "a path read as text: files::utf8_text"),
    (re.compile(r"\bu8path\s*\("), "a path made from text: files::utf8_path"),
    (re.compile(r"\b(?:std::)?(?:basic_)?[io]?fstream\b"), "a file opened by a narrow name: platform/files.hpp"),
    (re.compile(r"(?<![\w])_?w?fopen(?:64)?\s*\("), "a file opened by a narrow name: platform/files.hpp"),
]

# Each kept form, by file and the code of its line (comments and the text of literals left
# out, as the check reads them), with the reason.
ALLOWED = {
    ("desktop/os.cpp", "const std::u8string generic = path.generic_u8string();"):
        "a file: address names the path with \"/\" between names on every system, which only the "
        "generic form gives; it is UTF-8 all the same",
}

LITERAL = re.compile(r'''R"([^(\s]{0,16})\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|//[^\n]*|/\*(?:.|\n)*?\*/''')


def code_only(text):
    """The source with comments blanked and literals emptied, line ends kept in place."""
    def blank(m):
        s = m.group(0)
        if s.startswith("/"):
            return re.sub(r"[^\n]", " ", s)
        quote = '"' if s.endswith('"') else "'"
        return quote + re.sub(r"[^\n]", "", s[1:-1]) + quote if not s.startswith("R") else '""' + "\n" * s.count("\n")
    return LITERAL.sub(blank, text)


def sources(root):
    for folder in FOLDERS:
        for base, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d != "tests")
            for name in sorted(names):
                if name.endswith((".cpp", ".hpp", ".h")):
                    yield os.path.join(base, name)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found = []
    used = set()
    for path in sources(root):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for number, (line, shown) in enumerate(zip(code_only(text).split("\n"), text.split("\n")), 1):
            for pattern, why in PLAIN:
                if not pattern.search(line):
                    continue
                key = (rel, line.strip())
                if key in ALLOWED:
                    used.add(key)
                    continue
                found.append("%s:%d: %s\n    %s" % (rel, number, why, shown.strip()))
    for key in sorted(set(ALLOWED) - used):
        found.append("%s: an allowed line is gone; take it off the list: %s" % key)
    for f in found:
        print(f)
    if found:
        print("%d plain conversion(s) between text and paths" % len(found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
