/*
 * Collects chunks in memory up to a fixed limit, refusing a bad limit or declared length before
 * any chunk is taken and an oversized chunk before it is stored.
 */
#include "services/registry/default_bounded_byte_stream.h"

#include "services/registry/bounded_byte_stream_exception.h"

DefaultBoundedByteStream::DefaultBoundedByteStream(std::int64_t maxBytes, QString code,
                                                   std::optional<std::int64_t> declaredBytes)
    : _max(maxBytes), _code(std::move(code))
{
    // A limit of 0 is valid and admits only empty content.
    if (_max < 0)
        throw BoundedByteStreamException(QStringLiteral("content_stream_limit_invalid"));
    if (declaredBytes)
        declare(*declaredBytes);
}

void DefaultBoundedByteStream::declare(std::int64_t declaredBytes)
{
    if (declaredBytes < 0 || declaredBytes > _max)
        throw BoundedByteStreamException(_code);
}

void DefaultBoundedByteStream::accept(QByteArrayView chunk)
{
    // Compares with the room left, which avoids a sum that could overflow: with a limit of 10 and
    // 8 bytes held, 2 more fit and 3 throw.
    if (chunk.size() > _max - std::int64_t(_bytes.size()))
        throw BoundedByteStreamException(_code);
    _bytes.append(chunk);
}

QByteArray DefaultBoundedByteStream::enforce(const std::vector<QByteArray>& chunks, std::int64_t maxBytes,
                                             const QString& code, std::optional<std::int64_t> declaredBytes)
{
    DefaultBoundedByteStream stream(maxBytes, code, declaredBytes);
    for (const QByteArray& chunk : chunks)
        stream.accept(chunk);
    return stream.take();
}
