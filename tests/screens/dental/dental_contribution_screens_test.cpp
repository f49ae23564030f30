// The dental contributions as the running program hands them to its screens: the application
// root built over the program's composition, whose dental runtime feeds the root's scopes, and
// the screens that depend on the dental core and patient experience contributions, followed
// while they are shown.

#include "screens/dental/dental_contribution_scope.h"
#include "screens/front_desk/todays_appointments_environment.h"
#include "screens/front_desk/todays_appointments_screen.h"
#include "screens/meltaris_app.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_publication.h"
#include "support/test_clinic_database.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QSignalSpy>
#include <any>
#include <gtest/gtest.h>

namespace {

std::shared_ptr<DentalRuntimeValueNotifier> slotOf(DentalRuntimePublication& publication, const char* type)
{
    for (const auto& slot : publication.slots())
        if (slot->typeName() == QLatin1String(type))
            return slot;
    return nullptr;
}

}  // namespace

// A contribution the runtime publishes after a screen is shown reaches that screen; a patient
// record opened from the day is handed the day's contribution and follows its own scopes too;
// when the runtime is cleared, every screen is back to none.
TEST(DentalContributionScreens, FollowWhatTheProgramsDentalRuntimePublishes)
{
    TestClinicDatabase clinic;
    clinic.addPatient(QStringLiteral("P-1001"), QStringLiteral("Asha Rao"));
    const MeltarisApp::Callbacks callbacks = clinic.services->composeScreens();
    ASSERT_TRUE(callbacks.todaysAppointments);
    auto app = std::make_unique<MeltarisApp>(callbacks);
    app->resize(1200, 800);
    app->show();
    DentalRuntimePublication& publication = clinic.services->dentalRuntime().publication();

    ASSERT_TRUE(app->pushNamed(QStringLiteral("/todays-appointments")));
    auto* day = qobject_cast<TodaysAppointmentsScreen*>(app->navigator()->topRoute());
    ASSERT_NE(day, nullptr);
    waitUntil([&] { return !day->isLoading(); });
    EXPECT_EQ(day->dentalCore(), nullptr);

    QSignalSpy dayHeard(day, &TodaysAppointmentsScreen::dentalCoreChanged);
    const auto core = std::make_shared<const DentalCoreModuleContribution>();
    slotOf(publication, DentalCoreModuleContribution::kSlot)->setValue(std::any(core));
    EXPECT_EQ(day->dentalCore(), core);
    EXPECT_EQ(dayHeard.count(), 1);

    // The day's own way to the record, as a card's "open the patient" takes it.
    callbacks.todaysAppointments->openPatient(day, QStringLiteral("P-1001"));
    waitUntil([&] { return qobject_cast<PatientDetailScreen*>(app->navigator()->topRoute()) != nullptr; });
    auto* hub = qobject_cast<PatientDetailScreen*>(app->navigator()->topRoute());
    waitUntil([&] { return hub->shownView() == QLatin1String("record"); });
    EXPECT_EQ(hub->dentalCore(), core);
    EXPECT_EQ(hub->patientExperience(), nullptr);

    QSignalSpy hubHeard(hub, &PatientDetailScreen::dentalContributionsChanged);
    const auto experience = std::make_shared<const PatientExperienceRuntimeContribution>();
    slotOf(publication, PatientExperienceRuntimeContribution::kSlot)->setValue(std::any(experience));
    EXPECT_EQ(hub->patientExperience(), experience);
    EXPECT_EQ(hubHeard.count(), 1);

    // Cleared: the scopes above carry none, so the contribution the hub was opened with does not
    // stand in for it.
    publication.clear();
    EXPECT_EQ(hub->dentalCore(), nullptr);
    EXPECT_EQ(hub->patientExperience(), nullptr);
    EXPECT_EQ(day->dentalCore(), nullptr);
    EXPECT_EQ(dayHeard.count(), 2);
    app.reset();
}
