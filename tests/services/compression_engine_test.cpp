/*
 * Exercises the compressed form of patient text from both ends: the exact bytes that compression
 * yields, and the two ways of decoding them. Strict decoding answers a bad input by throwing
 * FormatError with a short code, while lenient decoding answers the same input with an empty
 * string and a log line. Most cases start from a good stream made by the engine and damage one
 * part of it. zlib and Qt's own compressor serve as outside references, so an encoder and decoder
 * that merely agreed with each other would not pass.
 */
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "services/compression_engine.h"
#include "support/thrown_message.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {
QString strictRefusal(const QByteArray& bytes)
{
    return thrownMessage<FormatError>([&] { CompressionEngine::decompressTextStrict(bytes); });
}

TEST(CompressionEngine, TextRoundTripsAsAZlibStreamAtLevelOne)
{
    EXPECT_TRUE(CompressionEngine::compressText(QString()).isEmpty());
    EXPECT_EQ(CompressionEngine::decompressText(QByteArray()), QString());
    // Python's zlib.compress(b"hello", 1): a plain RFC 1950 stream (78 01 header for
    // level 1), no Qt length prefix.
    EXPECT_EQ(CompressionEngine::compressText(QStringLiteral("hello")).toHex(), "7801cb48cdc9c90700062c0215");
    // The samples cover one-byte and multi-byte UTF-8, a leading U+FEFF that must survive as text,
    // and a run longer than the 32 KiB zlib window.
    for (const QString& text : {QStringLiteral("hello"), QString::fromUtf16(u"\u0930\u094b\u0917\u0940 \u0915\u094b \u092c\u0941\u0916\u093e\u0930 \u0939\u0948"),
                                QString::fromUtf16(u"\ufeffstarts with a BOM"), QString(70000, u'a')}) {
        const QByteArray packed = CompressionEngine::compressText(text);
        EXPECT_EQ(CompressionEngine::decompressTextStrict(packed), text);
        EXPECT_EQ(CompressionEngine::decompressText(packed), text);
    }
}

// The compressor is reused from text to text: each result must be the bytes of a fresh
// level-1 stream, whatever came before (a long text, a repetitive one, a short one after them).
TEST(CompressionEngine, EachTextIsTheSameStreamAsAFreshCompressor)
{
    // The road address appears twice with another text between, so state left over from an earlier
    // call would change its second stream.
    const QStringList texts{QString(70000, u'a'), QStringLiteral("12 MG Road, Ward 4"),
                            QString::fromUtf16(u"\u0930\u093e\u092e 12"), QStringLiteral("12 MG Road, Ward 4"),
                            QStringLiteral("x")};
    for (const QString& text : texts) {
        const QByteArray utf8 = text.toUtf8();
        uLongf size = compressBound(uLong(utf8.size()));
        QByteArray fresh(qsizetype(size), Qt::Uninitialized);
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(fresh.data()), &size,
                            reinterpret_cast<const Bytef*>(utf8.constData()), uLong(utf8.size()), 1),
                  Z_OK);
        // compress2 has put the real length in size; the rest of the buffer is uninitialised and
        // must not enter the comparison.
        fresh.truncate(qsizetype(size));
        EXPECT_EQ(CompressionEngine::compressText(text).toHex(), fresh.toHex()) << text.left(20).toStdString();
    }
}

TEST(CompressionEngine, StrictDecodingRefusesDamagedStreams)
{
    const QByteArray good = CompressionEngine::compressText(QStringLiteral("penicillin allergy"));
    QByteArray badAdler = good;
    // The Adler-32 is the last four bytes, so this stream inflates completely before the mismatch
    // can show.
    badAdler[badAdler.size() - 1] = char(badAdler.back() ^ 1);
    QByteArray badHeaderCheck = good;
    // The two header bytes must form a multiple of 31: 0x7801 is 31 * 991, while 0x7800 leaves a
    // remainder.
    badHeaderCheck[1] = char(badHeaderCheck[1] ^ 1);
    // 78 BB: a valid header check that asks for a preset dictionary.
    const QByteArray dictionary = QByteArray::fromHex("78bb00000001") + good.mid(2);
    // qCompress puts a four-byte big-endian length in front; for these 18 characters it is 00 00
    // 00 12, which is no zlib header.
    const QByteArray qtFramed = qCompress(QByteArray("penicillin allergy"), 1);

    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"first byte 0x89", QByteArray::fromHex("89") + good.mid(1)},
        {"window above 32 KiB", QByteArray::fromHex("88") + good.mid(1)},
        {"wrong Adler-32", badAdler},
        {"bad header check", badHeaderCheck},
        {"preset dictionary", dictionary},
        {"truncated", good.left(good.size() - 3)},
        {"trailing garbage", good + "xy"},
        {"Qt length prefix", qtFramed},
        {"one byte", QByteArray::fromHex("78")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strictRefusal(c.bytes), u"compressed_patient_text_invalid") << c.what;
        EXPECT_EQ(CompressionEngine::decompressText(c.bytes), QString()) << c.what;
    }
}

TEST(CompressionEngine, ConcatenatedStreamsAreAppended)
{
    // Each part keeps its own header and checksum, so the decoder has to start again after the
    // first stream ends.
    const QByteArray two = CompressionEngine::compressText(QStringLiteral("first ")) +
        CompressionEngine::compressText(QStringLiteral("second"));
    EXPECT_EQ(CompressionEngine::decompressTextStrict(two), u"first second");
}

TEST(CompressionEngine, InvalidUtf8InsideAValidStream)
{
    // zlib streams of C0 80 (overlong) and ED A0 80 (encoded surrogate), from Python.
    for (const char* hex : {"78013bd0000002020141", "78017bbba00100048a020e"}) {
        const QByteArray bytes = QByteArray::fromHex(hex);
        EXPECT_EQ(strictRefusal(bytes), u"compressed_patient_text_utf8_invalid") << hex;
        EXPECT_EQ(CompressionEngine::decompressText(bytes), QString());
    }
}

TEST(CompressionEngine, InflationIsBounded)
{
    // 17 MiB of zeros packs into a few KiB; unpacked it passes the bound.
    const QByteArray bomb = qCompress(QByteArray(17 * 1024 * 1024, 'a'), 9).mid(4);
    EXPECT_LT(bomb.size(), 64 * 1024);
    EXPECT_EQ(strictRefusal(bomb), u"compressed_patient_text_invalid");
}

TEST(CompressionEngine, LenientDecodingLogsOnlyTheCode)
{
    QStringList lines;
    DebugLog::setEnabled(true);
    DebugLog::setSink([&](const QString& line) { lines << line; });
    CompressionEngine::decompressText(QByteArray::fromHex("89aabbcc"));
    // The sink refers to a local list, so it is removed before the assertions, where an early
    // return could leave it installed.
    DebugLog::setSink(nullptr);
    DebugLog::setEnabled(false);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(u"Decompression error: compressed_patient_text_invalid"));
}
} // namespace
