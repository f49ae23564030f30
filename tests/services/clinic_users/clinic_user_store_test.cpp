/*
 * Checks PIN handling and the clinic's user roster: deriving and matching PINs, decoding the
 * stored roster, gating by role, logging of sign-ins and the wait after repeated wrong PINs. The
 * store tests run over an in-memory settings map, so each starts with no roster and can also plant
 * raw roster text. A save goes into that map and later answers come from it, so swapping the text
 * changes what the store reports at once. Time comes from a settable clock, which only the delay
 * test moves.
 */
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_pin.h"
#include "services/clinic_users/clinic_pin_attempts.h"
#include "services/clinic_users/clinic_user_store.h"
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <QMap>
#include <gtest/gtest.h>

namespace {

const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);

// Keeps entries in the order they were written, so tests can index them. The third argument of
// append is dropped, so no test can look at it, and recent() answers with an empty list whatever
// was appended.
struct RecordingLog final : ClinicAccessLog {
    struct Line {
        QString action, entityId, userId, userName;
    };
    QList<Line> lines;
    void append(const QString& action, const QString& entityId, const QString&, const QString& userId,
                const QString& userName) override
    {
        lines.append({action, entityId, userId, userName});
    }
    QList<AccessLogEntry> recent(int) override { return {}; }
};

struct Roster {
    QMap<QString, QString> settings;
    // Counts calls of saveSetting, which lets a test show that a refused save or sign-in left
    // storage alone.
    int writes = 0;
    int cacheClears = 0;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    SettableClock clock{kNow};
    // Has to stay the last member. Members are built in declaration order, and this initializer
    // calls backend(), which copies log, and takes a reference to clock. The callbacks capture
    // this, so a Roster must also stay where it was built: a copy's store would still use the
    // first object's map and counters.
    ClinicUserStore store{backend(), clock};

    ClinicUserStore::Backend backend()
    {
        ClinicUserStore::Backend b;
        // A missing key gives nullopt and not an empty string, so a roster that was never saved
        // stays distinct from a stored blank one.
        b.getSetting = [this](const QString& key) -> std::optional<QString> {
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        };
        b.saveSetting = [this](const QString& key, const QString& value) {
            ++writes;
            settings.insert(key, value);
        };
        // Both sides share one log object, so a test may clear its lines but must not replace the
        // pointer: the store would go on writing to the old log.
        b.accessLog = log;
        b.clearSensitiveCaches = [this] { ++cacheClears; };
        return b;
    }
    // Goes past saveSetting, so planting text does not add to writes.
    void stored(const QString& text) { settings.insert(ClinicUserStore::kSettingKey, text); }
};

const QString kSalt = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==");  // 16 zero bytes
// The pair is used only by the decode test, where having both parts makes the first user gated. No
// PIN is checked against it.
const QString kHash = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

}  // namespace

