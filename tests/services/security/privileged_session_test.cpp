/*
 * Runs the privileged action guard and the receipt store together against a database file in a
 * temporary directory. A change goes through three steps: the guard opens or reuses a session,
 * seals the digest of the changed bill into a numbered receipt, and the store records that receipt
 * in a transaction. Verification then starts from the stored rows and a key vault, so it can be
 * tried after the session is over, with altered rows or with a foreign vault. Time comes from the
 * rig's clock, which the tests set by hand to get exact timestamps and expiry.
 */
#include "privileged_guard_rig.h"

#include "services/security/crypto_primitives.h"
#include "services/security/privileged_action_receipt_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_error.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace guardtest;

namespace {

const HighRiskActionKind kPayment = HighRiskActionKind::changeExistingBillPayment;

// Digest of the bill's state after the change; for bill-1 set to Paid the text is
// "bill|bill-1|status|Paid". The first test calls this again to rebuild the MAC input, so both
// sides follow one format.
QByteArray billDigest(PrivilegedActionGuard& guard, const QString& bill, const QString& status)
{
    return guard.digestUtf8(QStringLiteral("bill|") + bill + QStringLiteral("|status|") + status);
}

class PrivilegedSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, and googletest then skips the test body, so no test
        // goes on with a null db.
        ASSERT_TRUE(dir.isValid());
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath("clinic.db"), std::move(options));
        // The receipt tables have to exist before change() records into them.
        PrivilegedActionReceiptStore::install(*db);
        rig.arm();
    }

    // Takes one change through open, seal and record. It asks for a session on each call and
    // leaves it to the guard to hand back one that is still open, which is how two changes can
    // cost a single prompt.
    SealedActionReceipt change(const QString& bill, const QString& status)
    {
        const auto session = rig.guard.openSession();
        const SealedActionReceipt receipt = rig.guard.seal(session, billDigest(rig.guard, bill, status), bill);
        db->transaction([&](Database& tx) { PrivilegedActionReceiptStore::record(tx, receipt); });
        return receipt;
    }
    // Passes just the session id and the sequence, so the verdict rests on the stored rows and not
    // on the receipt held in memory. A null vault stands for the rig's own.
    PrivilegedActionReceiptStore::Verification verify(const SealedActionReceipt& r, const PrivilegedReceiptKeyVault* vault = nullptr)
    {
        return PrivilegedActionReceiptStore::verify(*db, r.sessionId, r.sequence, vault ? *vault : *rig.vault,
                                                    *rig.primitives);
    }

    Rig rig;
    // Declared before db, so it is destroyed after it: the fixture lets go of the database before
    // the directory is removed.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

}  // namespace

