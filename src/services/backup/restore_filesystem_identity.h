#pragma once

#include <QString>
#include <optional>

// What a restore source file looks like from outside: its kind, size, modification time and
// status-change time (both in microseconds since the epoch), read with lstat so that a link is
// never taken for the file it points to.
struct RestoreFilesystemIdentity {
    QString kind;  // "file" for a regular file, "link", "directory" or "other"
    qint64 size = 0;
    qint64 modified = 0;
    qint64 changed = 0;

    // The identity of the entry at path, or nothing when nothing is there; errno-level failures
    // other than a missing entry also give nothing with `failed` set.
    static std::optional<RestoreFilesystemIdentity> of(const QString& path, bool* failed = nullptr);
    // True only when an entry exists at path and its identity equals this one.
    bool matches(const QString& path) const;
    // kind|size|modified|changed
    QString fingerprint() const;
    bool operator==(const RestoreFilesystemIdentity&) const = default;
};