// The cases show that outer spaces are trimmed while an inner space refuses the PIN, and that
// digits of another script do not count although Unicode classes them as digits. The twenty-digit
// PIN is too large for a signed 64-bit integer, so a PIN has to be handled as text.
TEST(ClinicPin, WellFormedPinsAreFourOrMoreAsciiDigitsAfterTrimming)
{
    struct Case {
        const char16_t* pin;
        bool wellFormed;
    };
    const Case cases[] = {{u"123", false},      {u"1234", true},  {u" 1234 ", true}, {u"12345678901234567890", true},
                          {u"12a4", false},     {u"-1234", false}, {u"١٢٣٤", false},  {u"", false},
                          {u"12 34", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ClinicPin::isWellFormed(QString::fromUtf16(c.pin)), c.wellFormed) << QString::fromUtf16(c.pin).toStdString();
}

TEST(ClinicPin, DerivedPinVerifiesTrimmedAndRefusesOthers)
{
    const auto derived = ClinicPin::derive(QStringLiteral("4821"));
    // Stops here on failure, because derived is dereferenced on the next lines.
    ASSERT_TRUE(derived);
    ClinicUser user{QStringLiteral("u1"), QStringLiteral("Asha"), ClinicRole::doctor, true, derived->salt, derived->hash};
    // Salt and hash are stored as base64 text, so the sizes are checked after decoding: 16 bytes
    // of salt and 32 of hash.
    EXPECT_EQ(QByteArray::fromBase64(derived->salt.toLatin1()).size(), 16);
    EXPECT_EQ(QByteArray::fromBase64(derived->hash.toLatin1()).size(), 32);
    EXPECT_TRUE(ClinicPin::matches(user, QStringLiteral("  4821 ")));
    EXPECT_FALSE(ClinicPin::matches(user, QStringLiteral("4822")));
    EXPECT_FALSE(ClinicPin::matches(user, QStringLiteral("482")));
    // A salt of another length never verifies, and the stretch refuses it outright.
    ClinicUser shortSalt = user.copyWith(true, std::nullopt, std::nullopt, QStringLiteral("AAAA"));
    // Four base64 characters hold three bytes, not sixteen, so even the right PIN is refused, and
    // by a plain false where stretchPin throws.
    EXPECT_FALSE(ClinicPin::matches(shortSalt, QStringLiteral("4821")));
    EXPECT_EQ(thrownMessage<ArgumentError>([] { (void)ClinicPin::stretchPin(QStringLiteral("4821"), QByteArray(15, 0)); }),
              QStringLiteral("PBKDF2 parameters must match the frozen compatibility profile."));
    EXPECT_TRUE(ClinicPin::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ClinicPin::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ClinicPin::constantTimeEquals("abc", "ab"));
}

// One bad entry refuses the whole roster, and the cases below all give the same message, so a
// caller never gets part of a list.
TEST(ClinicUserStore, DecodeReadsTheStoredRosterOrRefusesItWhole)
{
    // Both places are filled by one two-argument arg() call, which substitutes in a single pass,
    // so text from the first value cannot be taken for the second marker.
    const QString good = QStringLiteral(R"([{"id":" a ","name":" Asha ","role":"doctor","active":true,"pin_salt":"%1","pin_hash":"%2"},)"
                                        R"({"id":"b","name":"Ravi"},{"id":"c","name":"Meena","role":"nurse","active":false}])")
                             .arg(kSalt, kHash);
    const QList<ClinicUser> users = ClinicUserStore::decode(good);
    ASSERT_EQ(users.size(), 3);
    EXPECT_EQ(users[0].id, QStringLiteral("a"));
    EXPECT_EQ(users[0].name, QStringLiteral("Asha"));
    EXPECT_EQ(users[0].role, ClinicRole::doctor);
    EXPECT_TRUE(users[0].isGated());
    EXPECT_TRUE(users[1].active);                        // "active" absent reads as active
    EXPECT_EQ(users[1].role, ClinicRole::assistant);     // "role" absent
    // A role that is absent or unknown falls back to assistant, so unrecognised text does not
    // grant a doctor's rights. A role that is not a string is refused outright, as the list below
    // shows.
    EXPECT_EQ(users[2].role, ClinicRole::assistant);     // unknown role
    EXPECT_FALSE(users[2].active);
    // Blank text reads as an empty roster and not as an unreadable one.
    EXPECT_TRUE(ClinicUserStore::decode(QStringLiteral("  ")).isEmpty());

    // Each text has a single flaw, so a case that stops throwing points at the one check that was
    // lost.
    const char* bad[] = {
        R"({"id":"a","name":"A"})",                                       // an object at the top
        R"([{"id":"a","name":"A"},{"id":"a","name":"B"}])",               // a repeated id
        R"([{"id":"a","name":"A","pin_salt":"AAAA"}])",                   // salt without hash
        R"([{"id":"a","name":"A","active":"true"}])",                     // active as a string
        R"([{"id":"a","name":"  "}])",                                    // empty name
        R"([{"id":"a","name":"A","role":7}])",                            // role not a string
        R"([{"id":"a","name":"A"},])",                                    // syntax
    };
    for (const char* text : bad)
        EXPECT_EQ(thrownMessage<FormatError>([&] { (void)ClinicUserStore::decode(QString::fromUtf8(text)); }),
                  ClinicUserStore::kUnreadable)
            << text;
}

// The steps build on each other: no users, a user without a PIN, a doctor with one, an assistant
// with one, then a damaged roster. Moving a step changes what the later ones prove.
TEST(ClinicUserStore, OpenUntilAnActiveUserHasAPinThenDoctorsOnly)
{
    Roster r;
    EXPECT_FALSE(r.store.isGated());
    // With no users everything is allowed, which is what lets the first user be added at all.
    EXPECT_TRUE(r.store.can(ClinicCapability::manageUsers));

    // A nullopt id makes a new user, and a nullopt PIN stores that user with empty salt and hash.
    const auto nurse = r.store.save(std::nullopt, QStringLiteral("Ravi"), std::nullopt, ClinicRole::assistant);
    ASSERT_TRUE(nurse);
    EXPECT_FALSE(r.store.isGated());  // users without PINs do not gate
    EXPECT_TRUE(r.store.can(ClinicCapability::deletePatientRecord));

    const auto doctor = r.store.save(std::nullopt, QStringLiteral(" Dr Asha "), QStringLiteral("4821"), ClinicRole::doctor);
    ASSERT_TRUE(doctor);
    EXPECT_EQ(doctor->name, QStringLiteral("Dr Asha"));
    EXPECT_TRUE(r.store.isGated());
    // Saving a doctor does not sign that doctor in, so the gate closes on the very person who set
    // the first PIN.
    EXPECT_FALSE(r.store.can(ClinicCapability::manageUsers));  // nobody signed in
    // The revision has risen once for each of the two saves.
    EXPECT_EQ(r.store.rosterRevision(), 2);

    // The stored form: exactly the six keys in order.
    EXPECT_TRUE(r.settings.value(ClinicUserStore::kSettingKey)
                    .startsWith(QStringLiteral(R"([{"id":")") + nurse->id
                                + QStringLiteral(R"(","name":"Ravi","role":"assistant","active":true,"pin_salt":"","pin_hash":""})")));

    ASSERT_TRUE(r.store.signIn(doctor->id, QStringLiteral("4821")));
    // The capabilities are listed by hand, so one added later is checked only if it is added here
    // too.
    for (ClinicCapability c : {ClinicCapability::changeRetentionPolicy, ClinicCapability::deletePatientRecord,
                               ClinicCapability::exportPatientRecord, ClinicCapability::manageUsers,
                               ClinicCapability::viewFinancialTotals})
        EXPECT_TRUE(r.store.can(c));

    // An assistant with a PIN signs in but holds none of the five.
    const auto assistant = r.store.save(nurse->id, QStringLiteral("Ravi"), QStringLiteral("1111"), ClinicRole::assistant);
    // Saving under the existing id edited Ravi in place and gave him a PIN.
    ASSERT_TRUE(assistant);
    r.store.signOut();
    ASSERT_TRUE(r.store.signIn(assistant->id, QStringLiteral("1111")));
    EXPECT_FALSE(r.store.can(ClinicCapability::viewFinancialTotals));

    // An unreadable roster keeps the device gated and refuses everything, and is never rewritten.
    r.stored(QStringLiteral("{"));
    const int writes = r.writes;
    // A damaged roster answers as gated even though no user could be read from it. Treating it
    // like an empty one would open the clinic to everybody.
    EXPECT_TRUE(r.store.isGated());
    EXPECT_FALSE(r.store.can(ClinicCapability::manageUsers));
    EXPECT_EQ(thrownMessage<FormatError>([&] { (void)r.store.signIn(doctor->id, QStringLiteral("4821")); }),
              ClinicUserStore::kUnreadable);
    EXPECT_EQ(r.writes, writes);
}

// A refused save returns nullopt and writes nothing. The limit applies to new users only, so edits
// must still go through when the roster is full.
TEST(ClinicUserStore, SaveRefusesBadInputAndAFullRosterButEditsAndRestores)
{
    Roster r;
    EXPECT_FALSE(r.store.save(std::nullopt, QStringLiteral("  "), std::nullopt, ClinicRole::doctor));
    EXPECT_FALSE(r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("12a4"), ClinicRole::doctor));
    EXPECT_EQ(r.writes, 0);
    // Ends up with the id of the newest user, which list() returns last; the checks below rely on
    // that position.
    QString last;
    for (int i = 0; i < ClinicUserStore::kMaxUsers; ++i)
        last = r.store.save(std::nullopt, QStringLiteral("User %1").arg(i), std::nullopt, ClinicRole::assistant)->id;
    EXPECT_FALSE(r.store.save(std::nullopt, QStringLiteral("Thirteenth"), std::nullopt, ClinicRole::assistant));
    ASSERT_TRUE(r.store.deactivate(last));
    EXPECT_FALSE(r.store.list().last().active);
    // Editing on a full roster works, and saving a stopped user restores the access.
    const auto restored = r.store.save(last, QStringLiteral("Renamed"), std::nullopt, ClinicRole::doctor);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->active);
    // The stopped user kept a place in the list throughout, so restoring the access needs no free
    // one.
    EXPECT_EQ(r.store.list().size(), ClinicUserStore::kMaxUsers);
    EXPECT_EQ(r.store.list().last().name, QStringLiteral("Renamed"));
    EXPECT_FALSE(r.store.deactivate(QStringLiteral("nobody")));
}

