// The epoch key store: records, pointer and floor, the refusals that keep a device from
// moving back, read-back of every write, the recovery and archive operations, and the
// completion of a floor advance that an activation left behind.
#include "device_keys_test_support.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/security/epoch_key_persistence_failed.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/secure_epoch_key_storage.h"
#include "services/security/secure_epoch_key_store.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

using namespace devicekeytest;

// The id is in lower case on purpose: a case further down passes the same id through toUpper and
// expects EpochKeyUnavailable, so the store does not fold case.
const QString kClinic = QStringLiteral("2f1c4f0e-5b7a-4c1d-9e8f-0a1b2c3d4e5f");

// With fill left at 0 the 32 key bytes follow from the epoch, so epoch 1 gets 'B' and epoch 2 gets
// 'C', and repeated calls build the same key. A non-zero fill gives the same epoch a different key
// whose commitment still matches, which is how the tests provoke a conflict instead of a malformed
// key.
ActiveEpochKey epochKey(qint64 epoch, const QString& clinic = kClinic, char fill = 0)
{
    const QByteArray key(32, fill ? fill : char('A' + epoch));
    return ActiveEpochKey(clinic, epoch, key, epochKeyCommitment(key, crypto()));
}

// The tests look at one in-memory backend from two sides: through the store under test, and
// directly through entry and put. The member secure has to stay declared before store, because the
// store's initializer wraps it. GoogleTest builds a new fixture for each test, so every test
// starts with an empty backend.
class EpochKeyStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    SecureEpochKeyStore store{std::make_shared<SecureEpochKeyStorage>(SerializedSecureStorage(secure)), crypto()};

    // Reads the raw stored bytes past the store's own decoding and checks, and gives nullopt for a
    // missing entry.
    std::optional<QByteArray> entry(const QString& key) const
    {
        const std::optional<SecureBuffer> v = secure->read(key);
        return v ? std::optional<QByteArray>(v->toByteArray()) : std::nullopt;
    }
    // The order is fixed: the advance is refused for an epoch the pointer does not name, so the
    // pointer has to move first. Tests that need the pointer ahead of the floor call
    // storeActivated alone.
    void activate(qint64 epoch)
    {
        store.storeActivated(epochKey(epoch));
        store.advanceMinimumAcceptedEpoch(kClinic, epoch);
    }
    // Writes straight to the backend, so damaged values get in without passing the store's
    // validation.
    void put(const QString& key, const QByteArray& value) { secure->write(key, value); }
};

TEST_F(EpochKeyStoreTest, ActivationMovesPointerThenFloorAndArchivesTheOldFloor)
{
    // On an empty store the two reads differ: asking for a key throws, while the floor simply
    // reads as 0.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.requireActive(kClinic, 0); }), "EpochKeyUnavailable");
    EXPECT_EQ(store.minimumAcceptedEpoch(kClinic), 0);
    activate(1);
    store.storeActivated(epochKey(2));
    EXPECT_EQ(entry(SecureEpochKeyStore::activeKey(kClinic)), QByteArray("2"));
    // Between the two steps the pointer already says 2 while the floor still says 1. This is the
    // state a process leaves behind when it ends before the advance.
    EXPECT_EQ(entry(SecureEpochKeyStore::minimumKey(kClinic)), QByteArray("1"));
    store.advanceMinimumAcceptedEpoch(kClinic, 2);
    EXPECT_EQ(entry(SecureEpochKeyStore::minimumKey(kClinic)), QByteArray("2"));
    // The archive entry of the epoch the floor has left is a byte-for-byte copy of its record, not
    // a second encoding.
    EXPECT_EQ(entry(SecureEpochKeyStore::archiveKey(kClinic, 1)), entry(SecureEpochKeyStore::recordKey(kClinic, 1)));
    const ActiveEpochKey active = store.requireActive(kClinic, 2);
    EXPECT_EQ(active.epoch(), 2);
    EXPECT_TRUE(active.key().constantTimeEquals(epochKey(2).key().view()));

    // The record is the base64url of canonical JSON with exactly five members.
    const QByteArray json =
        ProtocolV2Framing::requireBase64UrlNoPadding(QString::fromUtf8(*entry(SecureEpochKeyStore::recordKey(kClinic, 2))));
    const JsonObject record = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(json).toObject();
    EXPECT_EQ(record.keys(), (QStringList{"clinic_id", "commitment", "epoch", "key", "version"}));
    // The epoch is stored as a JSON string, not as a number.
    EXPECT_EQ(record.value(QStringLiteral("epoch")), JsonValue(QStringLiteral("2")));

    // Repeating an activation changes nothing; the floor never goes down.
    const int calls = secure->callCount();
    store.storeActivated(epochKey(2));
    // Asking for a floor of 1 when it stands at 2 is quietly ignored. An exception here would fail
    // the test, unlike the advance to an epoch beyond the pointer, which throws.
    store.advanceMinimumAcceptedEpoch(kClinic, 1);
    EXPECT_EQ(store.minimumAcceptedEpoch(kClinic), 2);
    // The bound covers the three calls since the counter was read, so a repeated activation has to
    // be recognised with few backend accesses.
    EXPECT_LT(secure->callCount() - calls, 8);
}

