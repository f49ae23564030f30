/*
 * Checks the daily cap, minimum gap and opt-out list that limit WhatsApp sends, together with the
 * merge of those values between devices and the guarded write of recall rules. Codec tests call
 * static functions on plain text. The store tests commit through `out->limits` and then read back
 * the stored setting, the outbox count or the error code. Tests make a store refuse by clearing
 * `out->current` or `device->open`, which the stores consult at call time. The two-device tests
 * carry one device's stored value into the other's merge, and the time given to each delivery
 * decides part of the outcome.
 */
#include "outreach_fixture.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/sync/messaging_send_log_codec.h"

using namespace outreachtest;

namespace {

const QString kSendLog = QStringLiteral("messaging_send_log_v1");
const QString kOptOut = QStringLiteral("messaging_opt_out_v1");

// Whole seconds go to `fromUtc` and milliseconds are added afterwards, which lets a test land one
// millisecond short of a limit.
Instant utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return Instant::fromUtc(y, mo, d, h, mi, s).plusMillis(ms);
}

}  // namespace

TEST(MessagingOptOutCodec, DecodesToTheCanonicalSetAndRefusesWhatItCannotRead)
{
    // A setting that was never written reads the same as an empty list, so a fresh device has
    // nobody opted out.
    EXPECT_TRUE(MessagingOptOutCodec::decode(std::nullopt).isEmpty());
    EXPECT_TRUE(MessagingOptOutCodec::decode(QStringLiteral("[]")).isEmpty());
    // A plus with country code, the bare ten digits and a leading zero are three spellings of one
    // phone. They collapse to 919876543210, so the set holds one entry.
    EXPECT_EQ(MessagingOptOutCodec::decode(QStringLiteral("[\"+919876543210\",\"9876543210\",\"09876543210\"]")),
              (QSet<QString>{QStringLiteral("919876543210")}));
    // Canonical text has no duplicates and a fixed order whatever the input order. The number
    // outside +91 keeps its plus sign and comes first, as '+' is below '9' in character order.
    EXPECT_EQ(MessagingOptOutCodec::canonicalize(QStringLiteral("[\"9876543210\",\"+4420794601\",\"9876543210\"]")),
              QStringLiteral("[\"+4420794601\",\"919876543210\"]"));
    EXPECT_EQ(MessagingOptOutCodec::canonicalize(std::nullopt), QStringLiteral("[]"));
    // The codes separate three depths of failure: text that is not JSON, JSON that is not an
    // array, and an array element that is not a readable phone. Blank text is refused here,
    // although an absent value is accepted above.
    const struct {
        const char* text;
        const char* code;
    } refused[] = {
        {"   ", "messaging_opt_out_value_unreadable"},
        {"[", "messaging_opt_out_value_unreadable"},
        {"{}", "messaging_opt_out_value_invalid"},
        {"[1]", "messaging_opt_out_phone_invalid"},
        {"[\"abc\"]", "messaging_opt_out_phone_invalid"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(thrownMessage<FormatError>([&] { MessagingOptOutCodec::decode(QString::fromLatin1(c.text)); }),
                  QString::fromLatin1(c.code))
            << c.text;

    // The loop yields the ten-digit numbers 9100000000 to 9100004095, which are 4,096 different
    // phones and exactly the largest size accepted.
    QSet<QString> phones;
    for (int i = 0; i < 4096; ++i)
        phones.insert(QStringLiteral("9%1").arg(100000000 + i));
    EXPECT_NO_THROW(MessagingOptOutCodec::encode(phones));
    // The raw set now holds 4,097 strings, but +919100000000 and 9100000000 are one canonical
    // phone. The limit therefore has to be applied after canonicalizing, not to the size of the
    // set passed in.
    phones.insert(QStringLiteral("+919%1").arg(100000000));  // the same phone again: still 4,096
    EXPECT_NO_THROW(MessagingOptOutCodec::encode(phones));
    // 9200000000 lies outside the range filled above, so it is a real 4,097th phone and tips the
    // value over the limit.
    phones.insert(QStringLiteral("9%1").arg(200000000));
    EXPECT_EQ(thrownMessage<FormatError>([&] { MessagingOptOutCodec::encode(phones); }),
              QStringLiteral("messaging_opt_out_value_too_large"));
}

TEST_F(OutreachTest, SendLogCountsAtMost150PerUtcDayAtLeastFourSecondsApart)
{
    // Sends run from 00:00:10 at exactly the minimum gap. The 150th falls at 00:10:06 and leaves
    // `t` at 00:10:10, so the next attempt satisfies the gap and the cap alone can refuse it.
    Instant t = utc(2024, 5, 28, 0, 0, 10);
    for (int i = 1; i <= 150; ++i) {
        const auto state = out->limits->commitMessagingSendLog(t);
        ASSERT_EQ(state.count, i);
        t = t.plusMillis(4000);
    }
    // Taken before the refused send, so that the comparison afterwards shows that a refusal queues
    // no event for sync.
    const qint64 events = device->outbox(QStringLiteral("setting"), QStringLiteral("upsert"));
    EXPECT_EQ(thrownMessage<StateError>([&] { out->limits->commitMessagingSendLog(t); }),
              QStringLiteral("messaging_daily_cap_reached"));
    EXPECT_EQ(device->outbox(QStringLiteral("setting"), QStringLiteral("upsert")), events);  // refused: nothing

    // A new UTC day starts again at one. The stored state carries the day, the count and the time
    // of the last counted send in milliseconds.
    const auto next = out->limits->commitMessagingSendLog(utc(2024, 5, 29, 0, 0, 5));
    EXPECT_EQ(next, (MessagingSendLogState{QStringLiteral("2024-05-29"), 1, utc(2024, 5, 29, 0, 0, 5).millis()}));
    // 3.999 seconds after the last send is still too soon.
    EXPECT_EQ(thrownMessage<StateError>([&] { out->limits->commitMessagingSendLog(utc(2024, 5, 29, 0, 0, 8, 999)); }),
              QStringLiteral("messaging_minimum_gap"));
    // Exactly 4.000 seconds after 00:00:05 is allowed. It also shows that the refused attempt at
    // 00:00:08.999 did not move the stored time, or this one would have come a millisecond later
    // and failed.
    EXPECT_EQ(out->limits->commitMessagingSendLog(utc(2024, 5, 29, 0, 0, 9)).count, 2);
    // The device clock set back behind the last counted send: refused by the codec.
    EXPECT_EQ(thrownMessage<FormatError>([&] { out->limits->commitMessagingSendLog(utc(2024, 5, 29, 0, 0, 1)); }),
              QStringLiteral("messaging_send_log_out_of_bounds"));
}

TEST_F(OutreachTest, SendLogGapHoldsAcrossUtcMidnightAndAStaleBindingWritesNothing)
{
    // The count belongs to a day but the gap does not. From 23:59:59 to 00:00:02 is three seconds
    // and is refused; 00:00:03 makes four and is counted as the first send of the new day.
    out->limits->commitMessagingSendLog(utc(2024, 5, 28, 23, 59, 59));
    EXPECT_EQ(thrownMessage<StateError>([&] { out->limits->commitMessagingSendLog(utc(2024, 5, 29, 0, 0, 2)); }),
              QStringLiteral("messaging_minimum_gap"));
    EXPECT_EQ(out->limits->commitMessagingSendLog(utc(2024, 5, 29, 0, 0, 3)).count, 1);

    const auto before = out->setting(kSendLog);
    // The attempts below are made at 01:00, far past the gap and with a count of one, so neither
    // limit can be what refuses them.
    out->current = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { out->limits->commitMessagingSendLog(utc(2024, 5, 29, 1)); }),
              QStringLiteral("messaging_send_log_database_rebound"));
    EXPECT_EQ(out->setting(kSendLog), before);
    // `current` is still false here, yet the message is about the closed database: with the device
    // closed the fixture returns no binding at all, and that case is reported first.
    device->open = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { out->limits->commitMessagingSendLog(utc(2024, 5, 29, 1)); }),
              QStringLiteral("Local database is unavailable."));
}

