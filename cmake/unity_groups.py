#!/usr/bin/env python3
"""Puts a target's sources into unity batches whose files share no file-local name.

A unity batch compiles several .cpp files as one translation unit, so two files of one
batch may not both define a file-local name (a helper or constant in an anonymous
namespace, a static function, a macro, a type). This reads each file, collects the names it
defines at file level, and fills batches in the files' order, a file going into the first
batch that has room and none of its names. A file-level `using namespace` reaches the files
after it, so a batch only holds files with the same such directives (the tests of one folder
often share one).

Usage: unity_groups.py BATCH_SIZE LIST_FILE OUTPUT_FILE [LIST_FILE OUTPUT_FILE ...]
  LIST_FILE: one source path a line (one target's sources). OUTPUT_FILE gets "<batch> <path>"
  lines (a batch is named after its folder); a file that stays alone is not listed. Every
  target is done in one run; a file listed by several targets is read once.
"""
import os
import re
import sys

COMMENT_RE = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING_RE = re.compile(r'R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
TYPE_RE = re.compile(
    r"(?:template\s*<.*>\s*)?(?:\[\[[^\]]*\]\]\s*)?(?:(?:static|inline|constexpr|const|extern)\s+)*"
    r"(?:struct|class|union|enum(?:\s+class|\s+struct)?|using|typedef|namespace)\s+(\w+)")
DECL_RE = re.compile(r"[^=({;]*?\b(\w+)\s*(?:\(|=|\{|;|\[)")
PREFIX_RE = re.compile(r"^(?:(?:alignas\s*\([^)]*\)|\[\[[^\]]*\]\]|__attribute__\s*\(\(.*?\)\))\s*)+")
MACRO_CALL_RE = re.compile(r"([A-Z][A-Z0-9_]*)\s*\(([^()]*)\)")
TEMPLATE_ARGS_RE = re.compile(r"<[^<>;{}]*>")
SCOPE_RE = re.compile(r"\bnamespace\s+(\w+(?:::\w+)*)?\s*\{|[{}]")
KEYWORDS = {"return", "operator", "if", "for", "while", "switch", "const", "noexcept", "override",
            "static", "inline", "constexpr", "void", "auto", "int", "bool", "char", "double"}


def file_local_names(path):
    """The names the file defines at file level (anonymous namespaces and statics) and its
    file-level using-directives, or None when the file cannot be read."""
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return None
    text = STRING_RE.sub('""', COMMENT_RE.sub(" ", text))
    names = set()
    directives = set()
    # The kinds of the open scopes: "anon", "named" (a named namespace) or "block".
    scopes = []
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("#"):
            m = re.match(r"#\s*define\s+(\w+)", stripped)
            if m:
                names.add("#" + m.group(1))
            continue
        # A declaration at file level starts in the first column (continuation lines and
        # bodies are indented).
        if stripped and not line[0].isspace() and all(kind != "block" for kind in scopes):
            m = re.match(r"using\s+namespace\s+([\w:]+)", stripped)
            if m:
                directives.add(m.group(1))
                continue
            # A macro at file level (TEST(Suite, Case), Q_DECLARE_METATYPE(T)) defines what its
            # arguments name: the same call in two files of a batch is a clash.
            m = MACRO_CALL_RE.match(stripped)
            if m:
                names.add(m.group(1) + "(" + re.sub(r"\s+", "", m.group(2)) + ")")
                continue
            local = "anon" in scopes or re.match(r"(static|const|constexpr|using|typedef)\s", stripped)
            if local and not stripped.startswith(("}", "namespace")):
                # Template arguments out of the way: the name is the word before "(", "=",
                # "{", ";" or "[".
                bare = PREFIX_RE.sub("", stripped)
                while True:
                    shorter = TEMPLATE_ARGS_RE.sub("", bare)
                    if shorter == bare:
                        break
                    bare = shorter
                m = TYPE_RE.match(PREFIX_RE.sub("", stripped))
                if m:
                    names.add(m.group(1))
                else:
                    m = DECL_RE.match(bare)
                    if m and m.group(1) not in KEYWORDS:
                        names.add(m.group(1))
        for tok in SCOPE_RE.finditer(line):
            t = tok.group(0)
            if t == "}":
                if scopes:
                    scopes.pop()
            elif t == "{":
                scopes.append("block")
            else:
                scopes.append("named" if tok.group(1) else "anon")
    return names, frozenset(directives)


_scanned = {}


def scanned_names(path):
    if path not in _scanned:
        _scanned[path] = file_local_names(path)
    return _scanned[path]


def batches_of(batch_size, list_file, output_file):
    with open(list_file, encoding="utf-8") as f:
        files = [line.strip() for line in f if line.strip()]
    # Batches are filled folder by folder, each folder's files in their order: a file added or
    # removed moves only the batches of its own folder, so the compiler cache keeps every other
    # batch (filled across the whole list, one new file shifted every batch after it).
    folders = {}
    for path in files:
        folders.setdefault(os.path.dirname(path), []).append(path)
    root = os.path.commonpath(files) if files else ""
    out = []
    for folder, paths in folders.items():
        slug = re.sub(r"[^A-Za-z0-9]+", "_", os.path.relpath(folder, root)).strip("_") or "top"
        slug = "top" if slug == "" else slug
        batches = []  # [using-directives, set of names, [files]]
        placed = []
        for path in paths:
            scanned = scanned_names(path)
            if scanned is None:
                continue
            names, directives = scanned
            for index, (uses, taken, members) in enumerate(batches):
                if uses == directives and len(members) < batch_size and not (taken & names):
                    taken |= names
                    members.append(path)
                    placed.append((index, path))
                    break
            else:
                batches.append([directives, set(names), [path]])
                placed.append((len(batches) - 1, path))
        # A batch of one file gains nothing.
        sizes = {}
        for index, _ in placed:
            sizes[index] = sizes.get(index, 0) + 1
        for index, path in placed:
            if sizes[index] > 1:
                out.append((f"{slug}_{index}", path))
    with open(output_file, "w", encoding="utf-8") as f:
        for batch, path in out:
            f.write(f"{batch} {path}\n")


def main():
    batch_size = int(sys.argv[1])
    pairs = sys.argv[2:]
    if not pairs or len(pairs) % 2:
        sys.exit("usage: unity_groups.py BATCH_SIZE LIST_FILE OUTPUT_FILE [LIST_FILE OUTPUT_FILE ...]")
    for index in range(0, len(pairs), 2):
        batches_of(batch_size, pairs[index], pairs[index + 1])


if __name__ == "__main__":
    main()
