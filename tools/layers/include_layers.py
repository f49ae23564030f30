#!/usr/bin/env python3
"""Which way the project's #include arrows run between its layers.

Reads the layer table (tools/layers/layers.txt, the one the build makes its layer libraries
from), every .h/.cpp under src/, maps each file to its folder (src/services/<x>/ is a folder of
its own, "services" the files directly in src/services, src/screens/<x> and src/widgets/<x>
belong to screens and widgets, src/app/app_entry.* is the application's entry) and each folder
to its layer. An arrow is a distinct pair of folders where a file of the first includes a file
of the second. An arrow runs the wrong way when the second folder is in no layer the first one's
layer builds on.

  tools/layers/include_layers.py [ROOT]            counts, and lists the wrong-way arrows
  tools/layers/include_layers.py --check [ROOT]    exits 1 when an include breaks a rule below

The rules --check enforces:
  - every include stays within the layers its file's layer builds on (what the build enforces
    too, since each layer compiles against an include root of only those layers' folders);
  - the sync core (services/sync) includes no record family (the table's "families") and nothing
    of the database service but its contracts (the table's "contracts"): it reaches the records
    only through interfaces of its own (SyncDomainRecords and the environment members); the
    table's "reach" lines are the includes still to be turned into such interfaces, and a listed
    one that is gone fails the check too;
  - services never include the composition (src/app), the design system (theme, widgets) or screens.
"""
import os
import re
import sys

TABLE = os.path.join("tools", "layers", "layers.txt")
UI = {"app", "entry", "theme", "widgets", "screens"}


def read_table(root):
    """[(layer, folders, layers below)] lowest first, the record families, the contracts, the
    sync core's listed reaches into the families."""
    layers, families, contracts, reaches = [], set(), set(), set()
    named, rest = set(), None
    with open(os.path.join(root, TABLE)) as fh:
        for raw in fh:
            line = raw.split("#", 1)[0].strip()
            if line.startswith("layer "):
                head, below = line[len("layer "):].split(":", 1)
                name, *folders = head.split()
                if "services/*" in folders:
                    folders.remove("services/*")
                    rest = name
                named.update(folders)
                layers.append((name, folders, below.split()))
            elif line.startswith("families "):
                families.update(line[len("families "):].split())
            elif line.startswith("contracts "):
                contracts.update(line[len("contracts "):].split())
            elif line.startswith("reach "):
                site, header = line[len("reach "):].split()
                reaches.add((site, header))
    if rest:
        services = os.path.join(root, "src", "services")
        extra = sorted("services/" + d for d in os.listdir(services)
                       if os.path.isdir(os.path.join(services, d)) and "services/" + d not in named)
        layers = [(n, f + extra if n == rest else f, b) for n, f, b in layers]
    return layers, families, contracts, reaches


def folder(rel):
    parts = rel.split("/")
    if rel.startswith("app/app_entry."):
        return "entry"
    if len(parts) == 1:
        raise SystemExit("include_layers: a file directly in src/ belongs in a folder: " + rel)
    if parts[0] == "services" and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def arrows(root):
    src = os.path.join(root, "src")
    found = {}
    for d, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(d, name), src)
            a = folder(rel)
            with open(os.path.join(d, name), errors="ignore") as fh:
                for line in fh:
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    inc = m.group(1)
                    if "/" not in inc:
                        local = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                        inc = local if os.path.exists(os.path.join(src, local)) else inc
                    if not os.path.exists(os.path.join(src, inc)):
                        continue
                    b = folder(inc)
                    if a != b:
                        found.setdefault((a, b), []).append((rel, inc))
    return found


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    layers, records, contracts, reaches = read_table(root)
    layer_of = {f: name for name, folders, _ in layers for f in folders}
    below = {name: set(b) | {name} for name, _, b in layers}

    def owner(rel):
        f = folder(rel)
        if f not in layer_of:
            raise SystemExit(f"include_layers: no layer for folder {f} (name it in {TABLE})")
        return layer_of[f]

    found = arrows(root)
    wrong, broken = {}, []
    for (a, b), sites in sorted(found.items()):
        bad = [(s, i) for s, i in sites if owner(i) not in below[owner(s)]]
        if bad:
            wrong[(a, b)] = bad
            broken += [f"{s} includes {i} ({owner(s)} does not build on {owner(i)})" for s, i in bad]
        if a.startswith("services") and b.split("/")[0] in UI | {"entry"}:
            broken += [f"{s} includes {i} (services never include {b})" for s, i in sites]
        if a == "services/sync" and b in records:
            broken += [f"{s} includes {i} (the sync core reaches record families through its own interfaces)"
                       for s, i in sites if i not in contracts and (s, i) not in reaches]
    seen = {site for sites in found.values() for site in sites}
    broken += [f"{s} no longer includes {i}: remove its reach line from {TABLE}" for s, i in sorted(reaches - seen)]
    print(f"{len(found)} arrows between folders, {len(wrong)} from a lower layer to a higher one")
    if not check:
        for (a, b) in sorted(wrong):
            print(f"  {a} -> {b}: " + ", ".join(sorted({s for s, _ in wrong[(a, b)]})))
    if broken:
        print(f"{len(broken)} includes break a layer rule:")
        for line in broken:
            print("  " + line)
    return 1 if (check and broken) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
