#pragma once

#include <QString>
#include <exception>
#include <optional>

// What the store read, before the apply transaction, of the key that keys the imaging
// watched-folder index (the secure setting "clinical_media_key_v1"): the key (absent when it
// was never set), or the failure of the read. The apply engine reads it only when it writes a
// patient erasure barrier, so a barrier that is a duplicate, stale or refused is decided as any
// other event even when the key could not be read.
class WatchedFolderIndexKeySnapshot {
public:
    static WatchedFolderIndexKeySnapshot ofKey(std::optional<QString> key);
    // ArgumentError "error" for a null exception.
    static WatchedFolderIndexKeySnapshot ofFailure(std::exception_ptr error);

    // The key read, or the read's failure thrown again (the same exception object).
    std::optional<QString> read() const;
    bool failed() const { return static_cast<bool>(_error); }

private:
    WatchedFolderIndexKeySnapshot(std::optional<QString> key, std::exception_ptr error);

    std::optional<QString> _key;
    std::exception_ptr _error;
};
