/*
 * Refuses every PDF, and closing it flips the flag, raises the generation and keeps one already
 * completed future for later calls.
 */
#include "services/media/media_recovery_pdf_preview.h"

#include "services/media/media_recovery_pdf_rejected.h"

MediaRecoveryPdfPreview::MediaRecoveryPdfPreview(std::function<bool()> isCurrent) : _isCurrent(std::move(isCurrent)) {}

void MediaRecoveryPdfPreview::open(QByteArrayView)
{
    bool current = false;
    try {
        // isClosed() has released the mutex before the callback runs, so a callback that asks this
        // object for its state does not deadlock.
        current = !isClosed() && _isCurrent && _isCurrent();
    } catch (...) {
    }
    if (!current)
        close();
    throw MediaRecoveryPdfRejected();
}

std::shared_future<void> MediaRecoveryPdfPreview::close()
{
    std::lock_guard lock(_mutex);
    if (_closeResult.valid())
        return _closeResult;
    _closed = true;
    ++_generation;
    std::promise<void> done;
    done.set_value();
    _closeResult = done.get_future().share();
    return _closeResult;
}

int MediaRecoveryPdfPreview::generation() const
{
    std::lock_guard lock(_mutex);
    return _generation;
}

bool MediaRecoveryPdfPreview::isClosed() const
{
    std::lock_guard lock(_mutex);
    return _closed;
}
