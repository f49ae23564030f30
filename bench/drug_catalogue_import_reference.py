# The reference for drug_catalogue_bench: Python's sqlite3 inserting the same rows with executemany
# into the catalogue's schema and triggers, 2,000 rows a transaction. Usage: <db path> <JSON lines file>.
import sqlite3, json, time, os, sys, re
path = sys.argv[1]
lines = open(sys.argv[2]).read().splitlines()
if os.path.exists(path): os.remove(path)
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA recursive_triggers = ON")
db.executescript("""
CREATE TABLE drugs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, composition TEXT, type TEXT, manufacturer TEXT, source TEXT NOT NULL DEFAULT '', licence TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_drug_name ON drugs(name);
CREATE INDEX idx_drug_comp ON drugs(composition);
CREATE UNIQUE INDEX idx_drug_name_unique ON drugs(name);
CREATE VIRTUAL TABLE drugs_fts USING fts5(name, composition, content='drugs', content_rowid='id', tokenize='trigram');
CREATE TRIGGER drugs_fts_ai AFTER INSERT ON drugs BEGIN INSERT INTO drugs_fts(rowid, name, composition) VALUES (new.id, new.name, new.composition); END;
CREATE TRIGGER drugs_fts_ad AFTER DELETE ON drugs BEGIN INSERT INTO drugs_fts(drugs_fts, rowid, name, composition) VALUES ('delete', old.id, old.name, old.composition); END;
CREATE TRIGGER drugs_fts_au AFTER UPDATE ON drugs BEGIN INSERT INTO drugs_fts(drugs_fts, rowid, name, composition) VALUES ('delete', old.id, old.name, old.composition); INSERT INTO drugs_fts(rowid, name, composition) VALUES (new.id, new.name, new.composition); END;
CREATE TABLE drug_ingredients (drug_id INTEGER NOT NULL, ordinal INTEGER NOT NULL, ingredient TEXT NOT NULL, ingredient_key TEXT NOT NULL, strength TEXT NOT NULL DEFAULT '', unit TEXT NOT NULL DEFAULT '', confident INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (drug_id, ordinal));
CREATE INDEX idx_drug_ingredient_key ON drug_ingredients (ingredient_key);
CREATE TRIGGER drug_ingredients_ad AFTER DELETE ON drugs BEGIN DELETE FROM drug_ingredients WHERE drug_id = old.id; END;
""")
rows = [json.loads(l) for l in lines if l.strip()]
t0 = time.perf_counter()
for start in range(0, len(rows), 2000):
    chunk = rows[start:start+2000]
    db.execute("BEGIN IMMEDIATE")
    db.executemany("INSERT OR REPLACE INTO drugs (name, composition, type, manufacturer, source, licence) VALUES (?,?,?,?,?,?)",
        [(r["name"], r.get("composition",""), r.get("type",""), r.get("manufacturer",""), r.get("source",""), r.get("licence","")) for r in chunk])
    db.execute("COMMIT")
t1 = time.perf_counter()
print(f"python_import_ms {1000*(t1-t0):.0f} rows {db.execute('select count(*) from drugs').fetchone()[0]} sqlite {sqlite3.sqlite_version}")