TEST(ClinicUserStore, SignInSignOutAndStoppingTheSignedInUserAreLogged)
{
    Roster r;
    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    ASSERT_TRUE(doctor);
    // Drops whatever the save logged, so index 0 below is the sign-in.
    r.log->lines.clear();

    EXPECT_FALSE(r.store.signIn(doctor->id, QStringLiteral("0000")));
    EXPECT_TRUE(r.log->lines.isEmpty());  // a wrong PIN writes no entry
    ASSERT_TRUE(r.store.signIn(doctor->id, QStringLiteral("4821")));
    r.store.signOut();
    ASSERT_EQ(r.log->lines.size(), 2);
    EXPECT_EQ(r.log->lines[0].action, QStringLiteral("sign_in"));
    EXPECT_EQ(r.log->lines[0].userName, QStringLiteral("Asha"));
    EXPECT_EQ(r.log->lines[1].action, QStringLiteral("sign_out"));
    EXPECT_EQ(r.log->lines[1].userName, QStringLiteral("Asha"));  // still the leaving user
    EXPECT_FALSE(r.store.current());

    // A doctor who stops their own access is signed out at once; the entry then names nobody.
    ASSERT_TRUE(r.store.signIn(doctor->id, QStringLiteral("4821")));
    // Taken as a baseline because the earlier steps may have cleared the caches too; only the one
    // further clear is claimed.
    const int clears = r.cacheClears;
    ASSERT_TRUE(r.store.deactivate(doctor->id));
    EXPECT_FALSE(r.store.current());
    EXPECT_EQ(r.cacheClears, clears + 1);
    EXPECT_EQ(r.log->lines.last().action, QStringLiteral("manage_users"));
    EXPECT_EQ(r.log->lines.last().entityId, doctor->id);
    // The entry's entityId still tells who was stopped, although the acting user's name is blank
    // because the sign-out came first.
    EXPECT_TRUE(r.log->lines.last().userName.isEmpty());
    // A stopped user cannot sign in.
    EXPECT_FALSE(r.store.signIn(doctor->id, QStringLiteral("4821")));
}