TEST_F(OutreachTest, OptOutChangesOneCanonicalPhoneWithAnEventEachTime)
{
    // The return value tells whether the set of phones changed, not whether something was written.
    EXPECT_TRUE(out->limits->commitMessagingOptOutMutation(true, QStringLiteral("+91 98765 43210")));
    EXPECT_FALSE(out->limits->commitMessagingOptOutMutation(true, QStringLiteral("9876543210")));
    // Two events for one change: repeating an opt-out returns false but is still recorded.
    // AnOptOutConfirmedAfterTheAllowAgainWins depends on this, because the repeat has to count as
    // a newer wish.
    EXPECT_EQ(device->outbox(QStringLiteral("setting"), QStringLiteral("upsert")), 2);
    EXPECT_EQ(out->setting(kOptOut), QStringLiteral("[\"919876543210\"]"));
    // The answer has three states: true for an opted-out phone in any accepted spelling, false for
    // a blank one, and no value when the text cannot be read as a phone. Callers must not treat
    // the last as false.
    EXPECT_EQ(out->limits->optOutStanding(QStringLiteral("09876543210")), std::optional<bool>(true));
    EXPECT_EQ(out->limits->optOutStanding(QStringLiteral("  ")), std::optional<bool>(false));
    EXPECT_EQ(out->limits->optOutStanding(QStringLiteral("12345")), std::nullopt);
    // A mutation has no third state to return, so an unreadable phone throws instead.
    EXPECT_EQ(thrownMessage<FormatError>([&] { out->limits->commitMessagingOptOutMutation(true, QStringLiteral("abc")); }),
              QStringLiteral("messaging_opt_out_phone_invalid"));
    EXPECT_TRUE(out->limits->commitMessagingOptOutMutation(false, QStringLiteral("919876543210")));
    // Removing the last phone leaves an empty list stored rather than deleting the setting.
    EXPECT_EQ(out->setting(kOptOut), QStringLiteral("[]"));

    out->current = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { out->limits->commitMessagingOptOutMutation(true, QStringLiteral("9876543210")); }),
              QStringLiteral("messaging_opt_out_database_rebound"));
    EXPECT_EQ(out->setting(kOptOut), QStringLiteral("[]"));
}

