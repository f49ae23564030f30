/*
 * Drives the text decoder with in-memory sources whose chunk size, reported length and failures
 * are scripted. Decoding has two phases: open probes the start of the source and settles the
 * encoding, then the returned text stream opens the source again and decodes it lazily. The source
 * counts its opens, so 1 means the probe and 2 the full read. Many cases turn on which phase
 * reports a fault, and on text before the fault still being delivered.
 */
#include "services/csv_import/csv_decode_exception.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_text_decoder.h"

#include "csv_test_support.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using csvtest::MemoryByteSource;
using csvtest::readAll;
using csvtest::source;

namespace {

// Both notes are compared word for word, so a change of wording in the decoder has to be made here
// too.
const QString kUtf16Note = QStringLiteral("Detected UTF-16 without a byte-order mark.");
const QString kWindows1252Note = QStringLiteral("Decoded using the Windows-1252 fallback.");

// Writes one 16-bit unit at a time without a mark, so a character outside the basic plane comes
// out as its two surrogates. The euro sign, U+20AC, gives AC 20 when little is true and 20 AC
// otherwise.
QByteArray utf16(const QString& text, bool little)
{
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char lo = char(u & 0xFF);
        const char hi = char(u >> 8);
        out.append(little ? lo : hi);
        out.append(little ? hi : lo);
    }
    return out;
}

struct Decoded {
    CsvEncodingKind encoding;
    std::optional<QString> note;
    QString text;
};

// Runs both phases, so an exception from here may come from the probe or from the full read. Tests
// that must tell them apart call open themselves.
Decoded decodeAll(std::shared_ptr<MemoryByteSource> src, CsvCancellationToken token = {})
{
    CsvDecodedStream stream = CsvTextDecoder().open(src, token);
    return {stream.encoding, stream.note, readAll(*stream.text)};
}

TEST(CsvTextDecoder, DetectsMarksAndInfersEncodings)
{
    const QString sample = QStringLiteral("Name,Phone\nAsha,9876543210\n");
    struct Case {
        const char* what;
        QByteArray bytes;
        CsvEncodingKind encoding;
        std::optional<QString> note;
        QString text;
    };
    // A mark decides the encoding without a note and is left out of the text. UTF-16 found without
    // a mark and the 1252 fallback carry a note, while plain UTF-8 does not.
    const std::vector<Case> cases = {
        {"empty file", QByteArray(), CsvEncodingKind::utf8, std::nullopt, QString()},
        {"UTF-8 mark only", QByteArray("\xEF\xBB\xBF"), CsvEncodingKind::utf8, std::nullopt, QString()},
        {"UTF-16 LE mark only", QByteArray("\xFF\xFE"), CsvEncodingKind::utf16LittleEndian, std::nullopt, QString()},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + sample.toUtf8(), CsvEncodingKind::utf8, std::nullopt, sample},
        {"UTF-8 without mark", QStringLiteral("Naam,Ph\nJosé,😀\n").toUtf8(), CsvEncodingKind::utf8, std::nullopt,
         QStringLiteral("Naam,Ph\nJosé,😀\n")},
        {"UTF-16 LE with mark", "\xFF\xFE" + utf16(sample, true), CsvEncodingKind::utf16LittleEndian, std::nullopt,
         sample},
        {"UTF-16 BE with mark", "\xFE\xFF" + utf16(sample, false), CsvEncodingKind::utf16BigEndian, std::nullopt,
         sample},
        {"UTF-16 LE without mark", utf16(sample, true), CsvEncodingKind::utf16LittleEndian, kUtf16Note, sample},
        {"UTF-16 BE without mark", utf16(sample, false), CsvEncodingKind::utf16BigEndian, kUtf16Note, sample},
        // One undefined byte (0x81) in 60 stays under the 2% share of suspicious bytes.
        {"Windows-1252", QByteArray("Name,City\nJos\xE9,\x80 \x81\x9F Pune and a longer line of text\n"),
         CsvEncodingKind::windows1252, kWindows1252Note,
         QStringLiteral("Name,City\nJos\u00E9,\u20AC \u0081\u0178 Pune and a longer line of text\n")},
        {"two stray controls", QByteArray("a\x01" "b\x02" "c"), CsvEncodingKind::utf8, std::nullopt,
         QStringLiteral("a\x01" "b\x02" "c")},
    };
    for (const Case& c : cases) {
        // Chunks of 1 and 3 bytes cut through marks, UTF-16 units and multi-byte characters; 4096
        // delivers each sample whole. The result must not depend on the cut.
        for (const qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(4096)}) {
            const Decoded d = decodeAll(source(c.bytes, chunk));
            EXPECT_EQ(d.encoding, c.encoding) << c.what << " chunk " << chunk;
            EXPECT_EQ(d.note, c.note) << c.what;
            EXPECT_EQ(d.text, c.text) << c.what << " chunk " << chunk;
        }
    }
}

