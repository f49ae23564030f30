#!/usr/bin/env python3
"""Which way the project's #include arrows run between its layers.

Reads every .h/.cpp under src/, maps each file to its folder (src/services/<x>/ and
src/screens/<x>/ and src/widgets/<x>/ are folders of their own, src/app/ is the composition and
its start-up, above the screens it builds) and each folder to a layer (LAYERS below, lowest first). An arrow is a
distinct pair of folders where a file of the first includes a file of the second. An arrow
from a lower layer to a higher one runs the wrong way.

  tools/layers/include_layers.py [ROOT]            counts, and lists the wrong-way arrows
  tools/layers/include_layers.py --check [ROOT]    exits 1 when a rule below is broken

The rules --check enforces (the ones the code keeps today; the rest is reported only):
  - services never include the composition (src/app), theme, widgets or screens;
  - the sync core (services/sync) includes no record family and nothing of the database service
    but the contracts it offers to the subsystems it is built from (CONTRACTS): it reaches the
    records only through interfaces of its own (SyncDomainRecords and the environment members).
"""
import os
import re
import sys

LAYERS = [
    ("runtime", ["runtime"]),
    ("storage and platform", ["storage", "platform"]),
    ("utils and models", ["utils", "models"]),
    ("service core", ["services", "services/security", "services/registry", "services/perf", "services/transport",
                      "services/sync", "services/clinical_resources"]),
    ("record families", ["services/patients", "services/visits", "services/bills", "services/outreach",
                         "services/appointments", "services/clinical_search", "services/media",
                         "services/csv_import", "services/clinic_users", "services/dental", "services/migration",
                         "services/content", "services/labs", "services/certificates"]),
    ("database service", ["services/local_db"]),
    ("features over the database service", ["services/home", "services/billing", "services/access_gate",
                                            "services/device_setup", "services/sync_bootstrap", "services/drive",
                                            "services/lan", "services/plain_export", "services/record_export"]),
    ("theme", ["theme"]),
    ("widgets", ["widgets"]),
    ("screens", ["screens"]),
    ("the composition and its start-up", ["app"]),
    ("the application's entry", ["entry"]),
]

# What the database service offers the subsystems below it: its schema plug-in slots, the schema
# step and read-binding types, and the feature interfaces they implement for it.
CONTRACTS = {
    "services/local_db/local_db_installer_registry.h",
    "services/local_db/local_db_installer_slot.h",
    "services/local_db/local_db_schema_steps.h",
    "services/local_db/local_db_read_binding.h",
    "services/local_db/local_db_admission_authority.h",
    "services/local_db/local_db_committed_event_sink.h",
    "services/local_db/local_db_csv_import_sessions.h",
    "services/local_db/local_db_features.h",
    "services/local_db/local_db_hosted_services.h",
    "services/local_db/local_db_media_filing.h",
    "services/local_db/local_db_media_recovery_work.h",
    "services/local_db/local_db_open_observer.h",
    "services/local_db/local_db_restore_recovery.h",
    "services/local_db/local_db_sync_bootstrap_factory.h",
}

RECORD_FAMILIES = {"services/patients", "services/visits", "services/bills", "services/outreach",
                   "services/appointments", "services/clinical_search", "services/media", "services/csv_import",
                   "services/local_db"}
UI = {"app", "theme", "widgets", "screens"}


def folder(rel):
    parts = rel.split("/")
    if rel.startswith("app/app_entry."):
        return "entry"
    if len(parts) == 1:
        raise SystemExit("include_layers: a file directly in src/ belongs in a folder: " + rel)
    if parts[0] in ("services",) and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def rank_of(f):
    for i, (_, folders) in enumerate(LAYERS):
        if f in folders:
            return i
    if f.startswith("screens"):
        return rank_of("screens")
    if f.startswith("widgets"):
        return rank_of("widgets")
    if f.startswith("services/"):
        return rank_of("services/home")  # a new feature folder sits with the features until it is placed
    raise SystemExit("include_layers: no layer for folder " + f)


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
    found = arrows(root)
    wrong = {k: v for k, v in found.items()
             if rank_of(k[0]) < rank_of(k[1]) and not all(inc in CONTRACTS for _, inc in v)}
    broken = []
    for (a, b), sites in sorted(found.items()):
        if a.startswith("services") and (b in UI or b.split("/")[0] in UI):
            broken += [f"{s} includes {i} (services never include {b})" for s, i in sites]
        if a == "services/sync" and b in RECORD_FAMILIES:
            broken += [f"{s} includes {i} (the sync core reaches record families through its own interfaces)"
                       for s, i in sites if i not in CONTRACTS]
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
