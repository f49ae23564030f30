/*
 * Checks how two patients who share one number but were registered separately are detected,
 * recorded and ruled on. The first two tests work on plain rows and JSON text; the rest use a
 * clinic database in a temporary directory. There a collision is a JSON value in device_settings,
 * under a prefix followed by the patient number, while a ruling sits under a longer key that
 * starts with the same prefix and ends in the origin fingerprint. A call to record writes the
 * first kind, allow replaces it with the second, and list and isAllowed read them back.
 */
#include "services/patients/patient_identity_collision.h"
#include "services/patients/patient_identity_collision_ledger.h"
#include "services/patients/patient_origin_guard.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_db_fixture.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Two unequal creation times stand for two separate registrations. Rows built from the same
// constant share an origin, whatever their names.
const QString kT1 = QStringLiteral("2024-04-01T10:00:00.000Z");
const QString kT2 = QStringLiteral("2024-04-02T10:00:00.000Z");

// The creation time is a stored value rather than a string, so that cases can pass a null or a
// number as well as text.
SyncStoredRow collisionPatient(const QString& name, const SyncStoredValue& createdAt)
{
    return SyncStoredRow{{QStringLiteral("patient_name"), name}, {QStringLiteral("created_at"), createdAt}};
}

class PatientIdentityCollisionLedgerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        db = syncdb::openClinic(factory, dir.filePath(QStringLiteral("clinic_local.db")), QStringLiteral("clinic-a"));
    }
    void TearDown() override { db->close(); }

    // Writes straight to the settings table, past the ledger, so a test can plant malformed values
    // and near-miss keys.
    void put(const QString& key, const QString& value) { PatientRowSql::putSetting(*db, key, value); }
    std::optional<QString> setting(const QString& key) { return PatientRowSql::setting(*db, key); }
    // Compares the leading characters exactly, with the prefix bound once for its length and once
    // for its text. LIKE would not do here, since each underscore in the prefix would match any
    // character.
    qint64 settingsLike(const QString& prefix)
    {
        return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE substr(key, 1, ?) = ?"),
                              {SqlValue(qint64(prefix.size())), SqlValue(prefix)})
            .toInteger();
    }

    // Members are destroyed in reverse order, so the directory must stay first: it is then removed
    // last, after the database handle and the factory are gone.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST(PatientOriginGuardTest, SignalsAndIndependentOrigin)
{
    EXPECT_EQ(PatientOriginGuard::originSignal(SyncStoredValue(QStringLiteral("  2024-04-01 \t"))), u"2024-04-01");
    // Only text gives a signal. The number 20240401 and a blob holding 2024 look like dates but
    // read as empty, just as null does.
    EXPECT_EQ(PatientOriginGuard::originSignal(SyncStoredValue(JsonValue(20240401LL))), QString());
    EXPECT_EQ(PatientOriginGuard::originSignal(SyncStoredValue::blob(QByteArrayLiteral("2024"))), QString());
    EXPECT_EQ(PatientOriginGuard::originSignal(SyncStoredValue()), QString());

    const struct {
        SyncStoredValue stored;
        SyncStoredValue incoming;
        // True only when both rows carry a nonblank text signal and the two differ. A missing or
        // unusable creation time is therefore not taken as proof of a separate registration.
        bool independent;
    } cases[] = {
        {kT1, kT2, true},
        {kT1, QString(QStringLiteral(" ") + kT1 + QStringLiteral(" ")), false},  // equal after trimming
        {SyncStoredValue(), kT2, false},                               // stored row without created_at
        {QStringLiteral("   "), kT2, false},                           // blank created_at
        {kT1, SyncStoredValue(), false},                               // incoming without created_at
        {SyncStoredValue(JsonValue(1LL)), kT2, false},                 // not text: no signal
    };
    // The names differ in every case, so the rows expected to be false also show that a changed
    // name alone does not make the origin independent.
    for (const auto& c : cases)
        EXPECT_EQ(PatientOriginGuard::hasIndependentOrigin(collisionPatient(QStringLiteral("A"), c.stored),
                                                           collisionPatient(QStringLiteral("B"), c.incoming)),
                  c.independent)
            << c.stored.json().toString().toStdString() << " / " << c.incoming.json().toString().toStdString();
}

