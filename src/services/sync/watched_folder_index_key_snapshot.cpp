/*
 * Carries the result of an earlier key read, either a key or an exception, to the place that needs
 * it, where read returns the one or throws the other.
 */
#include "services/sync/watched_folder_index_key_snapshot.h"

#include "runtime/argument_error.h"

WatchedFolderIndexKeySnapshot::WatchedFolderIndexKeySnapshot(std::optional<QString> key, std::exception_ptr error)
    : _key(std::move(key)), _error(std::move(error))
{
}

WatchedFolderIndexKeySnapshot WatchedFolderIndexKeySnapshot::ofKey(std::optional<QString> key)
{
    return WatchedFolderIndexKeySnapshot(std::move(key), nullptr);
}

WatchedFolderIndexKeySnapshot WatchedFolderIndexKeySnapshot::ofFailure(std::exception_ptr error)
{
    // A null error would make the snapshot look like a successful read of a key that was never
    // set.
    if (!error)
        throw ArgumentError(QStringLiteral("error"), QStringLiteral("A failed read needs its error."));
    return WatchedFolderIndexKeySnapshot(std::nullopt, std::move(error));
}

std::optional<QString> WatchedFolderIndexKeySnapshot::read() const
{
    if (_error)
        std::rethrow_exception(_error);
    return _key;
}
