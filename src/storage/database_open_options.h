#pragma once

#include "runtime/secure_buffer.h"

#include <functional>
#include <optional>

class Database;

// How DatabaseFactory::open opens a file. Callbacks run on the database worker, with the
// database they receive usable inline.
struct DatabaseOpenOptions {
    // The key (passphrase, or x'<64 hex>' / x'<96 hex>'), UTF-8. Empty: a plain file.
    SecureBuffer key;
    int cipherCompat = 4;  // SQLCipher settings: 4 (ours) or 3
    bool readOnly = false;
    // A second open of the same path returns the open handle instead of a new connection.
    bool singleInstance = true;
    // How long a statement waits for a lock another connection or process holds (a reader of
    // the file, a hot journal's playback) before it fails with "database is locked".
    int busyTimeoutMs = 5000;
    // With a version: onCreate (user_version 0), onUpgrade or onDowngrade run in one
    // transaction that then sets user_version to it.
    std::optional<int> version;
    std::function<void(Database&)> onConfigure;
    std::function<void(Database&, int version)> onCreate;
    std::function<void(Database&, int oldVersion, int newVersion)> onUpgrade;
    std::function<void(Database&, int oldVersion, int newVersion)> onDowngrade;
    std::function<void(Database&)> onOpen;
};