// Two devices of one clinic exchanging their opt-out values as the inbound apply hands them
// over: whole values merged, never taken as they come.
class TwoDeviceOptOutTest : public OutreachTest {
protected:
    void SetUp() override
    {
        // The base must run first, since it provides the clock and factory used below.
        OutreachTest::SetUp();
        ASSERT_TRUE(dirB.isValid());
        // Both devices start at the same moment, so the order of events in a test comes from its
        // own ticks and not from clock skew.
        clockB->set(clock->now());
        deviceB = std::make_unique<Device>(factory, dirB.path(), QStringLiteral("dev-b2"), clockB);
        outB = std::make_unique<Outreach>(*deviceB);
    }
    void TearDown() override
    {
        // Released in reverse order of creation: `outB` holds a reference to the device, and the
        // device was built with the base fixture's factory.
        outB.reset();
        deviceB.reset();
        OutreachTest::TearDown();
    }
    // Hands the sender's current value to the receiver as a peer event of this time.
    static void deliver(Outreach& from, Outreach& to, const QString& fromDevice, Instant at)
    {
        // A device that has never stored an opt-out is treated as sending an empty list.
        const QString value = from.setting(kOptOut).value_or(QStringLiteral("[]"));
        // The merge works inside a transaction that its caller has opened, here one on the
        // receiving device. The event time is passed in microseconds, unlike the send log merge,
        // which takes milliseconds.
        to.device.db->transaction(
            [&](Database& tx) { MessagingLimitsStore::mergeInboundOptOut(tx, value, fromDevice, at.micros()); });
    }
    // Decoding first lets tests compare sets and ignore the order in the stored text.
    QSet<QString> phonesOf(Outreach& o) { return MessagingOptOutCodec::decode(o.setting(kOptOut)); }
    // Moves both clocks by the same amount. Ticks between steps give the mutations and deliveries
    // distinct times, which the merge needs to tell older from newer.
    void tick(int seconds)
    {
        clock->set(clock->now().plusSeconds(seconds));
        clockB->set(clockB->now().plusSeconds(seconds));
    }