TEST(CsvTextDecoder, RefusesSourcesThatAreNotText)
{
    // Three control characters are refused where the two in the table above pass. The literals are
    // split because b and c are hex digits and would otherwise extend the escape before them. The
    // second source passes its length, 9, since a zero byte would end a C string early.
    EXPECT_EQ(thrownMessage<CsvDecodeException>([] { decodeAll(source(QByteArray("a\x01" "b\x02" "c\x03", 6))); }),
              QStringLiteral("binary_source"));
    // A zero byte that is neither UTF-8 text nor UTF-16.
    EXPECT_EQ(thrownMessage<CsvDecodeException>([] { decodeAll(source(QByteArray("ab\x00\xFF\xFE\x80\x90zz", 9))); }),
              QStringLiteral("binary_source"));
}

TEST(CsvTextDecoder, ProbeBoundaryInsideAMultiByteCharacterIsStillUtf8)
{
    for (const QString& tail : {QStringLiteral("é"), QStringLiteral("€"), QStringLiteral("😀")}) {
        for (int before = 1; before <= 3; ++before) {
            // The 65,536th byte falls on the first, second or third byte of the character.
            QByteArray bytes(65'536 - before, 'a');
            // For the euro sign with before = 2, 65,534 letters leave two of its three bytes
            // inside the first 65,536 and one outside. The probe must take that as a cut character
            // and not as invalid UTF-8.
            bytes += tail.toUtf8() + "\nrest\n";
            const Decoded d = decodeAll(source(bytes, 10'000));
            EXPECT_EQ(d.encoding, CsvEncodingKind::utf8);
            EXPECT_EQ(d.text, QString::fromUtf8(bytes));
        }
    }
    // A short file that ends inside a character is not UTF-8; it falls back to 1252.
    const Decoded shortFile = decodeAll(source(QByteArray("name\nJos\xC3")));
    // Here the data itself ends after the lead byte 0xC3, so no later byte can complete the
    // character.
    EXPECT_EQ(shortFile.encoding, CsvEncodingKind::windows1252);
}

TEST(CsvTextDecoder, SizeBounds)
{
    EXPECT_EQ(thrownMessage<CsvDecodeException>([] {
                  auto s = source("x");
                  s->reportLength(-1);
                  decodeAll(s);
              }),
              QStringLiteral("invalid_source_length"));
    auto tooLarge = source("x");
    // The bound is 25 MiB, 25 × 1,048,576 = 26,214,400 bytes, and is inclusive: one byte more is
    // refused, the exact figure passes. The check goes by the reported length, as the content is a
    // single byte in each of these cases.
    tooLarge->reportLength(26'214'401);
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { decodeAll(tooLarge); }), QStringLiteral("source_too_large"));
    EXPECT_EQ(tooLarge->opens, 0);  // refused before anything was read
    auto atLimit = source("x");
    atLimit->reportLength(26'214'400);
    EXPECT_EQ(decodeAll(atLimit).text, QStringLiteral("x"));

    // A file that grew past the bound after it was chosen fails on the stream,
    // after the text before the bound.
    auto grown = source(QByteArray(26'214'401, 'a'), 1 << 20);
    // Reporting 10 gets the source past the length check, so only the count kept during the full
    // read can catch the excess.
    grown->reportLength(10);
    CsvDecodedStream stream = CsvTextDecoder().open(grown, CsvCancellationToken());
    qsizetype delivered = 0;
    QString chunk;
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] {
                  while (stream.text->next(chunk))
                      delivered += chunk.size();
              }),
              QStringLiteral("source_too_large"));
    // Each chunk is 1 MiB, so 25 full chunks arrive and the 26th, holding the one byte over the
    // bound, throws.
    EXPECT_EQ(delivered, 25 * (1 << 20));
    EXPECT_FALSE(stream.text->next(chunk));  // the stream stays ended
}