TEST(PatientIdentityCollisionTest, TryDecode)
{
    const QString full = QStringLiteral(
        R"({"local_name":"Asha","incoming_name":"Asha R","local_created_at":"t1","incoming_created_at":"t2",)"
        R"("incoming_origin":"0123456789abcdef","detected_at":"2024-05-01T10:00:00.000Z"})");
    // The number comes from the first argument, as the JSON holds none. The values t1 and t2 come
    // back as they are, so decoding does not require creation times to be real timestamps.
    const auto c = PatientIdentityCollision::tryDecode(QStringLiteral("P7"), full);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->patientNumber, u"P7");
    EXPECT_EQ(c->localName, u"Asha");
    EXPECT_EQ(c->incomingName, u"Asha R");
    EXPECT_EQ(c->localCreatedAt, u"t1");
    EXPECT_EQ(c->incomingCreatedAt, u"t2");
    EXPECT_EQ(c->incomingOrigin, u"0123456789abcdef");
    EXPECT_EQ(c->detectedAt, u"2024-05-01T10:00:00.000Z");

    // Members absent or null read as empty; any other member reads as its text form.
    const auto sparse = PatientIdentityCollision::tryDecode(QStringLiteral("P7"), QStringLiteral(R"({"local_name":null,"incoming_origin":42})"));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->localName, QString());
    EXPECT_EQ(sparse->incomingName, QString());
    EXPECT_EQ(sparse->incomingOrigin, u"42");

    // The first case pairs an empty number with a valid object, so the number alone causes the
    // refusal. The others keep P7 and vary the value: empty, malformed, or valid JSON that is not
    // an object.
    const struct {
        const char* number;
        const char* value;
    } refused[] = {
        {"", "{}"}, {"P7", ""}, {"P7", "not json"}, {"P7", "[1,2]"}, {"P7", "\"text\""}, {"P7", "null"},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(PatientIdentityCollision::tryDecode(QString::fromLatin1(r.number), QString::fromLatin1(r.value)))
            << r.number << " / " << r.value;
}

TEST_F(PatientIdentityCollisionLedgerTest, RecordKeepsTheFirstNonEmptyDetectionTime)
{
    const SyncStoredRow stored = collisionPatient(QStringLiteral("Asha"), kT1);
    PatientIdentityCollisionLedger::record(*db, QStringLiteral("P1"), collisionPatient(QStringLiteral("Asha R"), kT2),
                                           stored, QStringLiteral("2024-05-01T10:00:00.000Z"));
    // The incoming row goes before the stored one. This second call has the same number and so
    // replaces the first record instead of adding another.
    PatientIdentityCollisionLedger::record(*db, QStringLiteral("P1"), collisionPatient(QStringLiteral("Asha Rao"), kT2),
                                           stored, QStringLiteral("2024-05-02T10:00:00.000Z"));
    auto listed = PatientIdentityCollisionLedger::list(*db);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.first().incomingName, u"Asha Rao");  // names are refreshed
    // The second call passed 2 May, yet 1 May stays: the field tells when the collision was first
    // seen, not when it was last refreshed.
    EXPECT_EQ(listed.first().detectedAt, u"2024-05-01T10:00:00.000Z");
    // The fingerprint of a row with an empty name equals the one recorded for Asha Rao, so it does
    // not depend on the name. A later rename at the origin keeps the same fingerprint.
    EXPECT_EQ(listed.first().incomingOrigin, PatientIdentityCollisionLedger::originFingerprint(
                                                 collisionPatient(QString(), kT2)));

    // An earlier record with an empty, null or absent detection time takes the current time.
    const QStringList earlier = {QStringLiteral(R"({"detected_at":""})"), QStringLiteral(R"({"detected_at":null})"),
                                 QStringLiteral(R"({"local_name":"x"})"), QStringLiteral("not json")};
    // Each pass overwrites the same key, so record meets one kind of unusable earlier value at a
    // time. The last is not JSON at all and must be replaced, not cause a failure.
    for (const QString& value : earlier) {
        put(QStringLiteral("patient_identity_collision_P2"), value);
        PatientIdentityCollisionLedger::record(*db, QStringLiteral("P2"), collisionPatient(QStringLiteral("B"), kT2),
                                               stored, QStringLiteral("2024-06-01T00:00:00.000Z"));
        const auto c = PatientIdentityCollision::tryDecode(QStringLiteral("P2"), *setting(QStringLiteral("patient_identity_collision_P2")));
        ASSERT_TRUE(c) << value.toStdString();
        EXPECT_EQ(c->detectedAt, u"2024-06-01T00:00:00.000Z") << value.toStdString();
    }
}