    // Declared before `deviceB`, so the folder outlives the device whose data is kept in it.
    QTemporaryDir dirB;
    std::shared_ptr<SettableClock> clockB = std::make_shared<SettableClock>();
    std::unique_ptr<Device> deviceB;
    std::unique_ptr<Outreach> outB;
};

TEST_F(TwoDeviceOptOutTest, ConcurrentOptOutsOnTwoDevicesAreBothKept)
{
    const QString p = QStringLiteral("919876543210"), q = QStringLiteral("919812345678");
    EXPECT_TRUE(out->limits->commitMessagingOptOutMutation(true, p));
    EXPECT_TRUE(outB->limits->commitMessagingOptOutMutation(true, q));
    tick(1);
    // B holds q and receives a value that contains p alone. Adopting that value as it stands would
    // drop q, so the merge has to join the two.
    deliver(*out, *outB, QStringLiteral("dev-a1"), clock->now());
    deliver(*outB, *out, QStringLiteral("dev-b2"), clock->now());
    EXPECT_EQ(phonesOf(*out), (QSet<QString>{p, q}));
    EXPECT_EQ(phonesOf(*outB), (QSet<QString>{p, q}));
    // The same number opted out on the other device now changes nothing there.
    EXPECT_FALSE(outB->limits->commitMessagingOptOutMutation(true, QStringLiteral("+91 98765 43210")));
}

TEST_F(TwoDeviceOptOutTest, AllowAgainTravelsButNeverUndoesANewerOptOut)
{
    const QString p = QStringLiteral("919876543210"), q = QStringLiteral("919812345678");
    out->limits->commitMessagingOptOutMutation(true, p);
    tick(1);
    deliver(*out, *outB, QStringLiteral("dev-a1"), clock->now());
    ASSERT_EQ(phonesOf(*outB), (QSet<QString>{p}));

    // A allows p again; B sees the removal.
    tick(1);
    // A sent p to B in the earlier delivery, so the next value from A without p is a withdrawal
    // and B drops it.
    out->limits->commitMessagingOptOutMutation(false, p);
    tick(1);
    deliver(*out, *outB, QStringLiteral("dev-a1"), clock->now());
    EXPECT_TRUE(phonesOf(*outB).isEmpty());

    // A and B disagree at the same moment: A opts p out again while B, not yet told, sends
    // its value without p; A keeps p, and B's later value with another phone brings no loss.
    tick(1);
    out->limits->commitMessagingOptOutMutation(true, p);
    outB->limits->commitMessagingOptOutMutation(true, q);
    tick(1);
    // This value holds q alone and is dated a second after A's fresh opt-out of p, yet p must
    // stay. The absence of a phone from a later value is not in itself a withdrawal: B has never
    // sent p to A.
    deliver(*outB, *out, QStringLiteral("dev-b2"), clock->now());
    EXPECT_EQ(phonesOf(*out), (QSet<QString>{p, q}));
    deliver(*out, *outB, QStringLiteral("dev-a1"), clock->now());
    EXPECT_EQ(phonesOf(*outB), (QSet<QString>{p, q}));

    // A value older than the last one this peer sent changes nothing.
    deviceB->db->transaction([&](Database& tx) {
        // The ticks of this test add up to five seconds, so a time 30 seconds back precedes
        // everything A has delivered. The empty list would otherwise look like a withdrawal of p.
        MessagingLimitsStore::mergeInboundOptOut(tx, QStringLiteral("[]"), QStringLiteral("dev-a1"),
                                                 clock->now().plusSeconds(-30).micros());
    });
    EXPECT_EQ(phonesOf(*outB), (QSet<QString>{p, q}));
}

TEST_F(TwoDeviceOptOutTest, AnOptOutConfirmedAfterTheAllowAgainWins)
{
    const QString p = QStringLiteral("919876543210");
    out->limits->commitMessagingOptOutMutation(true, p);
    tick(1);
    deliver(*out, *outB, QStringLiteral("dev-a1"), clock->now());
    tick(1);
    out->limits->commitMessagingOptOutMutation(false, p);
    // Kept before the clock moves, so the late delivery carries the time of the allow-again, five
    // seconds before B's confirmation.
    const Instant allowedAt = clock->now();
    // B's staff record the patient's wish again before A's allow-again reaches B.
    tick(5);
    // False because p is already on B's list, but the repeat renews its time. Without it the
    // delivery below would clear p, as in the test above.
    EXPECT_FALSE(outB->limits->commitMessagingOptOutMutation(true, p));
    deliver(*out, *outB, QStringLiteral("dev-a1"), allowedAt);
    EXPECT_EQ(phonesOf(*outB), (QSet<QString>{p}));
}

