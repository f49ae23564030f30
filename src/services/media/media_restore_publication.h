#pragma once

#include <QString>
#include <functional>
#include <optional>

// What a receiver of a media file (a peer's file, a Drive restore, an incoming "MEDIA_SYNC")
// hands to a publish step: the callback puts the file in place and does the receiver's
// bookkeeping, run synchronously inside the publishing transaction; the sealed hash, when
// present, is recorded as the path's local publication.
//
// A callback that moves files must be able to undo its move: `undo` is run when the
// transaction does not commit after the callback ran, and `settle` once it has committed.
struct MediaRestorePublication {
    std::function<void()> callback;
    std::optional<QString> sealedHash;
    std::function<void()> undo;
    std::function<void()> settle;

    void operator()() const
    {
        if (callback)
            callback();
    }
};
