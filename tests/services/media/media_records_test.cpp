/*
 * Exercises the helpers around stored media: a database table that ties a path to two hashes, the
 * hash taken of a sealed file, the plaintext content hash, a bounded memory cache and the grammar
 * of signature paths. Only the publication tests need the fixture, which gives each test its own
 * temporary directory and database; the other tests call the helpers directly. Expected digests
 * come mostly from hex(), so the helpers are compared with a separately computed value. Most cases
 * sit in pairs on either side of a limit.
 */
#include "media_test_environment.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/local_media_publication.h"
#include "services/media/media_memory_cache.h"
#include "services/media/provider_signature_path.h"
#include "services/security/crypto_primitives.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/database_open_options.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class LocalMediaPublicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath("clinic.db"), std::move(options));
        LocalMediaPublication::install(*db);
        LocalMediaPublication::install(*db);  // idempotent
    }
    int rows() { return int(db->queryValue("SELECT count(*) FROM clinical_media_local_publications").toInteger()); }
    // Members are destroyed in reverse order, so the database handle and then the factory go
    // before the directory that holds clinic.db is deleted. Keep dir first.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(LocalMediaPublicationTest, RecordsArePerExactPathAndRemovedWhenAHashIsAbsent)
{
    const QString a = hex("a"), b = hex("b");
    LocalMediaPublication::record(*db, std::nullopt, "x/y.jpg", std::nullopt);  // nothing to delete
    // Three spellings of one path, differing in letter case or in the separator, make three rows:
    // record neither folds case nor turns backslashes into slashes.
    LocalMediaPublication::record(*db, a, "CLINIC1/P1/d/images/x.jpg", b);
    LocalMediaPublication::record(*db, a, "clinic1/P1/d/images/x.jpg", b);
    LocalMediaPublication::record(*db, a, "CLINIC1\\P1\\d\\images\\x.jpg", b);
    EXPECT_EQ(rows(), 3);
    EXPECT_TRUE(LocalMediaPublication::matches(*db, "CLINIC1/P1/d/images/x.jpg", a, b));
    // The two hashes are not interchangeable; the same pair in swapped order must not match.
    EXPECT_FALSE(LocalMediaPublication::matches(*db, "CLINIC1/P1/d/images/x.jpg", b, a));
    LocalMediaPublication::record(*db, b, "CLINIC1/P1/d/images/x.jpg", a);  // replaces
    EXPECT_EQ(rows(), 3);
    EXPECT_TRUE(LocalMediaPublication::matches(*db, "CLINIC1/P1/d/images/x.jpg", b, a));
    // A missing second hash deletes the row for this exact path, taking the count from 3 to 2; the
    // two other spellings stay.
    LocalMediaPublication::record(*db, b, "CLINIC1/P1/d/images/x.jpg", std::nullopt);
    EXPECT_EQ(rows(), 2);
    // A hash must be exactly 64 lower-case hex digits: the samples are upper case, 63 digits and
    // 65 digits.
    for (const QString& bad : {a.toUpper(), a.left(63), a + "0"})
        EXPECT_EQ(thrownMessage<FormatError>([&] { LocalMediaPublication::record(*db, bad, "p", b); }),
                  "local_media_publication_hash_invalid");
    // The rejected calls threw before changing the table.
    EXPECT_EQ(rows(), 2);
}

TEST_F(LocalMediaPublicationTest, SealedHashIsTakenOnlyOfSealedFilesOfAnAcceptableSize)
{
    // The file object closes when the lambda returns, so the bytes are flushed before
    // captureSealedHash opens the path.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return dir.filePath(name);
    };
    // The 8-byte prefix plus 28 bytes gives 36, the smallest size accepted; one byte less yields
    // nullopt.
    const QByteArray sealed36 = QByteArray("HVMEDIA1") + QByteArray(28, 'n');
    EXPECT_EQ(LocalMediaPublication::captureSealedHash(write("a", sealed36)), hex(sealed36));
    EXPECT_EQ(LocalMediaPublication::captureSealedHash(write("b", sealed36.chopped(1))), std::nullopt);
    // Long enough, but without the HVMEDIA1 prefix, so it does not count as sealed.
    EXPECT_EQ(LocalMediaPublication::captureSealedHash(write("c", QByteArray(100, 'p'))), std::nullopt);
    QByteArray big = QByteArray("HVMEDIA1");
    // The prefix takes 8 bytes, so the file is exactly kMaximumSealedBytes long and still
    // accepted; the byte appended later puts it one over.
    big.append(QByteArray(LocalMediaPublication::kMaximumSealedBytes - 8, 'z'));
    const QByteArray largest = big;
    EXPECT_EQ(LocalMediaPublication::captureSealedHash(write("d", largest)), hex(largest));
    big.append('z');
    EXPECT_EQ(LocalMediaPublication::captureSealedHash(write("e", big)), std::nullopt);
    // A file that cannot be read throws, which keeps it distinct from the nullopt given for a
    // readable file that is not acceptable.
    EXPECT_EQ(thrownMessage<StateError>([&] { LocalMediaPublication::captureSealedHash(dir.filePath("none")); }),
              "local_media_publication_file_unreadable");
}

