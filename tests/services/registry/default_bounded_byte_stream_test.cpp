/*
 * Runs DefaultBoundedByteStream::enforce over a table of chunks, bounds and declared lengths,
 * comparing the error message or "<accepted>", then checks the joined bytes.
 */
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/default_bounded_byte_stream.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

TEST(DefaultBoundedByteStream, PassesChunksUpToTheBoundAndRefusesTheChunkBeyond)
{
    const QString code = QStringLiteral("registry_response_too_large");
    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        std::int64_t max;
        std::optional<std::int64_t> declared;
        const char* outcome;
    };
    const QByteArray k16(16'384, 'x');
    // The bound itself is allowed: 10,000 + 6,384 bytes reach 16,384 and pass, while 16,385 fail
    // as two chunks or as one. The declared-length refusals have no chunks, so the declaration
    // alone decides them. A negative bound gets its own code, not the caller's.
    const Case cases[] = {
        {"exactly the bound", {k16.left(10'000), k16.mid(10'000)}, 16'384, std::nullopt, "<accepted>"},
        {"one byte over", {k16, QByteArray("y")}, 16'384, std::nullopt, "registry_response_too_large"},
        {"one large chunk", {QByteArray(16'385, 'x')}, 16'384, std::nullopt, "registry_response_too_large"},
        {"empty chunks and a zero bound", {QByteArray(), QByteArray()}, 0, std::nullopt, "<accepted>"},
        {"declared length over the bound", {}, 2048, 2049, "registry_response_too_large"},
        {"negative declared length", {}, 2048, -1, "registry_response_too_large"},
        {"declared length within the bound", {QByteArray("ab")}, 2048, 2, "<accepted>"},
        {"negative bound", {QByteArray("a")}, -1, std::nullopt, "content_stream_limit_invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage<BoundedByteStreamException>(
                      [&] { DefaultBoundedByteStream::enforce(c.chunks, c.max, code, c.declared); }),
                  QString::fromUtf8(c.outcome))
            << c.name;

    // Four bytes meet a bound of 4; the empty chunk adds nothing and does not end the stream.
    EXPECT_EQ(DefaultBoundedByteStream::enforce({"ab", "", "cd"}, 4, code), QByteArray("abcd"));
}