TEST_F(EpochKeyStoreTest, RollbacksAndConflictingRecordsAreRefused)
{
    activate(4);
    store.storeActivated(epochKey(5));  // pointer 5, floor 4
    // The cases run in order against the same store, so a refusal that changed the state would
    // disturb the later ones. The conflicting key for epoch 5 is 32 bytes of 'z' instead of 'F'
    // and carries a matching commitment, so it is refused for differing from the stored key.
    const struct {
        const char* name;
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        {"epoch below the floor", [&] { store.storeActivated(epochKey(3)); }, "EpochRollbackRejected"},
        {"epoch below the pointer", [&] { store.storeActivated(epochKey(4)); }, "EpochRollbackRejected"},
        {"other key for the pointer's epoch", [&] { store.storeActivated(epochKey(5, kClinic, 'z')); },
         "EpochRollbackRejected"},
        {"floor to an epoch the pointer does not name", [&] { store.advanceMinimumAcceptedEpoch(kClinic, 6); },
         "EpochKeyPersistenceFailed"},
        {"minimum above the active epoch", [&] { store.requireActive(kClinic, 6); }, "EpochRollbackRejected"},
        {"negative minimum", [&] { store.requireActive(kClinic, -1); }, "EpochRollbackRejected"},
        {"clinic id in upper case", [&] { store.requireActive(kClinic.toUpper(), 0); }, "EpochKeyUnavailable"},
        {"key whose commitment does not match",
         [&] { store.storeActivated(ActiveEpochKey(kClinic, 6, QByteArray(32, 'k'), QByteArray(32, 'c'))); },
         "EpochKeyUnavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownWhat<HalvyraError>(c.call), c.expected) << c.name;
    // After all the refusals the pointer still names 5 and its key is still served.
    EXPECT_EQ(store.requireActive(kClinic, 5).epoch(), 5);
}

TEST_F(EpochKeyStoreTest, UnreadableRecordsAndPointersAreUnavailable)
{
    activate(1);
    const QString recordKey = SecureEpochKeyStore::recordKey(kClinic, 1);
    const QByteArray good = *entry(recordKey);
    // Re-encodes the changed fields in the store's own form, canonical JSON in base64url. The
    // first three bad records are therefore refused for their content; the fourth, with a
    // character appended, is damaged in its encoding.
    const auto recordOf = [](JsonObject o) {
        return ProtocolV2Framing::base64UrlNoPadding(ProtocolV2CanonicalJson::instance().encode(o)).toUtf8();
    };
    const JsonObject fields = ProtocolV2CanonicalJson::instance()
                                  .decodeAndRequireCanonical(ProtocolV2Framing::requireBase64UrlNoPadding(QString::fromUtf8(good)))
                                  .toObject();
    JsonObject sixth = fields;
    sixth.insert(QStringLiteral("extra"), QStringLiteral("x"));
    JsonObject otherClinic = fields;
    otherClinic.insert(QStringLiteral("clinic_id"), QStringLiteral("00000000-0000-4000-8000-000000000000"));
    JsonObject otherCommitment = fields;
    otherCommitment.insert(QStringLiteral("commitment"), ProtocolV2Framing::base64UrlNoPadding(QByteArray(32, 'c')));
    for (const QByteArray& bad : {recordOf(sixth), recordOf(otherClinic), recordOf(otherCommitment), good + "A"}) {
        put(recordKey, bad);
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.requireActive(kClinic, 1); }), "EpochKeyUnavailable");
    }
    // The good record goes back first, so that the failures below come from the pointer alone.
    put(recordKey, good);
    // A leading zero, a non-number and 2 to the power 53 are all refused: the pointer must be in
    // canonical decimal form and within the exact range.
    for (const char* pointer : {"01", "x", "9007199254740992"}) {
        put(SecureEpochKeyStore::activeKey(kClinic), pointer);
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.requireActive(kClinic, 1); }), "EpochKeyUnavailable") << pointer;
    }
    // The pointer still holds the last value of the loop. Storing lets the FormatError through
    // with its own message, whereas requireActive reported the same pointer as
    // EpochKeyUnavailable.
    EXPECT_EQ(thrownMessage<FormatError>([&] { store.storeActivated(epochKey(2)); }),
              QStringLiteral("secure epoch outside exact range"));
    // The pointer is made valid again, so the negative floor is the one bad value left.
    put(SecureEpochKeyStore::activeKey(kClinic), "1");
    put(SecureEpochKeyStore::minimumKey(kClinic), "-1");
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.minimumAcceptedEpoch(kClinic); }), "EpochKeyUnavailable");
}

