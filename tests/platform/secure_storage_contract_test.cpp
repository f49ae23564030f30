// The behaviour every SecureStorage must show, run against the libsecret store (on the
// disposable keyring that ctest starts for each test executable) and against the
// in-memory store that other tests use in its place.
#include "platform/libsecret_secure_storage.h"
#include "runtime/argument_error.h"
#include "runtime/secure_random.h"
#include "support/in_memory_secure_storage.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// An unset variable gives an empty text and so false, which keeps these tests off whatever keyring
// the user has outside the session script.
bool onSessionKeyring() { return qEnvironmentVariable("HALVYRA_SESSION_KEYRING") == QLatin1String("1"); }

// A backend tells the fixture whether it can run here and makes a store. The tests then see only
// the SecureStorage interface, so a further store needs just another such struct in the type list.
struct LibsecretBackend {
    static bool available() { return onSessionKeyring(); }
    static std::unique_ptr<SecureStorage> make() { return std::make_unique<LibsecretSecureStorage>(); }
};
struct InMemoryBackend {
    static bool available() { return true; }
    static std::unique_ptr<SecureStorage> make() { return std::make_unique<InMemorySecureStorage>(); }
};

// Gives an absent entry a visible text, so it cannot pass for an empty value and a comparison
// never dereferences an empty optional.
QByteArray bytesOf(const std::optional<SecureBuffer>& v) { return v ? v->toByteArray() : QByteArray("<absent>"); }

template <typename Backend>
class SecureStorageContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Backend::available())
            GTEST_SKIP() << "needs the disposable keyring of scripts/with-session (ctest starts one)";
        _store = Backend::make();
        // The random prefix separates this test's entries from whatever else the keyring holds.
        _prefix = QStringLiteral("tessaro.test.") + SecureRandom::uuidV4() + QLatin1Char('.');
    }
    void TearDown() override
    {
        // TearDown runs even after a skip in SetUp, and then there is no store.
        if (!_store)
            return;
        // Keyring entries outlive the store object, so they are removed by prefix, which also
        // catches those a failed test left behind.
        for (const auto& entry : _store->readAll()) {
            if (entry.first.startsWith(_prefix))
                _store->remove(entry.first);
        }
    }
    QString key(const QString& name) const { return _prefix + name; }
    // Entries written by this test, keys without the prefix.
    std::vector<std::pair<QString, QByteArray>> ownEntries()
    {
        std::vector<std::pair<QString, QByteArray>> out;
        // Keeps the order in which readAll delivers the entries; the ordering test relies on
        // nothing being sorted here.
        for (const auto& [k, v] : _store->readAll()) {
            if (k.startsWith(_prefix))
                out.emplace_back(k.mid(_prefix.size()), v.toByteArray());
        }
        return out;
    }

    std::unique_ptr<SecureStorage> _store;
    QString _prefix;
};

using Backends = ::testing::Types<LibsecretBackend, InMemoryBackend>;
// Puts a readable name into the test names in place of the type's index. Every type but
// LibsecretBackend is called InMemory, so a third backend needs a branch of its own.
class BackendNames {
public:
    template <typename T>
    static std::string GetName(int)
    {
        return std::is_same_v<T, LibsecretBackend> ? "Libsecret" : "InMemory";
    }
};
TYPED_TEST_SUITE(SecureStorageContract, Backends, BackendNames);

// The fixture is a template, so its members are reached through this->; a bare name would not be
// looked up in the dependent base class.
TYPED_TEST(SecureStorageContract, AbsentEntryIsNulloptNotAnError)
{
    const QString k = this->key(QStringLiteral("never_written"));
    EXPECT_FALSE(this->_store->read(k).has_value());
    EXPECT_FALSE(this->_store->contains(k));
    EXPECT_NO_THROW(this->_store->remove(k));
}

TYPED_TEST(SecureStorageContract, WriteReplacesAndRemoveForgets)
{
    const QString k = this->key(QStringLiteral("clinic_code"));
    this->_store->write(k, "first");
    EXPECT_EQ(bytesOf(this->_store->read(k)), "first");
    EXPECT_TRUE(this->_store->contains(k));

    this->_store->write(k, "second");
    EXPECT_EQ(bytesOf(this->_store->read(k)), "second");
    // Reading the key could return the newer of two items and look right; only the count shows
    // that the old one is gone.
    const auto entries = this->ownEntries();
    ASSERT_EQ(entries.size(), 1u);  // replaced, not added beside
    EXPECT_EQ(entries[0].second, "second");

    this->_store->remove(k);
    EXPECT_FALSE(this->_store->read(k).has_value());
    EXPECT_FALSE(this->_store->contains(k));
    EXPECT_TRUE(this->ownEntries().empty());
}

