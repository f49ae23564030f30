#pragma once

#include "runtime/secure_buffer.h"
#include "services/attachment_recovery/media_recovery_context.h"
#include "services/media/media_restore_authority.h"
#include "services/security/drive_media_descriptor.h"
#include "storage/sql_value.h"

#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

// One prepared recovery candidate: the context it was prepared under, the descriptor, the
// path's restore authority with its single owner, the downloaded plaintext and, for a document
// owner, the document row as read then. It is valid until the adoption command cancels it;
// invalidating wipes the plaintext, forgets the row copy and tells the listeners once.
class MediaRecoveryPreview {
public:
    ~MediaRecoveryPreview();
    MediaRecoveryPreview(const MediaRecoveryPreview&) = delete;
    MediaRecoveryPreview& operator=(const MediaRecoveryPreview&) = delete;

    const DriveMediaDescriptor& candidate() const { return _candidate; }
    const MediaRecoveryOwner& owner() const { return *_authority.owner; }
    bool isValid() const;
    // Runs `use` on the plaintext while the preview is valid (the plaintext cannot be wiped
    // meanwhile); false without running it once the preview is invalid.
    bool withBytes(const std::function<void(QByteArrayView bytes)>& use) const;
    // Called once, on the invalidating thread, when the preview goes invalid (at once when it
    // already is).
    void onInvalidated(std::function<void()> listener);

private:
    friend class MediaRecoveryAdoptionCommand;
    MediaRecoveryPreview(MediaRecoveryContext context, DriveMediaDescriptor candidate, MediaRestoreAuthority authority,
                         SecureBuffer bytes, std::optional<QMap<QString, SqlValue>> documentRow);
    void invalidate();

    const MediaRecoveryContext _context;
    const DriveMediaDescriptor _candidate;
    const MediaRestoreAuthority _authority;
    mutable std::mutex _mutex;
    SecureBuffer _bytes;
    std::optional<QMap<QString, SqlValue>> _documentRow;
    // Read without the lock, so that a currency check made while the bytes are in use can ask.
    std::atomic<bool> _valid{true};
    QList<std::function<void()>> _listeners;
};
