#include "storage_test_support.h"

#include "storage/cipher_key_spec.h"
#include "storage/cipher_settings.h"
#include "storage/cipher_vfs.h"
#include "storage/page_cipher.h"
#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <vector>

using namespace storage_test;

namespace {

void fillClinicRows(Database& db)
{
    db.execute("CREATE TABLE patients(id INTEGER PRIMARY KEY, name TEXT, notes TEXT)");
    db.execute("CREATE INDEX patients_name ON patients(name)");
    db.transaction([](Database& tx) {
        for (int i = 0; i < 300; ++i)
            tx.execute("INSERT INTO patients(name, notes) VALUES (?1, ?2)",
                       {QStringLiteral("Aarav Sharma %1").arg(i), QStringLiteral("KNOWN-ROW-MARKER allergic to penicillin %1").arg(i)});
    });
}

QByteArray derive(const QByteArray& passphrase, const QByteArray& salt, int compat)
{
    QByteArray key(32, '\0');
    PKCS5_PBKDF2_HMAC(passphrase.constData(), int(passphrase.size()), reinterpret_cast<const unsigned char*>(salt.constData()), 16,
                      compat == 4 ? 256000 : 64000, compat == 4 ? EVP_sha512() : EVP_sha1(), 32,
                      reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

}  // namespace

// A new SQLCipher 4 file: the salt leads the file, every page carries a MAC that an independent
// reading verifies, and no page holds the plaintext of a row.
TEST(CipherFormat, NewFileFollowsSqlcipher4Format)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("clinic.db");
    {
        auto db = factory.open(path, keyed("correct-horse-battery"));
        fillClinicRows(*db);
        db->close();
    }
    const QByteArray file = readFile(path);
    ASSERT_GT(file.size(), 4 * 4096);
    EXPECT_NE(file.left(16), QByteArray("SQLite format 3\0", 16));
    EXPECT_FALSE(file.contains("KNOWN-ROW-MARKER"));
    EXPECT_FALSE(file.contains("Aarav Sharma"));
    const QByteArray salt = file.left(16);
    EXPECT_EQ(checkPages(file, derive("correct-horse-battery", salt, 4), 4), QString());
    EXPECT_NE(checkPages(file, derive("wrong", salt, 4), 4), QString());

    // The same file opens with the raw key, and with the raw key and salt.
    const QByteArray rawKey = derive("correct-horse-battery", salt, 4).toHex();
    for (const QByteArray& k : {"x'" + rawKey + "'", "x'" + rawKey + salt.toHex() + "'"}) {
        auto db = factory.open(path, keyed(k));
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM patients").integer(), 300);
    }
}

TEST(CipherFormat, RawKeyWithSaltSetsTheSaltOfANewFile)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QString path = dir.filePath("raw.db");
    {
        auto db = factory.open(path, keyed("x'" + rawKeyHex() + salt.toHex() + "'"));
        db->execute("CREATE TABLE t(a)");
        db->execute("INSERT INTO t VALUES ('x')");
    }
    const QByteArray file = readFile(path);
    EXPECT_EQ(file.left(16), salt);
    EXPECT_EQ(checkPages(file, fromHex(rawKeyHex()), 4), QString());
}

TEST(CipherFormat, Sqlcipher3SettingsWriteTheirOwnLayout)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("v3.db");
    {
        auto db = factory.open(path, keyed(rawKeyPragma(), 3));
        fillClinicRows(*db);
        EXPECT_EQ(db->queryValue("PRAGMA page_size").integer(), 1024);
    }
    const QByteArray file = readFile(path);
    EXPECT_EQ(checkPages(file, fromHex(rawKeyHex()), 3), QString());
    EXPECT_FALSE(file.contains("KNOWN-ROW-MARKER"));
}

TEST(CipherFormat, PragmasAnsweredByTheLayer)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = factory.open(dir.filePath("p.db"), plain());
    EXPECT_FALSE(db->queryValue("PRAGMA cipher_version").toText().isEmpty());
    EXPECT_EQ(db->queryValue("PRAGMA key = 'abc'").toText(), "ok");
    db->execute("CREATE TABLE t(a)");
    db->close();
    EXPECT_NE(readFile(dir.filePath("p.db")).left(16), QByteArray("SQLite format 3\0", 16));
    // An empty key would mean "no encryption" without saying so: it is refused.
    auto other = factory.open(dir.filePath("q.db"), plain());
    EXPECT_THROW(other->execute("PRAGMA key = ''"), SqlError);
}

