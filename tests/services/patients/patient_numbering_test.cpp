#include "patient_store_fixture.h"

#include "runtime/state_error.h"
#include "services/patients/patient_identity.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QSet>

#include <thread>
#include <vector>

using namespace patienttest;

namespace {

DatabaseOpenOptions encrypted(const char* key)
{
    DatabaseOpenOptions o = local_db_test::plainOptions();
    o.key = SecureBuffer(QByteArrayView(key));
    return o;
}

class PatientNumberingTest : public PatientStoreTest {
protected:
    bool inbound(const QString& number, const QString& name)
    {
        PatientRecords::UpsertOptions o;
        o.fromSync = true;
        return records().upsertPatient({{"patient_number", number}, {"patient_name", name},
                                        {"created_at", QStringLiteral("2024-01-01T00:00:00.000Z")},
                                        {"updated_at", QStringLiteral("2024-01-01T00:00:00.000Z")}},
                                       o);
    }
};

// Two clinic devices, each with its own encrypted database and preferences, registering while
// apart: the sequences overlap, the numbers never do, and each device's numbers carry its tag.
TEST_F(PatientNumberingTest, TwoDevicesRegisteringApartNeverMintTheSameNumber)
{
    QTemporaryDir a;
    QTemporaryDir b;
    Device one(factory, a.path(), QStringLiteral("dev-one"), clock,
               encrypted("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'"));
    Device two(factory, b.path(), QStringLiteral("dev-two"), clock,
               encrypted("x'9f0e1d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100'"));
    QSet<QString> numbers;
    for (int i = 0; i < 5; ++i) {
        numbers.insert(one.register_(QStringLiteral("Asha Rao %1").arg(i)));
        numbers.insert(two.register_(QStringLiteral("Ravi Kumar %1").arg(i)));
    }
    EXPECT_EQ(numbers.size(), 10);
    const QString tagOne = one.tags->ensureOriginTag();
    const QString tagTwo = two.tags->ensureOriginTag();
    EXPECT_NE(tagOne, tagTwo);
    EXPECT_TRUE(numbers.contains(QStringLiteral("P1-") + tagOne));
    EXPECT_TRUE(numbers.contains(QStringLiteral("P1-") + tagTwo));
    // Each device's own history names only its own tag.
    EXPECT_TRUE(one.tags->isOwnTag(tagOne));
    EXPECT_FALSE(one.tags->isOwnTag(tagTwo));
}

// One outsized number arriving by sync (or import) uses up the clinic-wide range; numbering
// goes on under the device's own tag instead of failing on every device.
TEST_F(PatientNumberingTest, AnOutsizedInboundNumberDoesNotExhaustNumbering)
{
    const QString first = device->register_(QStringLiteral("Asha Rao"));
    ASSERT_TRUE(inbound(QStringLiteral("P9999999999"), QStringLiteral("Imported")));
    const QString tag = records().originTags().ensureOriginTag();
    const QString next = device->register_(QStringLiteral("Ravi Kumar"));
    const QString after = device->register_(QStringLiteral("Meera Nair"));
    EXPECT_EQ(first, QStringLiteral("P1-") + tag);
    EXPECT_EQ(next, QStringLiteral("P2-") + tag);
    EXPECT_EQ(after, QStringLiteral("P3-") + tag);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(DISTINCT patient_number) FROM patients")), 4);
}

// Chart numbers match after UPPER and TRIM everywhere, the hub's reads by alias included.
TEST_F(PatientNumberingTest, ChartNumbersMatchUpperAndTrimmedByEveryAlias)
{
    device->insertRaw(QStringLiteral("  p42 "), QStringLiteral("Forty Two"));
    for (const QString& asked : {QStringLiteral("P42"), QStringLiteral("p42"), QStringLiteral(" P42"), QStringLiteral("42"),
                                 QStringLiteral(" 42 ")}) {
        const auto row = records().reader().getPatientByAlias(asked);
        ASSERT_TRUE(row) << asked.toStdString();
        EXPECT_EQ(row->value(QStringLiteral("patient_name")).toString(), QStringLiteral("Forty Two")) << asked.toStdString();
    }
    EXPECT_FALSE(records().reader().getPatientByAlias(QStringLiteral("P4")));
    EXPECT_FALSE(records().reader().getPatientByAlias(QStringLiteral("P420")));
    // An inbound copy under another spelling of the number updates the one stored patient.
    PatientRecords::UpsertOptions o;
    o.fromSync = true;
    EXPECT_TRUE(records().upsertPatient({{"patient_number", QStringLiteral("P42")}, {"patient_name", QStringLiteral("Renamed")},
                                         {"created_at", QStringLiteral("2024-01-01T00:00:00.000Z")},
                                         {"updated_at", QStringLiteral("2024-06-01T00:00:00.000Z")}},
                                        o));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")), 1);
    EXPECT_EQ(records().reader().getPatientByAlias(QStringLiteral("42"))->value(QStringLiteral("patient_name")).toString(),
              QStringLiteral("Renamed"));
}

// Many callers asking for the tag at once get the one tag drawn; a witness naming another tag
// (a database copied from another device) draws a fresh one and keeps the old in the history;
// a restore, which clears the tag settings, draws a fresh one too.
TEST_F(PatientNumberingTest, OriginTagsDrawnOnceRenewedOnAMismatchAndAfterARestore)
{
    PatientOriginTagStore& tags = records().originTags();
    std::vector<QString> seen(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&, i] { seen[i] = tags.ensureOriginTag(); });
    for (auto& t : callers)
        t.join();
    const QString first = seen.front();
    EXPECT_TRUE(PatientIdentity::isValidTag(first));
    for (const auto& tag : seen)
        EXPECT_EQ(tag, first);
    EXPECT_EQ(tags.tagHistory(), QSet<QString>{first});

