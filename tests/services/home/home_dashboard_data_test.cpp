#include "services/home/home_dashboard_data.h"

#include "services/home/home_visit_figures.h"
#include "support/test_clinic_database.h"

#include <gtest/gtest.h>

// The dashboard's administrator standing is the database service's: only the exact text "true"
// in "is_admin" makes this an administrator device, and never while a change of the standing is
// under way.
TEST(LocalHomeDashboardData, TheAdministratorStandingIsTheDatabaseServicesOwn)
{
    TestClinicDatabase clinic;
    LocalDbService& db = clinic.db();
    LocalHomeDashboardData data(db, nullptr);
    EXPECT_FALSE(data.isCurrentUserAdmin()) << "no setting";

    const struct {
        const char* stored;
        bool admin;
    } cases[] = {{"true", true}, {"false", false}, {"TRUE", false}, {" true", false}, {"true ", false},
                 {"1", false},   {"yes", false}};
    for (const auto& c : cases) {
        db.saveSetting(QStringLiteral("is_admin"), QString::fromLatin1(c.stored));
        EXPECT_EQ(data.isCurrentUserAdmin(), c.admin) << c.stored;
    }

    db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    db.beginAdministratorChange();
    EXPECT_FALSE(data.isCurrentUserAdmin()) << "a change of the standing is under way";
    db.endAdministratorChange();
    EXPECT_TRUE(data.isCurrentUserAdmin());

    db.removeSetting(QStringLiteral("is_admin"));
    EXPECT_FALSE(data.isCurrentUserAdmin()) << "setting removed";
}