TEST_F(EpochKeyStoreTest, ALossyOrFailingStoreIsAPersistenceFailureNeverAMissingKey)
{
    activate(1);
    // A dropped write is noticed because the store reads back what it wrote. The failed activation
    // leaves pointer 1 and its key usable.
    secure->setDropWrites(true);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.storeActivated(epochKey(2)); }), "EpochKeyPersistenceFailed");
    secure->setDropWrites(false);
    EXPECT_EQ(entry(SecureEpochKeyStore::activeKey(kClinic)), QByteArray("1"));
    EXPECT_FALSE(entry(SecureEpochKeyStore::recordKey(kClinic, 2)));
    EXPECT_EQ(store.requireActive(kClinic, 1).epoch(), 1);

    // The same activation succeeds once writes arrive again, which leaves pointer 2 and floor 1
    // for the failing advance.
    store.storeActivated(epochKey(2));
    secure->setDropWrites(true);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.advanceMinimumAcceptedEpoch(kClinic, 2); }),
              "EpochKeyPersistenceFailed");
    // The active key is still served while the floor cannot be written.
    EXPECT_EQ(store.requireActive(kClinic, 2).epoch(), 2);
    secure->setUnavailable(true);
    // With the backend unreachable the error depends on the operation: reading gives
    // EpochKeyUnavailable, storing gives EpochKeyPersistenceFailed.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.requireActive(kClinic, 2); }), "EpochKeyUnavailable");
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.storeActivated(epochKey(3)); }),
              "EpochKeyPersistenceFailed");
}

// An activation whose floor advance never happened (the process ended, or the caller's
// authority lapsed in between) no longer blocks the next epoch: the floor follows the
// pointer at the next operation.
TEST_F(EpochKeyStoreTest, AFloorLeftBehindThePointerIsCompletedAndNeverBlocksTheNextEpoch)
{
    activate(4);
    store.storeActivated(epochKey(5));  // pointer 5, floor 4: the advance never came
    store.storeActivated(epochKey(6));
    // Storing 6 first brings the floor up to the old pointer, 5, and not to 6, which still waits
    // for its own advance. The step from 4 to 5 also archives epoch 4.
    EXPECT_EQ(entry(SecureEpochKeyStore::minimumKey(kClinic)), QByteArray("5"));
    EXPECT_EQ(entry(SecureEpochKeyStore::archiveKey(kClinic, 4)), entry(SecureEpochKeyStore::recordKey(kClinic, 4)));
    store.advanceMinimumAcceptedEpoch(kClinic, 6);

    store.storeActivated(epochKey(7));
    // No advance to 7 is made here, yet the floor reads 7 afterwards and epoch 6 is refused.
    EXPECT_EQ(store.requireActive(kClinic, 0).epoch(), 7);
    EXPECT_EQ(store.minimumAcceptedEpoch(kClinic), 7);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.storeActivated(epochKey(6)); }), "EpochRollbackRejected");
}