TEST(CsvTextDecoder, FullReadIsLazyAndFailuresArriveOnTheStream)
{
    auto src = source(QByteArray("a,b\n1,2\n"), 2);
    CsvDecodedStream stream = CsvTextDecoder().open(src, CsvCancellationToken());
    // Opening the decoder must not start the full read; the second open happens only when text is
    // pulled from the stream.
    EXPECT_EQ(src->opens, 1);  // only the probe
    EXPECT_EQ(readAll(*stream.text), QStringLiteral("a,b\n1,2\n"));
    EXPECT_EQ(src->opens, 2);

    auto probeFails = source("a,b\n");
    // Open 1 is the probe and open 2, used further down, the full read. The source throws a plain
    // runtime_error both times, and the decoder must turn it into the same code.
    probeFails->failOpenAt = 1;
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { decodeAll(probeFails); }), QStringLiteral("source_unreadable"));

    auto openFails = source("a,b\n");
    openFails->failOpenAt = 2;
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { decodeAll(openFails); }), QStringLiteral("source_unreadable"));

    auto readFails = source(QByteArray("a,b\n1,2\n"), 2);
    // The source applies this limit only to the full read, so open succeeds. With 2-byte chunks,
    // the first four bytes are served before the read throws.
    readFails->failReadAfterChunks = 2;
    CsvDecodedStream failing = CsvTextDecoder().open(readFails, CsvCancellationToken());
    QString seen;
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { seen = readAll(*failing.text); }), QStringLiteral("source_unreadable"));

    auto truncated = source(QByteArray("\xEF\xBB\xBF" "a,b\n"));
    // The probe sees a complete UTF-8 mark, but the second open serves just its first two bytes,
    // so the stream runs out while skipping the mark.
    truncated->changeAfterProbe(QByteArray("\xEF\xBB"));
    EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { decodeAll(truncated); }), QStringLiteral("truncated_bom"));

    auto withEmptyChunks = source(QByteArray("\xEF\xBB\xBF" "ab"), 1);
    // The reader now returns true with an empty chunk before each real one. Only a false return
    // means the end, so stopping at an empty chunk would lose the text; the mark also arrives one
    // byte at a time.
    withEmptyChunks->insertEmptyChunks = true;
    EXPECT_EQ(decodeAll(withEmptyChunks).text, QStringLiteral("ab"));
}