// Free attempts give no delay; after that it starts at 30 seconds and doubles, so 5, 6 and 7
// failures give 30, 60 and 120. At 40 failures plain doubling would reach 30 times 2 to the 35th,
// far past a 32-bit int, so the cap has to hold there.
TEST(ClinicUserStore, WrongPinsInARowWaitAGrowingDelay)
{
    EXPECT_EQ(ClinicPinAttempts::delayAfter(4), 0);
    EXPECT_EQ(ClinicPinAttempts::delayAfter(5), 30);
    EXPECT_EQ(ClinicPinAttempts::delayAfter(6), 60);
    EXPECT_EQ(ClinicPinAttempts::delayAfter(7), 120);
    EXPECT_EQ(ClinicPinAttempts::delayAfter(40), ClinicPinAttempts::kMaxDelaySeconds);

    Roster r;
    const auto doctor = r.store.save(std::nullopt, QStringLiteral("Asha"), QStringLiteral("4821"), ClinicRole::doctor);
    const auto other = r.store.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1111"), ClinicRole::assistant);
    // Even the attempt that starts the delay reports zero; the wait shows only on the next try.
    for (int i = 0; i < ClinicPinAttempts::kFreeAttempts; ++i)
        EXPECT_EQ(r.store.attemptSignIn(doctor->id, QStringLiteral("0000")).waitSeconds, 0);
    // Now even the right PIN is not checked until the delay has passed.
    const auto blocked = r.store.attemptSignIn(doctor->id, QStringLiteral("4821"));
    EXPECT_FALSE(blocked.user);
    EXPECT_EQ(blocked.waitSeconds, 30);
    r.clock.set(kNow.plusSeconds(10));
    // The wait runs from the last wrong PIN at kNow, so 30 less 10 leaves 20. The blocked try just
    // before neither counted as a failure nor started the wait again.
    EXPECT_EQ(r.store.attemptSignIn(doctor->id, QStringLiteral("4821")).waitSeconds, 20);
    // Another user is not held up by it.
    EXPECT_TRUE(r.store.attemptSignIn(other->id, QStringLiteral("1111")).user);
    r.store.signOut();
    // After the delay one more wrong PIN doubles it; a right PIN clears the count.
    r.clock.set(kNow.plusSeconds(30));
    // Exactly 30 seconds is enough for the PIN to be checked. This is the sixth failure, so 60
    // seconds now run from here and end at kNow plus 90.
    EXPECT_FALSE(r.store.attemptSignIn(doctor->id, QStringLiteral("0000")).user);
    EXPECT_EQ(r.store.attemptSignIn(doctor->id, QStringLiteral("4821")).waitSeconds, 60);
    r.clock.set(kNow.plusSeconds(90));
    EXPECT_TRUE(r.store.attemptSignIn(doctor->id, QStringLiteral("4821")).user);
    r.store.signOut();
    EXPECT_FALSE(r.store.attemptSignIn(doctor->id, QStringLiteral("0000")).user);
    // Shows that the count went back to zero. Had it stayed at six, the wrong PIN just before
    // would have been the seventh and this try would report 120.
    EXPECT_EQ(r.store.attemptSignIn(doctor->id, QStringLiteral("0000")).waitSeconds, 0);
}
