#pragma once

#include <string>

struct CipherVfsFile;

// PRAGMA rekey: re-encrypts a database under a new key, and also turns a plaintext file into an
// encrypted one. The reserve of an encrypted page differs from a plaintext one, so the data is
// copied logically into a new file (schema, rows, indexes, views, triggers, virtual tables,
// user_version), the row counts of both are compared, and the new image replaces the old one
// in place under an exclusive lock. The image is complete and synced, and renamed to its
// "ready" name, before the first byte of the old file changes: an open that finds the ready
// image finishes the copy, one that finds only an unfinished image discards it. A kill at any
// moment therefore leaves the old file under the old key or the new one under the new key.
//
// The connection that asks keeps working with the new key: the file stays the same inode, and
// the new header's change counter and schema cookie differ from the old ones, so the
// connection drops its page cache and re-reads the schema.
class CipherRekey {
public:
    // Called from the pragma hook of the connection's main file. Returns an SQLite code; on
    // failure *error gets the message and the file is unchanged.
    static int run(CipherVfsFile* file, const char* keyText, std::string* error);
};
