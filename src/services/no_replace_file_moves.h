#pragma once

#include <QString>
#include <optional>

// Renames and links that never replace an existing entry: every move of a clinic file (setting
// a database aside, keeping a converted file, moving older data into the data root) must leave
// whatever already sits at the target untouched. On Linux a rename is renameat2 with
// RENAME_NOREPLACE; where the file system does not support that flag, a file is moved by
// link-then-unlink (link never replaces either) and a folder by rename after checking that the
// target is absent.
//
// Failures are answered as the system's error text (strerror), never thrown, so that callers
// decide whether one failed move stops them.
class NoReplaceFileMoves {
public:
    NoReplaceFileMoves() = delete;

    // Moves from to to within one file system. An existing target fails with EEXIST's text.
    static std::optional<QString> rename(const QString& from, const QString& to);
    // A second name for a file (a hard link); an existing target fails.
    static std::optional<QString> hardLink(const QString& from, const QString& to);
    // Flushes a folder's entries (after renames) to the disk; failures are ignored.
    static void syncDirectory(const QString& folder);
    // True when something (a file, folder or link, even a dangling one) has this name. A
    // status that cannot be read (other than "no such entry") is the StateError
    // "clinic_file_status_unreadable".
    static bool entryExists(const QString& path);
};
