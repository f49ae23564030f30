#pragma once

#include <QByteArrayView>
#include <QString>

struct sqlite3;

// The page-encryption layer: an SQLite VFS over the unix VFS that reads and writes SQLCipher's
// file format (see src/storage/README.md, "Page format"). The main file, its write-ahead log and its rollback journal
// are encrypted with the page cipher; temporary files live in memory. The layer answers
// PRAGMA key, PRAGMA rekey and PRAGMA cipher_version itself (through the VFS pragma hook).
//
// Two VFS names are registered: one with SQLCipher 4 settings (our files) and one with SQLCipher
// 3 settings (files exchanged with the SQLCipher 3 program). Attached files use the VFS of the
// connection that attaches them.
class CipherVfs {
public:
    static void registerOnce();
    static const char* vfsName(int compat);
    static QString cipherVersion();

    // Keys one schema of an open connection as PRAGMA key would, without the key passing
    // through SQL text. Returns an SQLite result code; on failure *error gets the message.
    static int setKey(sqlite3* db, const char* schema, QByteArrayView keyText, QString* error);
    // Re-encrypts one schema's file under a new key as PRAGMA rekey would (a plaintext file
    // becomes an encrypted one), without the key passing through SQL text.
    static int rekey(sqlite3* db, const char* schema, QByteArrayView keyText, QString* error);

    // A file keyed while still empty gets its page layout (page size and reserve) from the
    // connection before its first write. Our connections call this after a PRAGMA statement
    // and after setKey; a file without it refuses to be written rather than write a page
    // the cipher cannot hold.
    static void applyNewFileLayouts(sqlite3* db);

    // True when a hot rollback journal of the schema's main file failed its check (a record
    // SQLite synced does not authenticate) and its playback was refused: the database and the
    // journal were left as they are.
    static bool journalRefused(sqlite3* db, const char* schema);

    // True when the main file of the schema is served by this layer with a key set.
    static bool isKeyed(sqlite3* db, const char* schema);
};
