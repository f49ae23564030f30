/*
 * Guards the plaintext with one mutex and gives it up in a single one-way step from valid to
 * invalid. Readers use the bytes under that mutex, so invalidation waits for them. Destruction
 * takes the same step, so listeners still registered are told then too.
 */
#include "services/attachment_recovery/media_recovery_preview.h"

MediaRecoveryPreview::MediaRecoveryPreview(MediaRecoveryContext context, DriveMediaDescriptor candidate,
                                           MediaRestoreAuthority authority, SecureBuffer bytes,
                                           std::optional<QMap<QString, SqlValue>> documentRow)
    : _context(std::move(context)),
      _candidate(std::move(candidate)),
      _authority(std::move(authority)),
      _bytes(std::move(bytes)),
      _documentRow(std::move(documentRow))
{
}

MediaRecoveryPreview::~MediaRecoveryPreview() { invalidate(); }

bool MediaRecoveryPreview::isValid() const { return _valid.load(); }

bool MediaRecoveryPreview::withBytes(const std::function<void(QByteArrayView)>& use) const
{
    std::lock_guard lock(_mutex);
    if (!_valid)
        return false;
    // Runs with the mutex held: calling withBytes, onInvalidated or invalidate on this preview
    // from the callback would deadlock, while isValid takes no lock.
    use(_bytes.view());
    return true;
}

void MediaRecoveryPreview::onInvalidated(std::function<void()> listener)
{
    {
        std::lock_guard lock(_mutex);
        if (_valid) {
            _listeners.append(std::move(listener));
            return;
        }
    }
    listener();
}

void MediaRecoveryPreview::invalidate()
{
    QList<std::function<void()>> listeners;
    {
        std::lock_guard lock(_mutex);
        if (!_valid)
            return;
        _valid = false;
        _bytes.clear();
        _documentRow.reset();
        // Moved out so that listeners run unlocked and may call back into the preview.
        listeners.swap(_listeners);
    }
    for (const auto& listener : listeners) {
        try {
            listener();
        } catch (...) {
        }
    }
}
