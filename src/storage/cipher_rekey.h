#pragma once

#include <string>

struct CipherVfsFile;

// PRAGMA rekey: re-encrypts a database under a new key, and also turns a plaintext file into an
// encrypted one. The reserve of an encrypted page differs from a plaintext one, so the data is
// copied logically into a new file (schema, rows, indexes, views, triggers, virtual tables,
// user_version), the row counts of both are compared, and the new image replaces the old one
// in place under an exclusive lock. The image is complete and synced, a check record that ties
// it to this database file is written and synced, and the image is renamed to its "ready"
// name, before the first byte of the old file changes; the copy then writes the file's head
// (page 1) last. An open that finds the ready image finishes the copy only when the check
// proves the image whole and made for this file (else the image is set aside under another
// name and the file opened as it is); one that finds only an unfinished image discards it. A
// kill at any moment therefore leaves the old file under the old key or the new one under the
// new key.
//
// The connection that asks keeps working with the new key: the file stays the same inode, and
// the new header's change counter and schema cookie differ from the old ones, so the
// connection drops its page cache and re-reads the schema.
class CipherRekey {
public:
    // Called from the pragma hook of the connection's main file. Returns an SQLite code; on
    // failure *error gets the message and the file is unchanged.
    static int run(CipherVfsFile* file, const char* keyText, std::string* error);

    // The steps after which a kill leaves a distinct state of the files.
    enum class Step {
        ScratchBuilt,      // the image is complete under its scratch name
        CheckWritten,      // its check record is synced
        Committed,         // it is named ready
        TailPartlyCopied,  // the first piece past the head is over the file
        TailCopied,        // all of it past the head, synced
        HeadWritten,       // and the head
        ImageInPlace,      // cut to size and synced
        ReadyRemoved,      // the ready image is gone, the check not yet
    };
    // Tests: the next rekey stops after step (as a kill there would: no clean-up, the old key
    // stays with the connection); -1 for none.
    static void stopAtForTesting(int step);
};
