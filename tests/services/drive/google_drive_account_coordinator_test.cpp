// The clinic's devices on one Drive account: what a change resets and announces, the
// consistency of the roster, and how often the mismatch warning may speak.

#include "services/drive/google_drive_account_coordinator.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

#include <QHash>

namespace {

// Builds one roster row. An empty status leaves the key out entirely, which lets a test check the
// default, while an empty name or email is stored as an empty text.
JsonObject row(const QString& id, const QString& name, const QString& status, const QString& email)
{
    JsonObject o;
    o.insert(QStringLiteral("device_id"), JsonValue(id));
    o.insert(QStringLiteral("name"), JsonValue(name));
    if (!status.isEmpty())
        o.insert(QStringLiteral("status"), JsonValue(status));
    o.insert(QStringLiteral("google_drive_account_email"), JsonValue(email));
    return o;
}

// Connects the coordinator's ports to plain fields. The lambdas read the fields at call time, so a
// test can change settings, local or cloud between two calls and the next call sees it. They
// capture this, so a Harness must stay where it was constructed.
struct Harness {
    GoogleDriveAccountCoordinator coordinator;
    SettableClock clock;
    QHash<QString, QString> settings;
    QStringList writes;
    QList<JsonObject> local;
    // Unset means that the registry gives no roster, and the coordinator then works from the local
    // rows.
    std::optional<QList<JsonObject>> cloud;
    QStringList reported;
    QList<JsonObject> broadcasts;
    QList<JsonObject> emitted;