TEST_F(PatientIdentityCollisionLedgerTest, ListKeepsOnlyRecordsUnderTheExactPrefix)
{
    const auto record = [](const char* detected) {
        return QStringLiteral(R"({"incoming_name":"X","incoming_origin":"abc","detected_at":"%1"})").arg(QLatin1String(detected));
    };
    put(QStringLiteral("patient_identity_collision_P1"), record("2024-05-01T10:00:00.000Z"));
    // Written between P1 and P2, so neither insertion order nor its reverse gives the expected
    // list, which runs from the newest detection time to the oldest.
    put(QStringLiteral("patient_identity_collision_P3"), record("2024-05-03T10:00:00.000Z"));
    put(QStringLiteral("patient_identity_collision_P2"), record("2024-05-02T10:00:00.000Z"));
    // LIKE matches these regardless of case; none of them is a record.
    put(QStringLiteral("PATIENT_IDENTITY_COLLISION_P4"), record("2024-05-04T10:00:00.000Z"));
    put(QStringLiteral("Patient_Identity_Collision_P5"), record("2024-05-05T10:00:00.000Z"));
    put(QStringLiteral("patient_identity_collision_"), record("2024-05-06T10:00:00.000Z"));  // no number
    // A ruling key also begins with the record prefix and could be misread as a patient numbered
    // allowed_P1_abc. Its value is a bare timestamp, not an object.
    put(QStringLiteral("patient_identity_collision_allowed_P1_abc"), QStringLiteral("2024-05-07T10:00:00.000Z"));
    put(QStringLiteral("patient_identity_collision_P6"), QStringLiteral("[1]"));  // not an object
    // The X stands where the prefix has its last underscore, which LIKE accepts as any single
    // character. Only an exact comparison drops this key.
    put(QStringLiteral("patient_identity_collisionXP7"), record("2024-05-08T10:00:00.000Z"));

    QStringList numbers;
    for (const auto& c : PatientIdentityCollisionLedger::list(*db))
        numbers.append(c.patientNumber);
    // The rejected rows that carry a detection time are dated after P3, so one that slipped
    // through would show up at the front.
    EXPECT_EQ(numbers, (QStringList{"P3", "P2", "P1"}));
}

TEST_F(PatientIdentityCollisionLedgerTest, AllowTurnsTheRecordIntoARuling)
{
    const SyncStoredRow stored = collisionPatient(QStringLiteral("Asha"), kT1);
    const SyncStoredRow incoming = collisionPatient(QStringLiteral("Asha R"), kT2);
    const QString fingerprint = PatientIdentityCollisionLedger::originFingerprint(incoming);
    // The key joins number and fingerprint, so a ruling holds for one origin under one number and
    // not for the number as a whole.
    EXPECT_EQ(PatientIdentityCollisionLedger::allowedKeyFor(QStringLiteral("P1"), fingerprint),
              QStringLiteral("patient_identity_collision_allowed_P1_") + fingerprint);

    PatientIdentityCollisionLedger::record(*db, QStringLiteral("P1"), incoming, stored, kT1);
    // A recorded collision is not yet permission; only the ruling makes isAllowed true.
    EXPECT_FALSE(PatientIdentityCollisionLedger::isAllowed(*db, QStringLiteral("P1"), incoming));
    // Only the number and the time are passed, so the origin has to come from the stored record.
    // That is why record must run first.
    PatientIdentityCollisionLedger::allow(*db, QStringLiteral("P1"), QStringLiteral("2024-05-09T00:00:00.000Z"));
    EXPECT_EQ(setting(PatientIdentityCollisionLedger::allowedKeyFor(QStringLiteral("P1"), fingerprint)),
              QStringLiteral("2024-05-09T00:00:00.000Z"));
    EXPECT_TRUE(PatientIdentityCollisionLedger::isAllowed(*db, QStringLiteral("P1"), incoming));
    EXPECT_TRUE(PatientIdentityCollisionLedger::list(*db).isEmpty());
    // The ruling covers only the recorded origin.
    EXPECT_FALSE(PatientIdentityCollisionLedger::isAllowed(
        *db, QStringLiteral("P1"), collisionPatient(QStringLiteral("Third"), QStringLiteral("2024-04-03T10:00:00.000Z"))));

    // Nothing recorded: nothing written. A record without an origin: deleted, no ruling.
    PatientIdentityCollisionLedger::allow(*db, QStringLiteral("P2"), kT1);
    put(QStringLiteral("patient_identity_collision_P3"), QStringLiteral(R"({"incoming_origin":"","detected_at":"x"})"));
    PatientIdentityCollisionLedger::allow(*db, QStringLiteral("P3"), kT1);
    EXPECT_FALSE(setting(QStringLiteral("patient_identity_collision_P3")));
    // The one ruling left is the one for P1, so neither the unrecorded P2 nor the originless P3
    // produced a key.
    EXPECT_EQ(settingsLike(QStringLiteral("patient_identity_collision_allowed_")), 1);
}

}  // namespace