// The write-ahead log and the rollback journal hold page images only in encrypted form.
TEST(CipherFormat, LogAndJournalHoldNoPlaintext)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    for (const char* mode : {"WAL", "DELETE"}) {
        const QString path = dir.filePath(QStringLiteral("log-%1.db").arg(mode));
        auto db = factory.open(path, keyed(rawKeyPragma()));
        db->execute(QStringLiteral("PRAGMA journal_mode = %1").arg(mode));
        db->execute("PRAGMA wal_autocheckpoint = 0");
        fillClinicRows(*db);
        db->transaction([&](Database& tx) {
            tx.execute("UPDATE patients SET notes = 'JOURNALLED-CHANGE' || id");
            const QString side = path + (QByteArray(mode) == "WAL" ? "-wal" : "-journal");
            const QByteArray bytes = readFile(side);
            EXPECT_GT(bytes.size(), 4096) << mode;
            EXPECT_FALSE(bytes.contains("KNOWN-ROW-MARKER")) << mode;
            EXPECT_FALSE(bytes.contains("JOURNALLED-CHANGE")) << mode;
            EXPECT_FALSE(bytes.contains("Aarav")) << mode;
        });
        EXPECT_EQ(db->queryValue("SELECT count(*) FROM patients WHERE notes LIKE 'JOURNALLED-CHANGE%'").integer(), 300);
    }
}

// A rollback restores pages from the encrypted journal; a savepoint's statement journal lives in memory.
TEST(CipherFormat, RollbackRestoresFromTheEncryptedJournal)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = factory.open(dir.filePath("rb.db"), keyed(rawKeyPragma()));
    db->execute("PRAGMA cache_size = 2");  // forces pages out to the file inside the transaction
    fillClinicRows(*db);
    EXPECT_THROW(db->transaction([](Database& tx) {
        tx.execute("UPDATE patients SET notes = randomblob(300)");
        tx.execute("DELETE FROM patients WHERE id % 2 = 0");
        throw std::runtime_error("abandon");
    }),
                 std::runtime_error);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM patients WHERE notes LIKE 'KNOWN-ROW-MARKER%'").integer(), 300);
    EXPECT_EQ(db->queryValue("PRAGMA integrity_check").toText(), "ok");
}

// PRAGMA aux.key keys an attached file; a new attached file gets the cipher's page layout.
TEST(CipherFormat, AttachedFileKeyedByItsSchemaName)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString auxPath = dir.filePath("aux.db");
    {
        auto db = factory.open(dir.filePath("main.db"), keyed(rawKeyPragma()));
        db->execute("ATTACH DATABASE ?1 AS aux", {auxPath});
        db->execute("PRAGMA aux.key = 'attached-secret'");
        db->execute("CREATE TABLE aux.items(name TEXT)");
        db->execute("INSERT INTO aux.items VALUES ('KNOWN-ATTACHED-ROW')");
        db->execute("DETACH DATABASE aux");
    }
    const QByteArray file = readFile(auxPath);
    EXPECT_FALSE(file.contains("KNOWN-ATTACHED-ROW"));
    EXPECT_EQ(checkPages(file, derive("attached-secret", file.left(16), 4), 4), QString());
    auto aux = factory.open(auxPath, keyed("attached-secret"));
    EXPECT_EQ(aux->queryValue("SELECT name FROM items").text(), "KNOWN-ATTACHED-ROW");
}

// Temporary tables, sorts that spill and statement journals use the layer's memory files.
TEST(CipherFormat, TemporaryStorageWorksInMemory)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = factory.open(dir.filePath("tmp.db"), keyed(rawKeyPragma()));
    db->execute("PRAGMA temp_store = FILE");
    db->execute("PRAGMA cache_size = 10");
    db->execute("CREATE TEMP TABLE scratch(k INTEGER, v TEXT)");
    db->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
                "INSERT INTO scratch SELECT (x * 7919) % 20000, printf('%08d', x) FROM c");
    const auto rows = db->query("SELECT k FROM scratch ORDER BY v DESC LIMIT 3");
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].at(0).integer(), (20000LL * 7919) % 20000);
    db->execute("CREATE TABLE kept(k INTEGER PRIMARY KEY, v TEXT)");
    db->execute("INSERT INTO kept SELECT k, v FROM scratch WHERE k < 5000");
    // A statement that fails half way is undone from its statement journal.
    EXPECT_THROW(db->execute("INSERT INTO kept SELECT k, v FROM scratch WHERE k >= 4000"), SqlError);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM kept").integer(), 5000);
}

