// The installation identity and key generations in the program's settings store: the
// read-or-create rules, what counts as absent and what is refused, and the bounds of
// the generation counter.
#include "crypto_error.h"
#include "installation_identity_store.h"
#include "key_generation_store.h"
#include "runner_settings_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace tessaro::security;

// The two keys come from the stores, but the value names below are spelled out here. Renaming a
// value in the store would orphan identities already saved, and the checks that look a value up by
// these names would then fail.
const QString kKey = QString::fromLatin1(InstallationIdentityStore::kKey);
const QString kGenerations = QString::fromLatin1(KeyGenerationStore::kKey);
const QString kNamespace = QStringLiteral("installation_namespace");
const QString kPresence = QStringLiteral("presence_credential_name");

// Each test gets a new fixture and so an empty folder. The helpers open a new store on the file
// for every access, so they see what was really written and not what some store object remembers.
class IdentityTest : public ::testing::Test {
protected:
    QString file() const { return dir.filePath(QStringLiteral("settings")); }
    void plant(const QString& name, RunnerSettingsStore::Value value) { RunnerSettingsStore(file()).set(kKey, name, value); }
    std::optional<RunnerSettingsStore::Value> stored(const QString& key, const QString& name)
    {
        return RunnerSettingsStore(file()).query(key, name);
    }
    // Builds the bytes a text value has in the store: two per UTF-16 unit, then a two-byte NUL.
    // Passing false for terminated leaves the NUL out, to imitate a damaged value.
    static QByteArray utf16(const QString& text, bool terminated = true)
    {
        QByteArray data(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        if (terminated)
            data.append(2, '\0');
        return data;
    }
    // Returns the message of the CryptoError that f throws, or "no failure" when f returns, so one
    // comparison checks both that it failed and why. Other exception types pass through and fail
    // the test.
    template <typename F>
    static std::string failure(F f)
    {
        try {
            f();
        } catch (const CryptoError& e) {
            return e.what();
        }
        return "no failure";
    }

    QTemporaryDir dir;
};

TEST_F(IdentityTest, NamespaceIsCreatedOnceAsLowerCaseUuidV4)
{
    InstallationIdentityStore store(file());
    const QString first = store.installationNamespace();
    EXPECT_TRUE(InstallationIdentityStore::isCanonicalUuidV4(first));
    EXPECT_EQ(first, first.toLower());
    // A second store on the same file must read the first one's value back instead of creating
    // another.
    EXPECT_EQ(InstallationIdentityStore(file()).installationNamespace(), first);
    const auto value = stored(kKey, kNamespace);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, RunnerSettingsStore::ValueType::sz);
    EXPECT_EQ(value->data, utf16(first));  // REG_SZ: UTF-16 with its NUL, 74 bytes
}

TEST_F(IdentityTest, MalformedStoredNamespaceIsRefusedAndKept)
{
    const QString good = QStringLiteral("3f2b5a4e-9c1d-4e8f-a6b7-1c2d3e4f5a6b");
    // In order: upper case, braces, version digit 1 instead of 4, variant digit c (outside 8, 9, a
    // and b), and a leading space. Each is close to a valid UUID, so accepting it would need some
    // silent repair.
    for (const QString& bad : {good.toUpper(), QStringLiteral("{") + good + QStringLiteral("}"),
                               QStringLiteral("3f2b5a4e-9c1d-1e8f-a6b7-1c2d3e4f5a6b"),
                               QStringLiteral("3f2b5a4e-9c1d-4e8f-c6b7-1c2d3e4f5a6b"), QStringLiteral(" ") + good}) {
        SCOPED_TRACE(bad.toStdString());
        plant(kNamespace, RunnerSettingsStore::textValue(bad));
        EXPECT_EQ(failure([&] { InstallationIdentityStore(file()).installationNamespace(); }),
                  "stored installation namespace is invalid");
        // The refused text must still be there: replacing it would give the installation a new
        // identity and cut it off from keys named after the old one.
        EXPECT_EQ(stored(kKey, kNamespace)->data, utf16(bad));
    }
}

TEST_F(IdentityTest, WronglyTypedOrSizedValuesCountAsAbsent)
{
    // The 514-byte value has no NUL and is not ASCII either, yet it counts as absent instead of
    // being refused, so size is judged before the content.
    const RunnerSettingsStore::Value cases[] = {
        RunnerSettingsStore::dwordValue(7),
        RunnerSettingsStore::Value{RunnerSettingsStore::ValueType::sz, QByteArray(514, 'a')},
        RunnerSettingsStore::Value{RunnerSettingsStore::ValueType::sz, QByteArray(2, '\0')},  // only the NUL
    };
    for (const auto& value : cases) {
        // Overwrites the valid namespace that the previous round created, so each case starts from
        // its own bad value.
        plant(kNamespace, value);
        const QString created = InstallationIdentityStore(file()).installationNamespace();
        EXPECT_TRUE(InstallationIdentityStore::isCanonicalUuidV4(created));
        EXPECT_EQ(stored(kKey, kNamespace)->data, utf16(created));
    }
}