    Harness()
    {
        // A fixed starting time. Stored warning states in the tests below are written relative to
        // it, so changing it can turn "today" into another day for them.
        clock.setLocal(2026, 12, 17, 9, 0, 0);
        // The three sync positions start out filled, so positionsReset() can turn true only when
        // the coordinator has cleared them.
        settings.insert(QStringLiteral("google_drive_sync_cursor"), QStringLiteral("2026-12-01T00:00:00Z"));
        settings.insert(QStringLiteral("google_drive_sync_page_token"), QStringLiteral("77"));
        settings.insert(QStringLiteral("google_drive_full_seed_license_hash_v1"), QStringLiteral("abc"));
        GoogleDriveAccountCoordinator::Ports p;
        p.readSetting = [this](const QString& k) { return settings.value(k); };
        p.writeSetting = [this](const QString& k, const QString& v) {
            settings.insert(k, v);
            writes.append(k);
        };
        p.deviceId = [] { return QStringLiteral("dev-self"); };
        p.localDevices = [this] { return local; };
        p.cloudDevices = [this] { return cloud; };
        p.reportCurrentDevice = [this](const QString& e) { reported.append(e); };
        p.broadcast = [this](const QString& type, const JsonObject& m) {
            // Checked inside the port, so a broadcast of another type fails whichever test caused
            // it.
            EXPECT_EQ(type, QStringLiteral("drive_account_changed"));
            broadcasts.append(m);
        };
        // The event name is ignored; the payload is kept and compared with the broadcast one.
        p.emitEvent = [this](const QString&, const JsonObject& m) { emitted.append(m); };
        p.clock = &clock;
        coordinator.setPorts(std::move(p));
    }
    // True only when all three positions are empty. value() gives an empty text for a missing key
    // too, so overwriting and removing both count as cleared.
    bool positionsReset() const
    {
        return settings.value(QStringLiteral("google_drive_sync_cursor")).isEmpty() &&
               settings.value(QStringLiteral("google_drive_sync_page_token")).isEmpty() &&
               settings.value(QStringLiteral("google_drive_full_seed_license_hash_v1")).isEmpty();
    }
};

TEST(GoogleDriveAccountCoordinator, AccountChangesResetAndAnnounceAsTheyShould)
{
    // The broadcast flag is passed to the coordinator, while reset and announced are what the test
    // expects back. The flag is a permission and not an order: the third case passes true and
    // still expects no message.
    struct Case {
        const char* name;
        QString previous;
        QString next;
        bool broadcast;
        bool reset;
        bool announced;
    };
    // What counts is the change after trimming and lower-casing. A first connection has no earlier
    // account, so it is announced but keeps the positions. A switch does both, because positions
    // of the old account say nothing about the new one. In the third case both sides normalize to
    // the same text, so nothing happens. A disconnect keeps the positions and stays silent.
    const QList<Case> cases{
        {"first connection", QString(), QStringLiteral("Doctor@Clinic.example.in "), true, false, true},
        {"another account", QStringLiteral("old@clinic.example.in"), QStringLiteral("new@clinic.example.in"), true, true, true},
        {"same account, other case and spaces", QStringLiteral(" Doctor@clinic.example.in"),
         QStringLiteral("doctor@CLINIC.example.in "), true, false, false},
        {"disconnect", QStringLiteral("doctor@clinic.example.in"), QString(), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case restores the filled positions and empties the recorded
        // lists.
        Harness h;
        h.settings.insert(QStringLiteral("device_name"), QStringLiteral("Front Desk"));
        const DriveAccountConsistency consistency =
            h.coordinator.recordCurrentDeviceDriveAccount(c.next, c.previous, c.broadcast);
        EXPECT_EQ(h.positionsReset(), c.reset);
        // The account is reported exactly once in each case, even when it did not change. A
        // disconnect reports one empty text, which is a list of one element and not an empty list.
        EXPECT_EQ(h.reported, QStringList{c.next.trimmed().toLower()});
        EXPECT_EQ(consistency.currentEmail, c.next.trimmed().toLower());
        // Asserted before first() is called below, which needs a list that is not empty.
        ASSERT_EQ(h.broadcasts.size(), c.announced ? 1 : 0);
        ASSERT_EQ(h.emitted.size(), h.broadcasts.size());
        if (!c.announced)
            continue;
        const JsonObject& m = h.broadcasts.first();
        // Listeners on this device and the other devices get the same payload.
        EXPECT_EQ(m, h.emitted.first());
        const QString at = m.value(QStringLiteral("updated_at")).toString();
        EXPECT_TRUE(at.endsWith(QLatin1Char('Z'))) << at.toStdString();
        // The id joins the device id and the time of the change. Receivers use it to recognize a
        // message they have already handled, as the changedElsewhere test below shows.
        EXPECT_EQ(m.value(QStringLiteral("id")).toString(), QStringLiteral("drive-account-dev-self-") + at);
        EXPECT_EQ(m.value(QStringLiteral("device_id")).toString(), QStringLiteral("dev-self"));
        EXPECT_EQ(m.value(QStringLiteral("device_name")).toString(), QStringLiteral("Front Desk"));
        EXPECT_EQ(m.value(QStringLiteral("old_email")).toString(), c.previous.trimmed().toLower());
        EXPECT_EQ(m.value(QStringLiteral("new_email")).toString(), c.next.trimmed().toLower());
    }
}

TEST(GoogleDriveAccountCoordinator, ConsistencyCountsOnlyAuthorizedDevicesWithAnAccount)
{
    Harness h;
    h.settings.insert(QStringLiteral("google_drive_account_email"), QStringLiteral("a@clinic.example.in"));
    // Each row covers one rule: an authorized device on another account, a revoked one, one with
    // no name, status or account, and one without an id.
    h.local = {row(QStringLiteral("dev-b"), QStringLiteral("Chair 2"), QStringLiteral("authorized"), QStringLiteral("B@Other.example.in")),
               row(QStringLiteral("dev-c"), QStringLiteral("Old laptop"), QStringLiteral("revoked"), QStringLiteral("c@third.example.in")),
               row(QStringLiteral("dev-d"), QString(), QString(), QString()),
               row(QString(), QStringLiteral("nameless"), QStringLiteral("authorized"), QStringLiteral("x@y.in"))};
    DriveAccountConsistency c = h.coordinator.getConsistency();
    // Three of the four rows have an id, and this device is appended as the fourth entry. The
    // revoked device stays in the list and is left out of the account checks further down.
    ASSERT_EQ(c.devices.size(), 4) << "the row without an id is dropped and this device is added";
    EXPECT_EQ(c.devices.last().deviceId, QStringLiteral("dev-self"));
    EXPECT_EQ(c.devices.last().name, QStringLiteral("This Device"));
    EXPECT_EQ(c.devices.last().email, QStringLiteral("a@clinic.example.in"));
    // Index 2 is dev-d: the blank name and the missing status are filled with defaults.
    EXPECT_EQ(c.devices[2].name, QStringLiteral("Unknown Device"));
    EXPECT_EQ(c.devices[2].status, QStringLiteral("authorized"));
    EXPECT_TRUE(c.hasMismatch());
    // Two accounts remain: this device's own from the settings and that of dev-b in lower case.
    // The revoked dev-c does not count, and dev-d has no account to add.
    EXPECT_EQ(c.connectedAccounts(), (QSet<QString>{QStringLiteral("a@clinic.example.in"), QStringLiteral("b@other.example.in")}));
    ASSERT_EQ(c.devicesWithDifferentAccount().size(), 1);
    EXPECT_EQ(c.devicesWithDifferentAccount().first().deviceId, QStringLiteral("dev-b"));

    // The registry's roster wins over the local rows when it answers; this device's own row
    // carries the current account whatever the roster says.
    h.cloud = QList<JsonObject>{row(QStringLiteral("dev-self"), QStringLiteral("Reception"), QStringLiteral("authorized"),
                                    QStringLiteral("stale@clinic.example.in"))};
    c = h.coordinator.getConsistency();
    // The local rows are not merged in, and this device is not appended a second time because the
    // roster already lists it.
    ASSERT_EQ(c.devices.size(), 1);
    EXPECT_EQ(c.devices.first().email, QStringLiteral("a@clinic.example.in"));
    EXPECT_FALSE(c.hasMismatch());
    // An account passed in replaces the stored one. Here it is empty, so there is nothing for a
    // device to differ from.
    EXPECT_TRUE(h.coordinator.getConsistency(QString()).devicesWithDifferentAccount().isEmpty());
}

TEST(GoogleDriveAccountCoordinator, ChangedElsewhereWarnsOncePerIdAndNeverForThisDevice)
{
    Harness h;
    h.settings.insert(QStringLiteral("google_drive_account_email"), QStringLiteral("a@clinic.example.in"));
    h.local = {row(QStringLiteral("dev-b"), QStringLiteral("Chair 2"), QStringLiteral("authorized"), QStringLiteral("b@other.example.in"))};
    JsonObject fromB;
    fromB.insert(QStringLiteral("id"), JsonValue(QStringLiteral("drive-account-dev-b-1")));
    fromB.insert(QStringLiteral("device_id"), JsonValue(QStringLiteral("dev-b")));
    EXPECT_TRUE(h.coordinator.changedElsewhere(fromB));
    EXPECT_FALSE(h.coordinator.changedElsewhere(fromB)) << "the same message warns once";

    // A new id but this device as the sender, so the refusal comes from the sender and not from a
    // repeated id.
    JsonObject own = fromB;
    own.insert(QStringLiteral("id"), JsonValue(QStringLiteral("drive-account-dev-self-2")));
    own.insert(QStringLiteral("device_id"), JsonValue(QStringLiteral("dev-self")));
    EXPECT_FALSE(h.coordinator.changedElsewhere(own));
    // The sender is now another device and the id is unchanged, which leaves the remembered id as
    // the one ground for refusal.
    own.insert(QStringLiteral("device_id"), JsonValue(QStringLiteral("dev-b")));
    EXPECT_FALSE(h.coordinator.changedElsewhere(own)) << "its id was remembered although it did not warn";

    JsonObject noId;
    noId.insert(QStringLiteral("device_id"), JsonValue(QStringLiteral("dev-b")));
    EXPECT_TRUE(h.coordinator.changedElsewhere(noId));
    EXPECT_TRUE(h.coordinator.changedElsewhere(noId)) << "a message without an id is handled every time";

    // The message without an id was accepted twice just above, so the refusal here can come only
    // from the empty account.
    h.settings.insert(QStringLiteral("google_drive_account_email"), QString());
    EXPECT_FALSE(h.coordinator.changedElsewhere(noId)) << "not connected here: nothing to warn of";
}

TEST(GoogleDriveAccountCoordinator, MismatchWarningsTwiceADaySixHoursApart)
{
    Harness h;
    const auto at = [&](int day, int hour) { h.clock.setLocal(2026, 12, day, hour, 0, 0); };
    // The steps run in order on one harness, so each builds on the state left by those before it.
    // On the 17th, 14:00 is five hours after 09:00 and is refused; 15:00 is exactly six hours and
    // is allowed; 22:00 is seven hours later but would be the third that day. On the 18th the
    // count starts again, and 10:00 is allowed six hours after 04:00.
    struct Step {
        int day;
        int hour;
        bool allowed;
    };
    // 09:00 and 15:00 allow no third warning that day; 23:00 the next day blocks until 05:00.
    const QList<Step> steps{{17, 9, true}, {17, 14, false}, {17, 15, true}, {17, 22, false},
                            {18, 4, true},  {18, 9, false}, {18, 10, true}, {18, 23, false}};
    for (const Step& s : steps) {
        at(s.day, s.hour);
        SCOPED_TRACE(QStringLiteral("day %1 %2:00").arg(s.day).arg(s.hour).toStdString());
        EXPECT_EQ(h.coordinator.canShowDailyWarning(), s.allowed);
        // Asking does not use up a warning; recording does. Refused steps are not recorded, so
        // they leave the stored state alone.
        if (s.allowed)
            h.coordinator.recordDailyWarning();
    }
    const QString state = h.settings.value(QString::fromLatin1(GoogleDriveAccountCoordinator::WarningStateSetting));
    // The refused check at 23:00 left no trace: the last time shown is still 10:00. The comparison
    // covers the whole stored text, key order and milliseconds included, so a change of format
    // fails here.
    EXPECT_EQ(state, QStringLiteral("{\"date\":\"2026-12-18\",\"count\":2,\"last_shown_at\":\"2026-12-18T10:00:00.000\"}"));

    // A count of 2 from yesterday does not block today; 23:00 blocks until 05:00 across midnight.
    h.settings.insert(QString::fromLatin1(GoogleDriveAccountCoordinator::WarningStateSetting),
                      QStringLiteral("{\"date\":\"2026-12-19\",\"count\":\"2\",\"last_shown_at\":\"2026-12-19T23:00:00\"}"));
    // Five hours after 23:00, so the gap still blocks although the date has changed. One hour
    // later the six hours are complete and the warning is allowed. The stored count is a text here
    // and the time has no milliseconds, so reading accepts more forms than recording writes.
    at(20, 4);
    EXPECT_FALSE(h.coordinator.canShowDailyWarning());
    at(20, 5);
    EXPECT_TRUE(h.coordinator.canShowDailyWarning());
    h.coordinator.recordDailyWarning();
    // The count becomes 1 and not 3, because the stored 2 belonged to the day before.
    EXPECT_TRUE(h.settings.value(QString::fromLatin1(GoogleDriveAccountCoordinator::WarningStateSetting))
                    .contains(QStringLiteral("\"count\":1")));
    // A state that does not decode is no warning today.
    h.settings.insert(QString::fromLatin1(GoogleDriveAccountCoordinator::WarningStateSetting), QStringLiteral("{not json"));
    EXPECT_TRUE(h.coordinator.canShowDailyWarning());
}

TEST(GoogleDriveAccountCoordinator, PostConnectListsOtherAccountsEvenPastTheDailyLimit)
{
    Harness h;
    h.local = {row(QStringLiteral("dev-b"), QStringLiteral("Chair 2"), QStringLiteral("authorized"), QStringLiteral("b@other.example.in"))};
    // Both limits are against a warning: two were shown on the harness's current day, the last of
    // them one minute before its clock time.
    h.settings.insert(QString::fromLatin1(GoogleDriveAccountCoordinator::WarningStateSetting),
                      QStringLiteral("{\"date\":\"2026-12-17\",\"count\":2,\"last_shown_at\":\"2026-12-17T08:59:00\"}"));
    // The account is passed in because the settings hold none yet. The mismatch is returned in
    // spite of the stored state above, so this path does not consult the daily limit.
    const std::optional<DriveAccountConsistency> c = h.coordinator.postConnectMismatch(QStringLiteral("Doctor@Clinic.example.in"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->currentEmail, QStringLiteral("doctor@clinic.example.in"));
    EXPECT_EQ(c->devicesWithDifferentAccount().size(), 1);
    EXPECT_FALSE(h.coordinator.dueMismatchWarning()) << "not connected per the stored setting, and the limit is reached";
    // The account passed in is the one dev-b uses, so no device differs and nothing is returned.
    EXPECT_FALSE(h.coordinator.postConnectMismatch(QStringLiteral("b@other.example.in")));
    // One dialog at a time.
    EXPECT_TRUE(h.coordinator.claimDialog());
    // The claim works as a flag and not as a counter: after one successful and one failed claim, a
    // single release is enough for the next claim to succeed. A caller whose claim failed must not
    // release, since that would free the dialog held by another.
    EXPECT_FALSE(h.coordinator.claimDialog());
    h.coordinator.releaseDialog();
    EXPECT_TRUE(h.coordinator.claimDialog());
}

}  // namespace
