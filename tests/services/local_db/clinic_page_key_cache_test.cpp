#include "local_db_test_fixture.h"

#include "services/local_db/clinic_page_key_cache.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/security/serialized_secure_storage.h"
#include "storage/cipher_settings.h"
#include "storage/page_cipher.h"

using namespace local_db_service_test;

namespace {

constexpr const char* kPassphrase = "5d0c8a4e-1b7f-4c2a-9e3d-6f8b2a1c0d94";
const QString kEntry = QStringLiteral("tessaro._sqlite_db_page_key");

class ClinicPageKeyCacheTest : public LocalDbFixture {
protected:
    SecureSettingStorage storage{SerializedSecureStorage(secure)};

    // A clinic file as an older build keyed it: from the passphrase, under a salt of its own.
    void makeFile(const QString& path, QByteArrayView passphrase, const QString& name)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        DatabaseOpenOptions o;
        o.key = SecureBuffer(passphrase);
        o.singleInstance = false;
        auto db = factory->open(path, std::move(o));
        db->executeScript(QStringLiteral("CREATE TABLE patients (patient_name TEXT); INSERT INTO patients VALUES ('")
                          + name + QStringLiteral("');"));
        db->close();
    }

    // The patient's name read through the key text, or an empty text when the open fails.
    QString nameUnder(const QString& path, const SecureBuffer& keyText)
    {
        DatabaseOpenOptions o;
        o.key = keyText.clone();
        o.readOnly = true;
        o.singleInstance = false;
        try {
            auto db = factory->open(path, std::move(o));
            const QString name = db->queryValue(QStringLiteral("SELECT patient_name FROM patients")).toText();
            db->close();
            return name;
        } catch (const std::exception&) {
            return {};
        }
    }

    SecureBuffer derived(QByteArrayView passphrase, const QString& path)
    {
        return ClinicPageKeyCache::rawKeyText(PageCipher::derivePassphraseKey(
            CipherSettings::forCompat(4), passphrase, ClinicPageKeyCache::fileSalt(path)));
    }

    static QString text(const SecureBuffer& b) { return QString::fromLatin1(b.view()); }
};

}  // namespace

TEST_F(ClinicPageKeyCacheTest, AFileKeyedFromThePassphraseOpensUnderTheRawKeyItDerivesAndKeepsIt)
{
    makeFile(dbPath(), kPassphrase, QStringLiteral("Aarav Sharma"));
    const QByteArray before = readBytes(dbPath());
    const SecureBuffer passphrase{QByteArrayView(kPassphrase)};

    const SecureBuffer first = ClinicPageKeyCache::openKeyFor(storage, passphrase, dbPath());
    EXPECT_EQ(text(first), text(derived(kPassphrase, dbPath())));
    EXPECT_TRUE(text(first).startsWith(QStringLiteral("x'")));
    EXPECT_EQ(first.size(), 67u);
    EXPECT_EQ(nameUnder(dbPath(), first), QStringLiteral("Aarav Sharma"));
    // The file is as it was: the passphrase still opens it, and nothing on disk changed.
    EXPECT_EQ(nameUnder(dbPath(), passphrase), QStringLiteral("Aarav Sharma"));
    EXPECT_EQ(readBytes(dbPath()), before);
    ASSERT_TRUE(secure->text(kEntry).has_value());
    EXPECT_FALSE(secure->text(kEntry)->contains(QString::fromLatin1(kPassphrase)));

    // The next open takes the kept key as it stands: an entry whose key part was replaced (salt
    // and passphrase binding intact) is handed over unchanged, so nothing was derived again.
    QString entry = *secure->text(kEntry);
    entry.replace(entry.size() - 64, 64, QString(64, u'a'));
    secure->put(kEntry, entry);
    EXPECT_EQ(text(ClinicPageKeyCache::openKeyFor(storage, passphrase, dbPath())),
              QStringLiteral("x'") + QString(64, u'a') + u'\'');
}