TEST_F(IdentityTest, UnterminatedOrNonAsciiTextIsRefused)
{
    // A correct UUID of 72 bytes that lacks its final NUL. Type and size are plausible, so this is
    // a damaged identity and gives an error, not a new one.
    plant(kNamespace, RunnerSettingsStore::Value{RunnerSettingsStore::ValueType::sz,
                                                 utf16(QStringLiteral("3f2b5a4e-9c1d-4e8f-a6b7-1c2d3e4f5a6b"), false)});
    EXPECT_EQ(failure([&] { InstallationIdentityStore(file()).installationNamespace(); }), "registry identity cannot be read");
    plant(kNamespace, RunnerSettingsStore::Value{RunnerSettingsStore::ValueType::sz, utf16(QStringLiteral("caf\u00e9"))});
    EXPECT_EQ(failure([&] { InstallationIdentityStore(file()).installationNamespace(); }), "registry identity is not ASCII");
}

TEST_F(IdentityTest, UnreadableSettingsFileIsAFailureNotAFreshIdentity)
{
    // Creates the settings file first, so that there is an identity to lose, and supplies a valid
    // namespace for the generation check below.
    const QString ns = InstallationIdentityStore(file()).installationNamespace();
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("not a settings file\n");
    f.close();
    EXPECT_EQ(failure([&] { InstallationIdentityStore(file()).installationNamespace(); }), "registry identity cannot be read");
    // The counter must fail as well: falling back to 1 would reuse a generation number that may
    // already have been passed.
    EXPECT_EQ(failure([&] { KeyGenerationStore(file()).currentGeneration(ns); }), "generation registry failed");
}

TEST_F(IdentityTest, PresenceCredentialNamesAreCheckedCreatedAndCleared)
{
    const QString made = InstallationIdentityStore::generatePresenceCredentialName();
    // The prefix has 20 characters and the token 43: 20 + 43 = 63.
    EXPECT_EQ(made.size(), 63);
    EXPECT_TRUE(InstallationIdentityStore::isPresenceCredentialName(made));
    const QString prefix = QStringLiteral("tessaro.v2.presence.");
    // 43 base64url characters carry 258 bits, two more than 32 bytes need, so the last character
    // must end in two zero bits. A is 0, w is 48 (110000) and 8 is 60 (111100), which fit; B is 1
    // (000001) and does not.
    const QString token42 = QString(42, u'A');
    struct Case {
        QString name;
        bool valid;
    };
    const Case cases[] = {
        {prefix + token42 + u'A', true},
        {prefix + token42 + u'w', true},
        {prefix + token42 + u'8', true},
        {prefix + token42 + u'B', false},  // its low bits would not be zero
        {prefix + token42, false},
        {prefix + token42 + QStringLiteral("AA"), false},
        {prefix + QString(41, u'A') + u'+' + u'A', false},
        {QStringLiteral("tessaro.v2.Presence.") + token42 + u'A', false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InstallationIdentityStore::isPresenceCredentialName(c.name), c.valid) << c.name.toStdString();

    InstallationIdentityStore store(file());
    store.clearPresenceCredentialName();  // nothing stored yet: not an error
    const QString name = store.presenceCredentialName();
    EXPECT_TRUE(InstallationIdentityStore::isPresenceCredentialName(name));
    EXPECT_EQ(store.presenceCredentialName(), name);
    store.clearPresenceCredentialName();
    EXPECT_FALSE(stored(kKey, kPresence));
    // After clearing, the next read makes a new random name; getting the old one back would mean
    // that it had survived somewhere.
    EXPECT_NE(store.presenceCredentialName(), name);

    // Same rule as for the namespace: a stored name of the wrong form is an error and is not
    // replaced by a new one.
    plant(kPresence, RunnerSettingsStore::textValue(prefix + token42 + u'B'));
    EXPECT_EQ(failure([&] { store.presenceCredentialName(); }), "stored Windows Hello name is invalid");
}

TEST_F(IdentityTest, GenerationsStartAtOneAndStopAtTheirBound)
{
    const QString ns = QStringLiteral("3f2b5a4e-9c1d-4e8f-a6b7-1c2d3e4f5a6b");
    KeyGenerationStore generations(file());
    EXPECT_EQ(generations.currentGeneration(ns), 1u);
    EXPECT_EQ(stored(kGenerations, ns)->data, RunnerSettingsStore::qwordValue(1).data);  // written as 1
    // The second argument is the generation being left, so passing 1 makes 2 current.
    generations.advanceGeneration(ns, 1);
    EXPECT_EQ(generations.currentGeneration(ns), 2u);

    // The stored value is 2 here, yet the result is the maximum: the new value follows from the
    // argument, which lets the test reach the bound in one step.
    generations.advanceGeneration(ns, KeyGenerationStore::kMaximumGeneration - 1);
    EXPECT_EQ(generations.currentGeneration(ns), KeyGenerationStore::kMaximumGeneration);
    EXPECT_EQ(failure([&] { generations.advanceGeneration(ns, KeyGenerationStore::kMaximumGeneration); }),
              "key generation is exhausted");
    EXPECT_EQ(generations.currentGeneration(ns), KeyGenerationStore::kMaximumGeneration);

    RunnerSettingsStore settings(file());
    // Zero, a DWORD and one past the maximum are all refused. Unlike the namespace, a counter of
    // the wrong type does not count as absent, since that would restart it at 1.
    for (const auto& bad : {RunnerSettingsStore::qwordValue(0), RunnerSettingsStore::dwordValue(3),
                            RunnerSettingsStore::qwordValue(KeyGenerationStore::kMaximumGeneration + 1)}) {
        settings.set(kGenerations, ns, bad);
        EXPECT_EQ(failure([&] { generations.currentGeneration(ns); }), "key generation is invalid");
    }
    EXPECT_EQ(failure([&] { generations.currentGeneration(ns.toUpper()); }), "installation identity is not a canonical UUID");
}

}  // namespace
