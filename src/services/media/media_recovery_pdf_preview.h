#pragma once

#include <QByteArrayView>
#include <functional>
#include <future>
#include <mutex>

// The PDF preview client of the attachment review. It refuses every document: no page count is
// ever established and no page drawn, so only image candidates can be previewed and adopted.
class MediaRecoveryPdfPreview {
public:
    explicit MediaRecoveryPdfPreview(std::function<bool()> isCurrent);

    // Always throws MediaRecoveryPdfRejected (closing the client first when it is no longer current).
    [[noreturn]] void open(QByteArrayView bytes);
    // Idempotent: every call gives the completion of the first.
    std::shared_future<void> close();

    int generation() const;
    bool isClosed() const;

private:
    std::function<bool()> _isCurrent;
    mutable std::mutex _mutex;
    int _generation = 0;
    bool _closed = false;
    std::shared_future<void> _closeResult;
};
