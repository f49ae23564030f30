#pragma once

// The page-encryption layer as halvyra-sql loads it: a module beside the shell, loaded only
// for a file the plain SQLite engine cannot serve alone (an encrypted or new file, a key
// statement, an ATTACH). It carries the application's storage layer and Qt with it, which
// the shell's start on an unencrypted file does without.

struct sqlite3;

#define HALVYRA_SQL_CIPHER_MODULE "libhalvyra-sql-cipher.so"

extern "C" {
// Opens path (the bytes the shell was given) through the encryption layer's VFS of the given
// SQLCipher settings (3 or 4), read-write, created when missing, as the application's storage
// opens a file. SQLITE_OK with *db set, or an SQLite code with *error set (sqlite3_malloc'ed
// text; the caller frees it with sqlite3_free).
using HalvyraSqlCipherOpen = int (*)(const char* path, int compat, sqlite3** db, char** error);
// After a PRAGMA statement: a file keyed while still empty takes its page layout.
using HalvyraSqlCipherAfterPragma = void (*)(sqlite3* db);
}