TEST_F(PrivilegedSessionTest, TwoChangesFiveMinutesApartShareOnePromptAndVerifyLater)
{
    const SealedActionReceipt first = change(QStringLiteral("bill-1"), QStringLiteral("Paid"));
    rig.clock.set(kNow.plusSeconds(300));
    const SealedActionReceipt second = change(QStringLiteral("bill-2"), QStringLiteral("Pending"));
    EXPECT_EQ(rig.prompts(), 1);
    EXPECT_EQ(first.sessionId, second.sessionId);
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(second.sequence, 2);

    // The session id is the start of the opening digest; the receipt is the HMAC, under the
    // opening grant's token, of the canonical MAC input.
    const QString opening = QStringLiteral("privileged-session-open|changeExistingBillPayment|")
                            + QString::number(static_cast<long long>(kNow.millis()));
    // 22 symbols of six bits each keep 132 bits of the digest.
    EXPECT_EQ(first.sessionId, ProtocolV2Framing::base64UrlNoPadding(rig.guard.digestUtf8(opening)).left(22));
    const QByteArray key(32, char(2));  // the second draw of the counter: the grant's token
    // The opening time and the sealing time are separate members, 300'000 ms apart for this second
    // receipt. Since the target, the sequence and both times are under the MAC, a change to one of
    // them gives another receipt.
    const QByteArray input = ProtocolV2CanonicalJson::instance().encode(JsonObject{
        {QStringLiteral("domain"), "Halvyra/v2/sealed-action-receipt"},
        {QStringLiteral("kind"), "changeExistingBillPayment"},
        {QStringLiteral("post_mutation_digest"),
         ProtocolV2Framing::base64UrlNoPadding(billDigest(rig.guard, "bill-2", "Pending"))},
        {QStringLiteral("sealed_at_utc_ms"), JsonValue(static_cast<long long>(kNow.millis() + 300'000))},
        {QStringLiteral("sequence"), 2},
        {QStringLiteral("session_id"), first.sessionId},
        {QStringLiteral("session_opened_at_utc_ms"), JsonValue(static_cast<long long>(kNow.millis()))},
        {QStringLiteral("target_id"), "bill-2"},
        {QStringLiteral("target_type"), "bill"},
    });
    EXPECT_EQ(second.receipt, ProtocolV2Framing::base64UrlNoPadding(CryptoPrimitives::hmacSha256(key, input)));

    // Long after the session ended (and in a new guard), the stored rows still verify.
    rig.guard.revokeGrants();
    EXPECT_EQ(verify(first), PrivilegedActionReceiptStore::Verification::verified);
    EXPECT_EQ(verify(second), PrivilegedActionReceiptStore::Verification::verified);
    const QList<SealedActionReceipt> stored =
        PrivilegedActionReceiptStore::receiptsFor(*db, QStringLiteral("bill"), QStringLiteral("bill-2"));
    // Fatal, because first() below must not be called on an empty list.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().receipt, second.receipt);
    EXPECT_EQ(stored.first().sessionOpenedAt, kNow);
    // 06:00:00 plus 300 seconds, written with three decimals because the time has no microseconds.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT sealed_at_utc FROM privileged_action_receipts WHERE sequence = 2"))
                  .toText(),
              "2026-05-01T06:05:00.000Z");

    // Nothing stored holds the session key itself.
    const QString keyText = ProtocolV2Framing::base64UrlNoPadding(key);
    // Goes through all columns of both tables and uses contains, so the key's base64url text is
    // also found inside a longer value.
    for (const char* table : {"privileged_action_receipts", "privileged_action_sessions"})
        for (const SqlRow& row : db->query(QStringLiteral("SELECT * FROM ") + table))
            for (const SqlValue& value : row.values())
                EXPECT_FALSE(value.toText().contains(keyText)) << table;
}

TEST_F(PrivilegedSessionTest, AlteredRowsAndAnotherInstallationDoNotVerify)
{
    rig.clock.set(kNow.plusMicros(250));  // a sealing time with microseconds is stored in full
    const SealedActionReceipt receipt = change(QStringLiteral("bill-1"), QStringLiteral("Paid"));
    // 250 microseconds need six decimals.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT sealed_at_utc FROM privileged_action_receipts")).toText(),
              "2026-05-01T06:00:00.000250Z");
    EXPECT_EQ(verify(receipt), PrivilegedActionReceiptStore::Verification::verified);

    // This vault has an empty storage of its own, so it lacks the session's key. That is reported
    // apart from a mismatch, which would mean the key was found and the MAC differed.
    PrivilegedReceiptKeyVault other(*rig.primitives, std::make_shared<SecureDeviceProofStore>(
                                                         SerializedSecureStorage(std::make_shared<InMemorySecureStorage>()),
                                                         *rig.primitives));
    EXPECT_EQ(verify(receipt, &other), PrivilegedActionReceiptStore::Verification::keyUnavailable);

    db->execute(QStringLiteral("UPDATE privileged_action_receipts SET target_id = 'bill-9'"));
    EXPECT_EQ(verify(receipt), PrivilegedActionReceiptStore::Verification::mismatch);
    // Put back first, so that the next result comes from the session row alone.
    db->execute(QStringLiteral("UPDATE privileged_action_receipts SET target_id = 'bill-1'"));
    db->execute(QStringLiteral("UPDATE privileged_action_sessions SET opened_at_utc = '2026-05-01T06:00:01.000Z'"));
    // The opening time is under the MAC too, yet the answer is keyUnavailable: the key is looked
    // for first, and the stored opening time has a part in finding it.
    EXPECT_EQ(verify(receipt), PrivilegedActionReceiptStore::Verification::keyUnavailable);
    // Sequence 7 was not recorded. The session row is still altered here, so a missing receipt is
    // noticed before the key is.
    EXPECT_EQ(PrivilegedActionReceiptStore::verify(*db, receipt.sessionId, 7, *rig.vault, *rig.primitives),
              PrivilegedActionReceiptStore::Verification::missing);
}

TEST_F(PrivilegedSessionTest, SessionsEndAfterFifteenMinutesOrWhenTheGuardClears)
{
    const auto first = rig.guard.openSession();
    EXPECT_EQ(rig.guard.seal(first, digestOf('a'), QStringLiteral("bill-1")).sequence, 1);

    // 960 seconds, one minute past the limit. The held session object still exists, so seal itself
    // has to check the time.
    rig.clock.set(kNow.plusSeconds(16 * 60));
    EXPECT_EQ(code([&] { (void)rig.guard.seal(first, digestOf('a'), QStringLiteral("bill-1")); }), "session_expired");
    const auto second = rig.guard.openSession();
    EXPECT_EQ(rig.prompts(), 2);
    // The opening time is part of the digested text, so a later session gets another id.
    EXPECT_NE(second->sessionId(), first->sessionId());
    // Numbering belongs to the session and starts again at 1.
    EXPECT_EQ(rig.guard.seal(second, digestOf('a'), QStringLiteral("bill-1")).sequence, 1);

    rig.guard.revokeGrants();
    EXPECT_EQ(code([&] { (void)rig.guard.seal(second, digestOf('a'), QStringLiteral("bill-1")); }), "session_expired");
    // No session at all is answered with the same code as an ended one.
    EXPECT_EQ(code([&] { (void)rig.guard.seal(nullptr, digestOf('a'), QStringLiteral("bill-1")); }), "session_expired");

    // A refusal of the prompt opens nothing.
    rig.presenceAnswer = MethodReply::error("user_presence_cancelled");
    // The grants were revoked above, so opening has to prompt again and meets the refusal.
    EXPECT_EQ(code([&] { (void)rig.guard.openSession(); }), "presence_cancelled");
}

TEST_F(PrivilegedSessionTest, RefusedSealsConsumeNoSequenceNumber)
{
    const auto session = rig.guard.openSession();
    EXPECT_EQ(rig.guard.seal(session, digestOf('a'), QStringLiteral("bill-1")).sequence, 1);
    EXPECT_EQ(code([&] { (void)rig.guard.seal(session, QByteArray(33, 'a'), QStringLiteral("bill-1")); }),
              "invalid_digest");
    // The leading space is refused, not trimmed away.
    EXPECT_EQ(code([&] { (void)rig.guard.seal(session, digestOf('a'), QStringLiteral(" bill-1")); }), "invalid_target");
    // Two refusals lie between 1 and 2. The arguments are checked before a number is taken, so the
    // sequence has no gaps.
    EXPECT_EQ(rig.guard.seal(session, digestOf('a'), QStringLiteral("bill-1")).sequence, 2);
}

TEST_F(PrivilegedSessionTest, ARepeatedReceiptAbortsTheCallersTransaction)
{
    db->execute(QStringLiteral("CREATE TABLE bills (id TEXT PRIMARY KEY, status TEXT)"));
    const auto session = rig.guard.openSession();
    const SealedActionReceipt receipt = rig.guard.seal(session, digestOf('a'), QStringLiteral("bill-1"));
    db->transaction([&](Database& tx) {
        tx.execute(QStringLiteral("INSERT INTO bills VALUES ('bill-1', 'Paid')"));
        PrivilegedActionReceiptStore::record(tx, receipt);
    });
    // The bill-2 row is valid by itself; the repeated session id and sequence make the transaction
    // fail. The count of 1 below shows that the bill was rolled back with the receipt, so no
    // change stays without its proof.
    EXPECT_THROW(db->transaction([&](Database& tx) {
        tx.execute(QStringLiteral("INSERT INTO bills VALUES ('bill-2', 'Paid')"));
        PrivilegedActionReceiptStore::record(tx, receipt);
    }),
                 SqlError);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM bills")).toInteger(), 1);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM privileged_action_receipts")).toInteger(), 1);

    // Installing again changes nothing.
    PrivilegedActionReceiptStore::install(*db);
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT count(*) FROM privileged_action_receipts")).toInteger(), 1);
    EXPECT_TRUE(db->objectExists(QStringLiteral("index"), QStringLiteral("privileged_action_receipts_by_target")));
}

// Needs no database, so it builds a rig without the fixture. Zero prompts means the vault is
// checked before the user is asked for anything.
TEST(PrivilegedSession, NeedsTheReceiptKeyVault)
{
    Rig rig;
    rig.guard.setReceiptKeyVault(nullptr);
    rig.arm();
    EXPECT_EQ(code([&] { (void)rig.guard.openSession(); }), "guard_unavailable");
    EXPECT_EQ(rig.prompts(), 0);
}