// A journal record copied from a remembered page image must be that exact plaintext's image,
// bound to its own page number; anything else is encrypted anew.
TEST(CipherFormat, RememberedImageIsReusedOnlyForTheSamePlaintext)
{
    const CipherSettings settings = CipherSettings::forCompat(4);
    const auto key = CipherKeySpec::parse("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'");
    ASSERT_TRUE(key);
    auto cipher = PageCipher::create(settings, *key, QByteArray(16, '\x42'));
    const std::size_t P = std::size_t(settings.pageSize);
    std::vector<std::uint8_t> plain(P), image(P), out(P, 0xEE), back(P);
    for (std::size_t i = 0; i < P; ++i)
        plain[i] = std::uint8_t(i * 7 + 3);
    cipher->encrypt(7, plain.data(), image.data());
    cipher->remember(7, image.data());

    ASSERT_TRUE(cipher->recall(7, plain.data(), out.data()));
    EXPECT_EQ(out, image);
    ASSERT_TRUE(cipher->decrypt(7, out.data(), back.data()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end() - settings.reserve, back.begin()));

    std::vector<std::uint8_t> changed = plain;
    changed[100] ^= 1;
    std::vector<std::uint8_t> untouched(P, 0xEE);
    EXPECT_FALSE(cipher->recall(7, changed.data(), untouched.data()));
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(P, 0xEE));
    EXPECT_FALSE(cipher->recall(8, plain.data(), untouched.data()));  // bound to page 7 only
    changed = plain;
    changed[P - 1] ^= 1;  // the reserve is not part of the page's content
    EXPECT_TRUE(cipher->recall(7, changed.data(), out.data()));

    // Page 1 is never taken from memory; a page sharing the slot replaces the image.
    cipher->remember(1, image.data());
    EXPECT_FALSE(cipher->recall(1, plain.data(), out.data()));
    cipher->remember(7 + PageCipher::kRememberedImages, image.data());
    EXPECT_FALSE(cipher->recall(7, plain.data(), out.data()));
    // Another connection's cipher (same key) starts with nothing remembered.
    EXPECT_FALSE(cipher->clone()->recall(7 + PageCipher::kRememberedImages, plain.data(), out.data()));
}

// A remembered image read back byte for byte skips its MAC check; any other bytes for that page
// (one bit changed anywhere, or the image under another page number) are checked in full.
TEST(CipherFormat, OnlyTheExactRememberedImageSkipsItsMacCheck)
{
    const CipherSettings settings = CipherSettings::forCompat(4);
    const auto key = CipherKeySpec::parse("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'");
    ASSERT_TRUE(key);
    auto cipher = PageCipher::create(settings, *key, QByteArray(16, '\x42'));
    const std::size_t P = std::size_t(settings.pageSize);
    std::vector<std::uint8_t> plain(P, 0), image(P), back(P);
    for (std::size_t i = 0; i < P - std::size_t(settings.reserve); ++i)
        plain[i] = std::uint8_t(i * 13 + 1);
    cipher->encrypt(9, plain.data(), image.data());
    cipher->remember(9, image.data());
    ASSERT_TRUE(cipher->isRemembered(9, image.data()));
    ASSERT_TRUE(cipher->decrypt(9, image.data(), back.data()));
    EXPECT_EQ(back, plain);

    for (std::size_t at : {std::size_t(0), P / 2, P - std::size_t(settings.reserve), P - 1}) {
        std::vector<std::uint8_t> bad = image;
        bad[at] ^= 0x10;
        EXPECT_FALSE(cipher->isRemembered(9, bad.data()));
        const bool inMacRegion = at < P - std::size_t(settings.reserve) + 16 + std::size_t(settings.macSize);
        EXPECT_EQ(cipher->decrypt(9, bad.data(), back.data()), !inMacRegion) << at;
    }
    EXPECT_FALSE(cipher->isRemembered(9 + 1024, image.data()));
    EXPECT_FALSE(cipher->decrypt(9 + 1024, image.data(), back.data()));
    EXPECT_EQ(back, std::vector<std::uint8_t>(P, 0));
}