TYPED_TEST(SecureStorageContract, ValuesComeBackByteForByte)
{
    QByteArray longText;
    // Cycles through a to z up to 4096 bytes, so a cut or shifted value differs from the original.
    for (int i = 0; i < 4096; ++i)
        longText += char('a' + i % 26);
    // The explicit length of 3 keeps the zero byte and the b after it; without it the value would
    // end after the a.
    const QByteArray values[] = {
        QByteArray(""),  // an empty value is a value: present, not absent
        QByteArray("x"),
        QStringLiteral("क्लिनिक कोड 😀").toUtf8(),
        QByteArray("a\0b", 3),
        QByteArray("  padded  \n"),
        longText,
    };
    int i = 0;
    for (const QByteArray& value : values) {
        const QString k = this->key(QStringLiteral("value_%1").arg(i++));
        this->_store->write(k, value);
        const auto back = this->_store->read(k);
        ASSERT_TRUE(back.has_value()) << i;
        EXPECT_EQ(back->toByteArray(), value) << i;
        EXPECT_TRUE(this->_store->contains(k));
    }
}

TYPED_TEST(SecureStorageContract, KeysAreExactAndReadAllOrdersThemByCodeUnit)
{
    // Keys differing only in case, spacing or a suffix are distinct entries.
    const QString names[] = {QStringLiteral("k"), QStringLiteral("K"), QStringLiteral("k "), QStringLiteral(" k"),
                             QStringLiteral("k.sub"), QStringLiteral("कुंजी"), QStringLiteral("\U0001F600"),
                             QStringLiteral("\uFFFD")};
    int i = 0;
    // All names are written before any is read, each with its own number. A store that ignored
    // case would let "K" overwrite "k", and reading "k" would give 1 instead of 0.
    for (const QString& name : names)
        this->_store->write(this->key(name), QByteArray::number(i++));
    i = 0;
    for (const QString& name : names)
        EXPECT_EQ(bytesOf(this->_store->read(this->key(name))), QByteArray::number(i++)) << name.toStdString();

    const auto entries = this->ownEntries();
    // Fatal, because the loop below indexes the expected names by the number of entries and would
    // run past them if there were more.
    ASSERT_EQ(entries.size(), std::size(names));
    // UTF-16 order: " k" < "K" < "k" < "k " < "k.sub" < Devanagari < U+1F600 (a surrogate
    // pair, 0xD83D) < U+FFFD.
    const QString expected[] = {QStringLiteral(" k"), QStringLiteral("K"), QStringLiteral("k"),
                                QStringLiteral("k "), QStringLiteral("k.sub"), QStringLiteral("कुंजी"),
                                QStringLiteral("\U0001F600"), QStringLiteral("\uFFFD")};
    for (size_t j = 0; j < entries.size(); ++j)
        EXPECT_EQ(entries[j].first, expected[j]) << j;
}

TYPED_TEST(SecureStorageContract, UnusableKeysAreArgumentErrors)
{
    // Empty, with a zero character inside, and with half a surrogate pair at the end or the start.
    // A zero-terminated string would cut the second down to "a", and a lone surrogate has no valid
    // UTF-8 form.
    const QString bad[] = {QString(), QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"),
                           QStringLiteral("tessaro.") + QChar(char16_t(0xD800)),
                           QChar(char16_t(0xDC00)) + QStringLiteral("x")};
    for (const QString& k : bad) {
        // Covers the four operations that take a key; each must refuse it, the reads included.
        for (int op = 0; op < 4; ++op) {
            try {
                switch (op) {
                case 0: this->_store->read(k); break;
                case 1: this->_store->write(k, "v"); break;
                case 2: this->_store->remove(k); break;
                default: this->_store->contains(k); break;
                }
                ADD_FAILURE() << "operation " << op << " accepted an unusable key";
            } catch (const ArgumentError& e) {
                // The error has to name the offending argument. An exception of another type is
                // not caught here and fails the test.
                EXPECT_EQ(e.name(), QStringLiteral("key"));
            }
        }
    }
}

}  // namespace
