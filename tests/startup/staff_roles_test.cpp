// What each role of the staff roster may do, asked where the work is done (the privileged action
// guard, the erasure, the visit note store, certificate filing, the roster itself) over the
// program's own staff composition, never only at the button that leads there.
#include "app/clinic_user_composition.h"

#include "runtime/state_error.h"
#include "services/certificates/certificate_filing.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_test_fixture.h"
#include "services/privacy/patient_erasure.h"
#include "services/security/privileged_guard_rig.h"
#include "services/visits/visit_note_records.h"

#include <functional>

using namespace local_db_service_test;

namespace {

enum class Who { noRoster, doctor, assistant, nobody };

const char* nameOf(Who who)
{
    switch (who) {
    case Who::noRoster: return "no roster";
    case Who::doctor: return "doctor signed in";
    case Who::assistant: return "assistant signed in";
    case Who::nobody: return "roster, nobody signed in";
    }
    return "?";
}

// The shared staff roster configured as the program configures it, over a real database service
// and a guard armed as on an administrator device (presence answered by the rig's key).
class StaffRolesTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        openService();
        rig.arm();
        ClinicUserComposition::install(ClinicUserStore::shared(), *service, rig.guard);
    }
    void TearDown() override
    {
        ClinicUserStore::shared().resetForTests();
        ClinicUserStore::shared().configure({});
        LocalDbFixture::TearDown();
    }

    void become(Who who)
    {
        ClinicUserStore& users = ClinicUserStore::shared();
        users.resetForTests();
        service->saveSetting(ClinicUserStore::kSettingKey, QString());
        if (who == Who::noRoster)
            return;
        const auto doctor = users.save(std::nullopt, QStringLiteral("Dr Meera Rao"), QStringLiteral("2468"), ClinicRole::doctor);
        const auto assistant = users.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1357"), ClinicRole::assistant);
        ASSERT_TRUE(doctor && assistant);
        if (who == Who::doctor)
            ASSERT_TRUE(users.signIn(doctor->id, QStringLiteral("2468")));
        if (who == Who::assistant)
            ASSERT_TRUE(users.signIn(assistant->id, QStringLiteral("1357")));
    }

    // True when the staff rule let the action through (it may still fail for another reason).
    bool guardLets(HighRiskActionKind kind, const QString& id, const QString& type)
    {
        const QString code = rig.authorizeCode(kind, guardtest::digestOf('d'), id, type);
        EXPECT_TRUE(code == QLatin1String("<granted>") || code == QLatin1String(PrivilegedActionGuard::kDoctorRequired))
            << code.toStdString();
        return code != QLatin1String(PrivilegedActionGuard::kDoctorRequired);
    }

    guardtest::Rig rig;
};

TEST_F(StaffRolesTest, EachGatedActionForEachRole)
{
    struct Action {
        const char* name;
        std::function<bool()> attempt;  // true: let through by the staff rule
        bool nobodyLets = false;        // with a roster and nobody signed in
    };
    const QString visit = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6101");
    const std::vector<Action> actions{
        {"Export CSV of every patient", [&] { return guardLets(HighRiskActionKind::bulkPatientExport, QStringLiteral("all"), QStringLiteral("patients")); }},
        {"Clinic export", [&] { return guardLets(HighRiskActionKind::bulkPatientExport, QStringLiteral("plain_export"), QStringLiteral("clinic")); }},
        {"Backup to a file", [&] { return guardLets(HighRiskActionKind::bulkPatientExport, QStringLiteral("file_backup"), QStringLiteral("clinic")); }},
        {"Give a patient their record",
         [&] { return guardLets(HighRiskActionKind::exportPatientRecord, QStringLiteral("P-17"), QStringLiteral("patient_record_export")); }},
        {"Erase a patient (guard)",
         [&] { return guardLets(HighRiskActionKind::erasePatientRecord, QStringLiteral("patient"), QStringLiteral("patient_erasure")); }},
        {"Erase a patient (erasure)",
         [&] {
             try {
                 return PatientErasure(*service).erase(QStringLiteral("P-17")).reason
                     != QStringLiteral("Only a doctor can erase a patient record.");
             } catch (...) {
                 return true;  // past the staff rule: this fixture's schema has no patients to look up
             }
         }},
        {"Change the retention policy",
         [&] { return guardLets(HighRiskActionKind::changeRetentionPolicy, QStringLiteral("retention"), QStringLiteral("clinic_policy")); }},
        {"Sign a visit note",
         [&] {
             try {
                 (void)service->records().visitNotes().signEncounterNote(visit, QStringLiteral("Dr A. Rao, Reg. No. 1"));
             } catch (const StateError& e) {
                 return QString::fromUtf8(e.what()) != ClinicActor::kDoctorMustSign;  // "no longer available" passes
             }
             return true;
         }},
        {"Issue a certificate",
         [&] {
             try {
                 CertificateFiling::Dependencies deps;
                 deps.staff = &ClinicUserStore::shared();
                 (void)CertificateFiling(deps).file(QByteArray("%PDF"), {}, {});
             } catch (const StateError& e) {
                 return QString::fromUtf8(e.what()) != ClinicActor::kDoctorMustSign;  // no database passes
             }
             return true;
         }},
        {"Change who uses this device",
         [&] {
             return ClinicUserStore::shared()
                 .save(std::nullopt, QStringLiteral("Sunita"), std::nullopt, ClinicRole::assistant)
                 .has_value();
         },
         true},  // nobody signed in sees only the sign-in gate; the roster is open to set-up then
    };
    // Arming and re-arming the guard for every row keeps each authorization on its own.
    for (const Who who : {Who::noRoster, Who::doctor, Who::assistant, Who::nobody}) {
        for (const Action& action : actions) {
            become(who);
            const bool expected = who == Who::noRoster || who == Who::doctor || (who == Who::nobody && action.nobodyLets);
            EXPECT_EQ(action.attempt(), expected) << action.name << " / " << nameOf(who);
        }
    }
}

TEST_F(StaffRolesTest, AGrantConfirmedByADoctorIsNotRedeemedOnceAnAssistantTakesOver)
{
    become(Who::doctor);
    const QByteArray digest = guardtest::digestOf('e');
    const PrivilegedActionGrant grant =
        rig.guard.authorize(HighRiskActionKind::bulkPatientExport, digest, QStringLiteral("all"), QStringLiteral("patients"));
    // The roster changes under the grant without a change of user: the doctor's role is taken
    // away in the stored roster before the grant is redeemed.
    QList<ClinicUser> roster = ClinicUserStore::shared().list();
    for (ClinicUser& user : roster)
        if (user.role == ClinicRole::doctor)
            user = user.copyWith(true, std::nullopt, ClinicRole::assistant);
    service->saveSetting(ClinicUserStore::kSettingKey, ClinicUserStore::encode(roster));
    EXPECT_EQ(guardtest::code([&] { rig.guard.consume(grant, HighRiskActionKind::bulkPatientExport, digest); }),
              QLatin1String(PrivilegedActionGuard::kDoctorRequired));
    // The refused redemption used the grant up.
    service->saveSetting(ClinicUserStore::kSettingKey, QString());
    EXPECT_EQ(guardtest::code([&] { rig.guard.consume(grant, HighRiskActionKind::bulkPatientExport, digest); }),
              QStringLiteral("grant_invalid"));
}

}  // namespace