TEST_F(EpochKeyStoreTest, RecoveryWithHistoryWritesEveryEpochAndItsArchive)
{
    // Listed newest first, so the recovery must not depend on ascending order.
    std::vector<ActiveEpochKey> history{epochKey(2), epochKey(1)};
    const auto call = [&](ActiveEpochKey k, std::vector<ActiveEpochKey> h) {
        return thrownWhat<HalvyraError>([&] { store.activateRecoveredWithHistory(k, {}, h); });
    };
    EXPECT_EQ(call(epochKey(1), {}), "EpochKeyUnavailable");
    EXPECT_EQ(call(epochKey(130), {}), "EpochKeyUnavailable");
    // Recovering epoch 3 needs both 1 and 2. Here 2 is missing, and in the next case it is present
    // but belongs to another clinic.
    EXPECT_EQ(call(epochKey(3), {epochKey(1)}), "EpochKeyUnavailable");
    EXPECT_EQ(call(epochKey(3), {epochKey(1), epochKey(2, QStringLiteral("00000000-0000-4000-8000-000000000000"))}),
              "EpochKeyUnavailable");
    int checks = 0;
    store.activateRecoveredWithHistory(epochKey(3), [&] { ++checks; }, history);
    // The caller's check runs many times during one recovery, so authority that lapses midway is
    // noticed before the end.
    EXPECT_GT(checks, 10);
    EXPECT_EQ(store.requireActive(kClinic, 3).epoch(), 3);
    EXPECT_EQ(store.minimumAcceptedEpoch(kClinic), 3);
    EXPECT_EQ(store.retainedArchiveEpochs(kClinic, {}), (QList<qint64>{1, 2}));
    EXPECT_TRUE(store.requireRetainedForArchive(kClinic, {}, 1).key().constantTimeEquals(epochKey(1).key().view()));
    // The active epoch 3 can be fetched this way although the list of retained epochs leaves it
    // out.
    EXPECT_EQ(store.requireRetainedForArchive(kClinic, {}, 3).epoch(), 3);
    for (qint64 e : {0, 4})
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.requireRetainedForArchive(kClinic, {}, e); }), "EpochKeyUnavailable");
    // A check that throws ends the operation with its own exception.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] {
                  store.activateRecoveredWithHistory(epochKey(3), [] { throw StateError(QStringLiteral("lease_lapsed")); },
                                                     history);
              }),
              "lease_lapsed");
}

TEST_F(EpochKeyStoreTest, ArchiveImportsNeedAConfirmedActiveEpoch)
{
    activate(3);
    store.storeActivated(epochKey(4));
    // With pointer 4 and floor 3 the import is refused; it goes through after the advance below.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.importRetainedArchiveKeys(epochKey(4), {}, {epochKey(1)}); }),
              "EpochKeyUnavailable");
    store.advanceMinimumAcceptedEpoch(kClinic, 4);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.importRetainedArchiveKeys(epochKey(4), {}, {epochKey(1), epochKey(1)}); }),
              "EpochKeyUnavailable");
    EXPECT_EQ(thrownWhat<HalvyraError>([&] {
                  store.importRetainedArchiveKeys(epochKey(4), {}, std::vector<ActiveEpochKey>(257, epochKey(1)));
              }),
              "EpochKeyUnavailable");
    // A stored record that differs from the imported one is refused.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.importRetainedArchiveKeys(epochKey(4), {}, {epochKey(3, kClinic, 'q')}); }),
              "EpochKeyUnavailable");
    // Epoch 3 was archived when the floor moved from 3 to 4, so importing 1 and 2 completes the
    // list.
    store.importRetainedArchiveKeys(epochKey(4), {}, {epochKey(1), epochKey(2)});
    EXPECT_EQ(store.retainedArchiveEpochs(kClinic, {}), (QList<qint64>{1, 2, 3}));
    put(SecureEpochKeyStore::archiveKey(kClinic, 7), "x");
    // One unreadable archive entry makes the whole listing fail instead of being skipped.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { store.retainedArchiveEpochs(kClinic, {}); }), "EpochKeyUnavailable");
}

}  // namespace