    // The witness outside the database names another tag.
    device->prefs->setString(PatientOriginTagStore::kWitnessTag, QStringLiteral("ZZZZZZZZ"));
    tags.invalidateForDatabaseRebind();
    const QString renewed = tags.ensureOriginTag();
    EXPECT_NE(renewed, first);
    EXPECT_EQ(tags.tagHistory(), (QSet<QString>{first, renewed}));
    EXPECT_EQ(device->prefs->getString(PatientOriginTagStore::kWitnessTag), renewed);
    EXPECT_EQ(device->prefs->getInt(PatientOriginTagStore::kWitnessSeq), 0);

    // A restore removes the three settings from the restored database before the reset.
    for (const QString& key : {PatientOriginTagStore::kTagSetting, PatientOriginTagStore::kHistorySetting,
                               PatientOriginTagStore::kCompromisedSetting})
        db().execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
    const QString restored = tags.resetAfterDatabaseRestore();
    EXPECT_TRUE(PatientIdentity::isValidTag(restored));
    EXPECT_NE(restored, renewed);
    EXPECT_NE(restored, first);
    EXPECT_EQ(device->register_(QStringLiteral("After Restore")), QStringLiteral("P1-") + restored);
}

}  // namespace

namespace {

QByteArray onDisk(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A registration rewrites no file outside the database: the first of a session leaves one
// marker in the preferences, the rest leave the file as it is, while the store already answers
// the raised sequence. A clean end writes the sequence and drops the marker; a session that ends
// without that (the file as a crash leaves it) is brought up to the database's numbers by the
// next ensure, under the same tag.
TEST_F(PatientNumberingTest, TheWitnessReachesItsFileAtTheEndOrFromTheDatabaseAfterACrash)
{
    const QString prefsPath = dir.path() + QStringLiteral("/preferences.ini");
    device->register_(QStringLiteral("First"));
    const QString tag = *device->setting(PatientOriginTagStore::kTagSetting);
    const QByteArray afterFirst = onDisk(prefsPath);
    EXPECT_TRUE(afterFirst.contains("halvyra.patient_origin_witness_unsettled="));
    EXPECT_TRUE(afterFirst.contains("halvyra.patient_origin_witness_seq=0"));
    device->register_(QStringLiteral("Second"));
    device->register_(QStringLiteral("Third"));
    EXPECT_EQ(onDisk(prefsPath), afterFirst);
    EXPECT_EQ(device->tags->witnessSequenceFor(tag), 3);

    // What a crash would leave: the database as committed, the preferences as on disk now.
    QTemporaryDir crashed;
    ASSERT_TRUE(QFile::copy(dir.path() + QStringLiteral("/clinic_local.db"), crashed.path() + QStringLiteral("/clinic_local.db")));
    ASSERT_TRUE(QFile::copy(prefsPath, crashed.path() + QStringLiteral("/preferences.ini")));

    device.reset();
    const QByteArray settled = onDisk(prefsPath);
    EXPECT_TRUE(settled.contains("halvyra.patient_origin_witness_seq=3"));
    EXPECT_FALSE(settled.contains("unsettled"));

    Device restarted(factory, crashed.path(), QStringLiteral("dev-a1"), clock);
    EXPECT_EQ(restarted.tags->witnessSequenceFor(tag), 0);  // as the crash left it, before the first ensure
    EXPECT_EQ(restarted.tags->ensureOriginTag(), tag);
    EXPECT_EQ(restarted.tags->witnessSequenceFor(tag), 3);
    const QByteArray repaired = onDisk(crashed.path() + QStringLiteral("/preferences.ini"));
    EXPECT_TRUE(repaired.contains("halvyra.patient_origin_witness_seq=3"));
    EXPECT_FALSE(repaired.contains("unsettled"));
    EXPECT_EQ(restarted.register_(QStringLiteral("Fourth")), QStringLiteral("P4-") + tag);
}

}  // namespace
