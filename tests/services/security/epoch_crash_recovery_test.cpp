// A device killed (SIGKILL) at every step of an activation, between the record, the
// pointer, the archive copy and the floor, in the desktop's secure storage: the next
// start finds a usable epoch with the floor at it, can finish the activation, and is
// never stuck at an epoch that blocks the next one nor able to go back.
#include "device_keys_test_support.h"

#include "platform/libsecret_secure_storage.h"
#include "runtime/secure_random.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/secure_epoch_key_storage.h"
#include "services/security/secure_epoch_key_store.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace devicekeytest;

const char* const kClinicVariable = "HALVYRA_CRASH_CLINIC";

ActiveEpochKey epochKey(const QString& clinic, qint64 epoch)
{
    const QByteArray key(32, char('a' + epoch));
    return ActiveEpochKey(clinic, epoch, key, epochKeyCommitment(key, crypto()));
}

// Ends the process the moment the given number of writes has reached the store.
class KillingStorage final : public SecureStorage {
public:
    KillingStorage(std::shared_ptr<SecureStorage> inner, int killAfterWrites)
        : _inner(std::move(inner)), _left(killAfterWrites)
    {
        if (_left == 0)
            std::raise(SIGKILL);
    }
    std::optional<SecureBuffer> read(const QString& key) override { return _inner->read(key); }
    void write(const QString& key, QByteArrayView value) override
    {
        _inner->write(key, value);
        if (--_left == 0)
            std::raise(SIGKILL);
    }
    void remove(const QString& key) override { _inner->remove(key); }
    bool contains(const QString& key) override { return _inner->contains(key); }
    std::map<QString, SecureBuffer> readAll() override { return _inner->readAll(); }

private:
    std::shared_ptr<SecureStorage> _inner;
    int _left;
};

SecureEpochKeyStore storeOver(std::shared_ptr<SecureStorage> storage)
{
    return SecureEpochKeyStore(std::make_shared<SecureEpochKeyStorage>(SerializedSecureStorage(std::move(storage))),
                               crypto());
}

bool inSessionKeyring()
{
    return qEnvironmentVariable("HALVYRA_SESSION_KEYRING") == u"1";
}

// The child: activates epoch 2 (record, pointer) and confirms it (archive of 1, floor),
// killed after the number of writes its role names.
TEST(EpochCrashRecovery, ChildActivatesUntilKilled)
{
    if (!TestChildProcess::role().startsWith(u"kill-after:"))
        GTEST_SKIP() << "runs as a child process only";
    const int writes = TestChildProcess::role().mid(11).toInt();
    const QString clinic = qEnvironmentVariable(kClinicVariable);
    SecureEpochKeyStore store = storeOver(std::make_shared<KillingStorage>(std::make_shared<LibsecretSecureStorage>(), writes));
    store.storeActivated(epochKey(clinic, 2));
    store.advanceMinimumAcceptedEpoch(clinic, 2);
}

TEST(EpochCrashRecovery, EveryCrashBetweenPointerAndFloorRecoversOnTheNextStart)
{
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "parent test";
    if (!inSessionKeyring())
        GTEST_SKIP() << "needs the session keyring of scripts/with-session";
    // Writes of the activation: 1 the record of 2, 2 the pointer, 3 the archive copy of
    // 1, 4 the floor. Killed after 0..3 writes; after 4 it would have finished.
    for (int writes = 0; writes <= 3; ++writes) {
        SCOPED_TRACE(writes);
        const QString clinic = SecureRandom::uuidV4();
        {
            SecureEpochKeyStore before = storeOver(std::make_shared<LibsecretSecureStorage>());
            before.storeActivated(epochKey(clinic, 1));
            before.advanceMinimumAcceptedEpoch(clinic, 1);
        }
        const TestChildProcess::Result child = TestChildProcess::run(
            QStringLiteral("EpochCrashRecovery.ChildActivatesUntilKilled"), QStringLiteral("kill-after:%1").arg(writes),
            {{QString::fromLatin1(kClinicVariable), clinic}});
        ASSERT_FALSE(child.passed()) << child.output.toStdString();

        // The next start.
        SecureEpochKeyStore after = storeOver(std::make_shared<LibsecretSecureStorage>());
        const qint64 expected = writes >= 2 ? 2 : 1;  // the pointer had moved
        const ActiveEpochKey active = after.requireActive(clinic, 0);
        EXPECT_EQ(active.epoch(), expected);
        EXPECT_TRUE(active.key().constantTimeEquals(epochKey(clinic, expected).key().view()));
        EXPECT_EQ(after.minimumAcceptedEpoch(clinic), expected);

        // The activation can be repeated (an adoption does), no rollback is possible, and
        // the next epoch is not blocked.
        after.storeActivated(epochKey(clinic, 2));
        after.advanceMinimumAcceptedEpoch(clinic, 2);
        EXPECT_EQ(after.minimumAcceptedEpoch(clinic), 2);
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { after.storeActivated(epochKey(clinic, 1)); }), "EpochRollbackRejected");
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { after.requireActive(clinic, 3); }), "EpochRollbackRejected");
        after.storeActivated(epochKey(clinic, 3));
        after.advanceMinimumAcceptedEpoch(clinic, 3);
        EXPECT_EQ(after.requireActive(clinic, 3).epoch(), 3);
        EXPECT_EQ(after.retainedArchiveEpochs(clinic, {}), (QList<qint64>{1, 2}));
    }
}

}  // namespace