TEST_F(ClinicPageKeyCacheTest, AKeptKeyServesOnlyTheFileAndPassphraseItCameFrom)
{
    makeFile(dbPath(), kPassphrase, QStringLiteral("Aarav Sharma"));
    const SecureBuffer passphrase{QByteArrayView(kPassphrase)};
    (void)ClinicPageKeyCache::openKeyFor(storage, passphrase, dbPath());
    const QString kept = *secure->text(kEntry);

    // Another file in its place (a restore), under the same passphrase but its own salt.
    const QString other = dir.path() + QStringLiteral("/other.db");
    makeFile(other, kPassphrase, QStringLiteral("Priya Nair"));
    const SecureBuffer forOther = ClinicPageKeyCache::openKeyFor(storage, passphrase, other);
    EXPECT_EQ(text(forOther), text(derived(kPassphrase, other)));
    EXPECT_EQ(nameUnder(other, forOther), QStringLiteral("Priya Nair"));
    EXPECT_NE(*secure->text(kEntry), kept);

    // The same file under another passphrase (the clinic's key changed, the file was not
    // rekeyed): the kept key is not used, and the derivation of the new passphrase fails to open.
    secure->put(kEntry, kept);
    const QByteArray changed("0b7a1c44-93d2-4f61-8e0a-2c5b7d9e1f30");
    const SecureBuffer underChanged = ClinicPageKeyCache::openKeyFor(storage, SecureBuffer(QByteArrayView(changed)), dbPath());
    EXPECT_EQ(text(underChanged), text(derived(changed, dbPath())));
    EXPECT_EQ(nameUnder(dbPath(), underChanged), QString());

    // An entry that is not one (damaged, or of another shape) is replaced by a fresh derivation.
    for (const QString& damaged : {QStringLiteral("zz"), kept.left(kept.size() - 2), kept.toUpper() + u'0'}) {
        secure->put(kEntry, damaged);
        EXPECT_EQ(text(ClinicPageKeyCache::openKeyFor(storage, passphrase, dbPath())), text(derived(kPassphrase, dbPath())))
            << damaged.toStdString();
    }
}

TEST_F(ClinicPageKeyCacheTest, AFileWithoutASaltOpensWithThePassphrase)
{
    const SecureBuffer passphrase{QByteArrayView(kPassphrase)};
    QDir().mkpath(supportRoot);
    // Absent (the open creates it), plaintext (the conversion's business), shorter than a salt.
    EXPECT_EQ(text(ClinicPageKeyCache::openKeyFor(storage, passphrase, dbPath())), QString::fromLatin1(kPassphrase));
    for (const QByteArray& bytes : {QByteArray("SQLite format 3\0 and a page", 27), QByteArray("short")}) {
        writeBytes(dbPath(), bytes);
        EXPECT_EQ(text(ClinicPageKeyCache::openKeyFor(storage, passphrase, dbPath())), QString::fromLatin1(kPassphrase));
    }
    EXPECT_FALSE(secure->text(kEntry).has_value());
}

TEST_F(ClinicPageKeyCacheTest, TheServiceReopensAnOlderBuildsClinicUnderTheKeptRawKey)
{
    makeFile(dbPath(), kPassphrase, QStringLiteral("Aarav Sharma"));
    secure->put(QStringLiteral("tessaro._sqlite_db_key"), QString::fromLatin1(kPassphrase));
    for (int start = 0; start < 2; ++start) {
        auto& s = openService();
        EXPECT_EQ(s.database()->queryValue(QStringLiteral("SELECT patient_name FROM patients")).toText(),
                  QStringLiteral("Aarav Sharma"));
        closeService();
        EXPECT_TRUE(secure->text(kEntry).has_value());
    }
    EXPECT_EQ(nameUnder(dbPath(), SecureBuffer(QByteArrayView(kPassphrase))), QStringLiteral("Aarav Sharma"));
}
