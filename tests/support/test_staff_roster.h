#pragma once

// The shared staff roster configured over a clinic database as the program configures it
// (ClinicUserComposition::install), holding a doctor and an assistant with PINs; the shared
// roster goes back to no backend when this goes, however the test ends.

#include "app/clinic_user_composition.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/security/privileged_action_guard.h"

#include <gtest/gtest.h>

class TestStaffRoster {
public:
    static constexpr const char* kDoctorPin = "2468";
    static constexpr const char* kAssistantPin = "1357";

    explicit TestStaffRoster(LocalDbService& db, const QString& doctorName = QStringLiteral("Dr Meera Rao"),
                             PrivilegedActionGuard& guard = PrivilegedActionGuard::instance())
    {
        ClinicUserComposition::install(users(), db, guard);
        doctor = users().save(std::nullopt, doctorName, QString::fromLatin1(kDoctorPin), ClinicRole::doctor).value_or(ClinicUser{});
        assistant =
            users().save(std::nullopt, QStringLiteral("Ravi"), QString::fromLatin1(kAssistantPin), ClinicRole::assistant)
                .value_or(ClinicUser{});
        EXPECT_FALSE(doctor.id.isEmpty() || assistant.id.isEmpty());
    }
    ~TestStaffRoster()
    {
        users().resetForTests();
        users().configure({});
    }
    TestStaffRoster(const TestStaffRoster&) = delete;
    TestStaffRoster& operator=(const TestStaffRoster&) = delete;

    static ClinicUserStore& users() { return ClinicUserStore::shared(); }
    // Signs the doctor or the assistant in, whoever was signed in before.
    bool signInDoctor() { return signIn(doctor, kDoctorPin); }
    bool signInAssistant() { return signIn(assistant, kAssistantPin); }

    ClinicUser doctor;
    ClinicUser assistant;

private:
    static bool signIn(const ClinicUser& user, const char* pin)
    {
        users().resetForTests();
        return users().signIn(user.id, QString::fromLatin1(pin)).has_value();
    }
};