TEST(CsvTextDecoder, StrictDecodersReportInvalidTextAfterTheTextBeforeIt)
{
    // The probe sees only ASCII; the fault lies beyond the first 64 KiB.
    const QByteArray head(70'000, 'a');
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // UTF-8 is already settled when these bytes are reached, so the decoder can no longer fall
    // back to Windows-1252: the single byte E9 is an error here, though it decodes as é in the
    // encoding table above.
    const std::vector<Case> utf8Faults = {
        {"overlong NUL", head + "\xC0\x80"},
        {"encoded surrogate", head + "\xED\xA0\x80"},
        {"above U+10FFFF", head + "\xF4\x90\x80\x80"},
        {"stray continuation", head + "\x80"},
        {"incomplete at the end", head + "\xE2\x82"},
        {"Windows-1252 byte", head + "caf\xE9\n"},
    };
    for (const Case& c : utf8Faults) {
        CsvDecodedStream stream = CsvTextDecoder().open(source(c.bytes, 4096), CsvCancellationToken());
        ASSERT_EQ(stream.encoding, CsvEncodingKind::utf8) << c.what;
        QString text;
        EXPECT_EQ(thrownMessage<CsvDecodeException>([&] { text = readAll(*stream.text); }), QStringLiteral("invalid_encoding")) << c.what;
    }

    const QByteArray le = "\xFF\xFE" + utf16(QStringLiteral("ab"), true);
    // Bytes are in little-endian order: 00 DC is the unit DC00 and 00 D8 is D800. The lengths are
    // given because of the zero bytes.
    const std::vector<Case> utf16Faults = {
        {"odd byte count", le + "x"},
        {"lone low surrogate", le + QByteArray("\x00\xDC", 2)},
        {"high surrogate then a letter", le + QByteArray("\x00\xD8" "a\x00", 4)},
        {"high surrogate at the end", le + QByteArray("\x00\xD8", 2)},
    };
    for (const Case& c : utf16Faults) {
        // Opened outside the check below, so a fault raised already by open would fail the test.
        // These sources are short, and the mark alone must settle the encoding.
        CsvDecodedStream stream = CsvTextDecoder().open(source(c.bytes, 2), CsvCancellationToken());
        QString chunk;
        QString text;
        EXPECT_EQ(thrownMessage<CsvDecodeException>([&] {
                      // Reads by hand, because readAll would lose its partial text when next
                      // throws, and the test needs that text.
                      while (stream.text->next(chunk))
                          text += chunk;
                  }),
                  QStringLiteral("invalid_encoding"))
            << c.what;
        EXPECT_EQ(text, QStringLiteral("ab")) << c.what;
    }
}

TEST(CsvTextDecoder, JoinsSequencesSplitAcrossChunks)
{
    // Mixes characters of one to four UTF-8 bytes, two of them surrogate pairs in UTF-16. Fifty
    // repeats let the cuts fall at many different places, and odd chunk sizes split UTF-16 units
    // in half.
    const QString text = QStringLiteral("Āé€😀 नमस्ते 𝄞,x\n").repeated(50);
    for (const qsizetype chunk : {1, 2, 3, 5, 7}) {
        EXPECT_EQ(decodeAll(source(text.toUtf8(), chunk)).text, text) << "UTF-8 chunk " << chunk;
        EXPECT_EQ(decodeAll(source("\xFF\xFE" + utf16(text, true), chunk)).text, text) << "UTF-16 chunk " << chunk;
        EXPECT_EQ(decodeAll(source("\xFE\xFF" + utf16(text, false), chunk)).text, text) << "UTF-16BE chunk " << chunk;
    }
}

TEST(CsvTextDecoder, CancellationIsNeverWrapped)
{
    CsvCancellationToken before;
    before.cancel();
    // Cancelled before any work, so open itself throws. The type must stay CsvImportCancelled and
    // not become a CsvDecodeException, as other failures of a source do.
    EXPECT_THROW(CsvTextDecoder().open(source("a"), before), CsvImportCancelled);

    CsvCancellationToken during;
    auto src = source(QByteArray(100'000, 'a'), 1000);
    // The lambda cancels its own copy of the token, so the test relies on copies sharing one
    // state. onChunk runs only during the full read: the probe completes, and the third of 100
    // chunks triggers the cancellation.
    src->onChunk = [during](int n) mutable {
        if (n == 3)
            during.cancel();
    };
    CsvDecodedStream stream = CsvTextDecoder().open(src, during);
    EXPECT_THROW(readAll(*stream.text), CsvImportCancelled);
}

TEST(CsvTextDecoder, ExceptionTextForm)
{
    // forCode supplies the sentence that belongs to the code, and toString puts the type name and
    // the code in front of it.
    EXPECT_EQ(CsvDecodeException::forCode(QStringLiteral("truncated_bom")).toString(),
              QStringLiteral("CsvDecodeException(truncated_bom): The selected CSV ended inside its encoding marker."));
}

}  // namespace
