#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

// Collects a reply body chunk by chunk while its running total stays within a
// bound. The chunk that would take it over the bound throws
// BoundedByteStreamException(code), and the caller then cancels the source. A
// declared length (Content-Length) that is negative or over the bound fails at
// once; a negative bound is "content_stream_limit_invalid".
class DefaultBoundedByteStream {
public:
    DefaultBoundedByteStream(std::int64_t maxBytes, QString code, std::optional<std::int64_t> declaredBytes = std::nullopt);

    // Called when a declared length becomes known after construction.
    void declare(std::int64_t declaredBytes);
    void accept(QByteArrayView chunk);
    std::int64_t total() const noexcept { return _bytes.size(); }
    QByteArray take() { return std::move(_bytes); }

    // The whole stream at once: every chunk in order, or the failure above.
    static QByteArray enforce(const std::vector<QByteArray>& chunks, std::int64_t maxBytes, const QString& code,
                              std::optional<std::int64_t> declaredBytes = std::nullopt);

private:
    std::int64_t _max;
    QString _code;
    QByteArray _bytes;
};