TEST(ClinicalMediaContentHash, IsTheLowerHexSha256OfThePlaintext)
{
    EXPECT_EQ(clinicalMediaContentHash(QByteArray()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Lengths one byte below 64 KiB and exactly at it.
    for (const qsizetype n : {65535, 65536})
        EXPECT_EQ(clinicalMediaContentHash(QByteArray(n, 'q')), hex(QByteArray(n, 'q')));
}

TEST(MediaMemoryCache, StaysWithinTwentyFourEntriesAndEightMebibytes)
{
    MediaMemoryCache cache;
    for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(cache.remember(QString::number(i), "x"));
    EXPECT_EQ(cache.length(), 24);
    // The 25th insert pushed out the oldest entry. Nothing was read in between, so this does not
    // show whether a read would protect an entry.
    EXPECT_FALSE(cache.copyOf("0"));
    EXPECT_TRUE(cache.copyOf("24"));

    // One value may fill the whole byte budget, but then even the 1-byte entries must go, leaving
    // a length of 1. The total counts value bytes, not keys.
    EXPECT_TRUE(cache.remember("big", QByteArray(MediaMemoryCache::kMaximumTotalBytes, 'b')));
    EXPECT_EQ(cache.length(), 1);
    EXPECT_EQ(cache.totalBytes(), MediaMemoryCache::kMaximumTotalBytes);

    EXPECT_FALSE(cache.remember("big", QByteArray(MediaMemoryCache::kMaximumTotalBytes + 1, 'b')));
    EXPECT_FALSE(cache.remember("small", QByteArray()));
    EXPECT_EQ(cache.length(), 0);  // the key's earlier entry is forgotten too
    EXPECT_EQ(cache.totalBytes(), 0);

    cache.remember("a", "12345");
    cache.remember("a", "12");
    // Replacing a value first gives back its old size: 5 bytes become 2, not 7.
    EXPECT_EQ(cache.totalBytes(), 2);
    cache.remove("a");
    EXPECT_EQ(cache.totalBytes(), 0);
}

TEST(ProviderSignaturePath, ParsesItsGrammarAndNothingElse)
{
    const QString binding = *ProviderSignaturePath::_storageBinding(u"CLINIC-7");
    const QString image = hex("signature png");
    const QString id = QStringLiteral("dr.ab-12");  // letters, a dot, a hyphen and digits
    // Assembled by hand so that build is checked against the literal layout: binding, fixed
    // folder, "p-" with the id in hex, then the image hash. The 8 characters of the id become 16
    // hex digits.
    const QString path = binding + "/provider-signatures/p-" + ByteCodecs::hexEncode(id.toLatin1()) + "/" + image + ".png";
    EXPECT_EQ(ProviderSignaturePath::build(id, u"CLINIC-7", image, u"png"), path);
    EXPECT_EQ(path.section('/', 2, 2).size(), 2 + 16);
    const auto parsed = ProviderSignaturePath::tryParse(path);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->providerId(), id);
    EXPECT_EQ(parsed->contentHash(), image);
    EXPECT_EQ(parsed->storageBinding(), binding);
    EXPECT_TRUE(parsed->matchesOwner(id, u"CLINIC-7"));
    // The owner key is compared as given; surrounding spaces are not trimmed away.
    EXPECT_FALSE(parsed->matchesOwner(id, u" CLINIC-7 "));
    EXPECT_FALSE(parsed->matchesOwner(u"dr.ab-13", u"CLINIC-7"));
    EXPECT_FALSE(parsed->matchesOwner(id, u"CLINIC-8"));
    EXPECT_NE(ProviderSignaturePath::_storageBinding(u"CLINIC-8"), binding);

    const QString seg3 = path.section('/', 2, 2);
    // Each sample breaks the valid path in one place, such as case, an additional segment, the
    // extension or the encoded id. The literal "\x80" "ab" is split because a hex escape would
    // otherwise swallow the letters after it.
    const QStringList refused{
        path.toUpper(),
        QString(path).replace(".png", ".PNG"),
        path + "/extra",
        QString(path).replace(".png", ""),
        QString(path).replace("provider-signatures", "Provider-Signatures"),
        QString(path).replace(seg3, "p-" + ByteCodecs::hexEncode("\x80" "ab")),
        QString(path).replace(seg3, "p-" + ByteCodecs::hexEncode(".ab")),
        QString(path).replace(seg3, "p-" + ByteCodecs::hexEncode("AB")),
        QString(path).replace(seg3, "p-"),
        QString(path).replace(".png", ".jpg.png"),
        QString(path).replace(seg3, "p-" + QString(145, u'a')),  // 301 characters in all
    };
    for (const QString& p : refused)
        EXPECT_FALSE(ProviderSignaturePath::tryParse(p)) << p.toStdString();
    EXPECT_EQ(QString(path).replace(seg3, "p-" + QString(145, u'a')).size(), 301);
    // isManagedCandidate is looser than tryParse: it ignores case and accepts backslashes, so a
    // path refused above can still be a candidate. The folder name must be a whole segment,
    // though; a file called provider-signatures.png does not qualify.
    EXPECT_TRUE(ProviderSignaturePath::isManagedCandidate(QString(path).replace("provider-signatures", "Provider-Signatures")));
    EXPECT_TRUE(ProviderSignaturePath::isManagedCandidate(u"a\\PROVIDER-SIGNATURES\\b"));
    EXPECT_FALSE(ProviderSignaturePath::isManagedCandidate(u"CLINIC1/P1/d/images/provider-signatures.png"));

    // Keys that give no binding: null, a leading space, two reserved names, an embedded tab, and
    // 257 characters, one more than the longest accepted.
    for (const QString& key : {QString(), QStringLiteral(" k"), QStringLiteral("UNKNOWN_CLINIC"),
                               QStringLiteral("UNKNOWN_LICENSE"), QStringLiteral("a\tb"), QString(257, u'k')})
        EXPECT_FALSE(ProviderSignaturePath::_storageBinding(key)) << key.toStdString();
    EXPECT_TRUE(ProviderSignaturePath::_storageBinding(QString(256, u'k')));
}
} // namespace