TEST_F(TwoDeviceOptOutTest, SendLogMergeNeverLowersTheCountAndAPeersFutureTimeDoesNotBlock)
{
    // Five sends from 10:00:00 to 10:00:20 leave the first device at five; `nowMs` is 10:01:00 on
    // the same day.
    const Instant t = utc(2024, 5, 28, 10);
    for (int i = 0; i < 5; ++i)
        out->limits->commitMessagingSendLog(t.plusSeconds(5 * i));
    const std::int64_t nowMs = t.plusSeconds(60).millis();
    // A peer with fewer sends today: the count stays.
    deviceB->db->transaction([&](Database& tx) {
        MessagingLimitsStore::mergeInboundSendLog(
            tx, MessagingSendLogCodec::encode({QStringLiteral("2024-05-28"), 3, t.millis()}), nowMs);
    });
    // The second device had no log of its own, so it takes the peer's count of three.
    EXPECT_EQ(MessagingSendLogCodec::decode(outB->setting(kSendLog)).count, 3);
    device->db->transaction([&](Database& tx) {
        MessagingLimitsStore::mergeInboundSendLog(
            tx, MessagingSendLogCodec::encode({QStringLiteral("2024-05-28"), 3, t.millis()}), nowMs);
    });
    EXPECT_EQ(MessagingSendLogCodec::decode(out->setting(kSendLog)).count, 5);
    // A peer whose clock runs an hour ahead: its time is taken as the receiver's now.
    device->db->transaction([&](Database& tx) {
        MessagingLimitsStore::mergeInboundSendLog(
            tx, MessagingSendLogCodec::encode({QStringLiteral("2024-05-28"), 9, t.plusSeconds(3600).millis()}), nowMs);
    });
    // The higher count of nine is taken, but the peer's 11:00:00 is cut back to 10:01:00.
    EXPECT_EQ(MessagingSendLogCodec::decode(out->setting(kSendLog)), (MessagingSendLogState{QStringLiteral("2024-05-28"), 9, nowMs}));
    // 10:01:04 is exactly four seconds after the cut time, so the send passes and makes ten. With
    // 11:00:00 stored, the receiver's clock would lie behind the last counted send and be refused.
    EXPECT_EQ(out->limits->commitMessagingSendLog(Instant::fromMillis(nowMs + 4000)).count, 10);
}

TEST_F(OutreachTest, RecallRulesAreWrittenOnlyOverTheTextTheEditorRead)
{
    // One binding serves the whole test. It reads the fixture's flag when asked, so this same
    // object goes stale once `current` is cleared.
    auto binding = *out->binding();
    // The last argument is the text the editor started from; no value means that nothing was
    // stored yet.
    out->limits->saveRecallRulesForBinding(binding, QStringLiteral("{\"rules\":1}"), std::nullopt);
    EXPECT_EQ(out->setting(QStringLiteral("template_recall_rules")), QStringLiteral("{\"rules\":1}"));
    // The same expectation fails now because a value exists, so a second editor that opened an
    // empty form cannot overwrite the first one's rules.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  out->limits->saveRecallRulesForBinding(binding, QStringLiteral("{\"rules\":2}"), std::nullopt);
              }),
              QStringLiteral("recall_rules_write_conflict"));
    out->limits->saveRecallRulesForBinding(binding, QStringLiteral("{\"rules\":2}"), QStringLiteral("{\"rules\":1}"));
    EXPECT_EQ(out->setting(QStringLiteral("template_recall_rules")), QStringLiteral("{\"rules\":2}"));
    out->current = false;
    // The expected text matches what is stored, which leaves the stale binding as the reason for
    // the refusal.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  out->limits->saveRecallRulesForBinding(binding, QStringLiteral("{}"), QStringLiteral("{\"rules\":2}"));
              }),
              QStringLiteral("recall_rules_database_rebound"));
}
