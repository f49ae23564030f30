/*
 * Joins the chunks of a reply into one array, with the stream counting bytes against the limit.
 */
#include "services/registry/registry_dental_authority_response_reader.h"

#include "services/registry/default_bounded_byte_stream.h"

QByteArray RegistryDentalAuthorityResponseReader::read(const std::vector<QByteArray>& chunks,
                                                       std::optional<std::int64_t> declaredLength,
                                                       std::chrono::microseconds remaining)
{
    DefaultBoundedByteStream stream(MaxBytes, QString::fromLatin1(LimitCode), declaredLength);
    // Tested once, before the first chunk: 1 microsecond left is enough, 0 or a negative rest is
    // not.
    if (remaining.count() < 1)
        throw RegistryDentalAuthorityRequestTimeout();
    for (const QByteArray& chunk : chunks)
        stream.accept(chunk);
    return stream.take();
}
