/*
 * Compares the block encoder and decoder with Qt's own Base64 over random bytes, in both
 * alphabets. Both functions handle a leading run of whole blocks and return how much input they
 * took, leaving the rest to the caller. The tests therefore check three things: the count is a
 * whole number of steps, it comes close enough to the end, and the output for that prefix is
 * right. Without AVX2 the tests skip themselves.
 */
#include "runtime/base64_lanes.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <gtest/gtest.h>

namespace {

using Alphabet = Base64Lanes::Alphabet;

// The generator is seeded by the caller, so a failing length sees the same bytes again on the next
// run.
QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator g(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (char& c : out)
        c = char(g.bounded(256));
    return out;
}

// Standard text is padded and Url text is not, so a Url text's length need not be a multiple of 4.
QByteArray reference(const QByteArray& bytes, Alphabet a)
{
    return bytes.toBase64(a == Alphabet::Url ? QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                                             : QByteArray::Base64Encoding);
}

// The lengths around a step's reach: the encoder needs 28 bytes for a step of 24, the decoder
// 48 symbols for a step of 32.
const qsizetype kLengths[] = {0, 1, 23, 24, 27, 28, 29, 47, 48, 51, 52, 53, 75, 76, 100, 1000, 4099};

TEST(Base64Lanes, EncodedBlocksAreTheReferenceSymbolsAndEveryBlockWithinReachIsTaken)
{
    if (!Base64Lanes::available())
        GTEST_SKIP() << "no AVX2 here";
    for (const Alphabet a : {Alphabet::Standard, Alphabet::Url}) {
        for (const qsizetype n : kLengths) {
            SCOPED_TRACE(n);
            const QByteArray bytes = randomBytes(n, quint32(n) + 7);
            QByteArray out(n / 3 * 4 + 64, '\0');
            const qsizetype taken =
                Base64Lanes::encodeBlocks(reinterpret_cast<const unsigned char*>(bytes.constData()), n, out.data(), a);
            EXPECT_EQ(taken % 24, 0);
            // The bound leaves room for one step fewer than the reach allows. With n = 100, taking
            // 96 or 72 passes (4 or 28 left), while 48 leaves 52 and fails.
            EXPECT_LT(n - taken, 28 + 24);
            // A step turns 24 bytes into 32 symbols. As taken is a multiple of 3, the reference
            // for the prefix has no padding and can be compared directly.
            EXPECT_EQ(out.first(taken / 3 * 4), reference(bytes.first(taken), a));
        }
    }
}

TEST(Base64Lanes, DecodedBlocksAreTheBytesFromEitherUnitAndEveryBlockWithinReachIsTaken)
{
    if (!Base64Lanes::available())
        GTEST_SKIP() << "no AVX2 here";
    for (const Alphabet a : {Alphabet::Standard, Alphabet::Url}) {
        for (const qsizetype bytesLength : kLengths) {
            SCOPED_TRACE(bytesLength);
            const QByteArray bytes = randomBytes(bytesLength, quint32(bytesLength) + 11);
            const QByteArray text = reference(bytes, a);
            const QString wide = QString::fromLatin1(text);
            const qsizetype n = text.size();
            // The extra 3 bytes cover a last group of fewer than 4 symbols: one byte in Url form
            // is 2 symbols, and 2 / 4 * 3 is 0.
            QByteArray narrowOut(n / 4 * 3 + 3, '\0');
            QByteArray wideOut(n / 4 * 3 + 3, '\0');
            const qsizetype narrow = Base64Lanes::decodeBlocks(text.constData(), n,
                                                               reinterpret_cast<unsigned char*>(narrowOut.data()), a);
            const qsizetype fromWide = Base64Lanes::decodeBlocks(reinterpret_cast<const char16_t*>(wide.utf16()), n,
                                                                 reinterpret_cast<unsigned char*>(wideOut.data()), a);
            EXPECT_EQ(narrow, fromWide);
            EXPECT_EQ(narrow % 32, 0);
            // Padding does not cut this short: it stands in the last two symbols, while a step
            // takes 32 of the 48 it needs ahead of it.
            EXPECT_LT(n - narrow, 48);
            EXPECT_EQ(narrowOut.first(narrow / 4 * 3), bytes.first(narrow / 4 * 3));
            EXPECT_EQ(wideOut.first(narrow / 4 * 3), bytes.first(narrow / 4 * 3));
        }
    }
}

// A symbol outside the alphabet stops the decoder before its block, wherever it stands: the
// other alphabet's last two symbols, padding, a byte above 0x7F, and UTF-16 units whose low
// byte is a symbol (which a truncating pack would read as one).
TEST(Base64Lanes, ABlockHoldingASymbolOutsideTheAlphabetIsLeftToTheCaller)
{
    if (!Base64Lanes::available())
        GTEST_SKIP() << "no AVX2 here";
    // 150 divides by 3, so neither alphabet's text ends in padding and each position holds a real
    // symbol to replace.
    const QByteArray bytes = randomBytes(150, 3);
    for (const Alphabet a : {Alphabet::Standard, Alphabet::Url}) {
        const QByteArray text = reference(bytes, a);  // 200 symbols
        // 0x141 and 0x2D41 both have the low byte 0x41, which is 'A'.
        const QList<char16_t> strangers{a == Alphabet::Url ? u'+' : u'-', a == Alphabet::Url ? u'/' : u'_', u'=', u'*',
                                        u' ', u'\0', char16_t(0xC1), char16_t(0x141), char16_t(0x2D41)};
        for (const char16_t stranger : strangers) {
            for (qsizetype at = 0; at < text.size(); ++at) {
                SCOPED_TRACE(testing::Message() << "unit " << int(stranger) << " at " << at);
                QString wide = QString::fromLatin1(text);
                wide[at] = QChar(stranger);
                QByteArray out(text.size(), '\0');
                const qsizetype taken = Base64Lanes::decodeBlocks(reinterpret_cast<const char16_t*>(wide.utf16()),
                                                                  wide.size(), reinterpret_cast<unsigned char*>(out.data()), a);
                // The block holding the stranger must not be taken: at = 70 allows 64 at most. It
                // is an upper bound because the decoder also stops near the end of the text; at =
                // 199 allows 192, yet 192 would leave only 8 symbols.
                EXPECT_LE(taken, at / 32 * 32);
                EXPECT_EQ(out.first(taken / 4 * 3), bytes.first(taken / 4 * 3));
                // Larger units do not fit in one byte; narrowing them would plant a valid symbol
                // instead.
                if (stranger < 0x100) {
                    QByteArray narrow = text;
                    narrow[at] = char(stranger);
                    EXPECT_LE(Base64Lanes::decodeBlocks(narrow.constData(), narrow.size(),
                                                        reinterpret_cast<unsigned char*>(out.data()), a),
                              at / 32 * 32);
                }
            }
        }
    }
}

}  // namespace
