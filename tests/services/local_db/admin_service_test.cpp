#include "services/local_db/admin_service.h"

#include "support/test_clinic_database.h"

#include <gtest/gtest.h>

namespace {

// AdminService bound to one clinic database for the length of a test.
struct BoundAdminService {
    TestClinicDatabase clinic;
    int binding = AdminService::instance().bind(clinic.db());
    ~BoundAdminService() { AdminService::instance().release(binding); }
};

}  // namespace

// The standing is the database service's: only the exact text "true" in "is_admin" makes this an
// administrator device, and never while a change of the standing is under way.
TEST(AdminService, AnswersTheDatabaseServicesStanding)
{
    BoundAdminService bound;
    LocalDbService& db = bound.clinic.db();
    AdminService& admin = AdminService::instance();
    EXPECT_FALSE(admin.isCurrentUserAdmin()) << "no setting";
    EXPECT_EQ(admin.isCurrentUserAdmin(), db.isAdmin());

    const struct {
        const char* stored;
        bool admin;
    } cases[] = {{"true", true}, {"false", false}, {"TRUE", false}, {" true", false}, {"true ", false},
                 {"1", false},   {"yes", false}};
    for (const auto& c : cases) {
        db.saveSetting(QStringLiteral("is_admin"), QString::fromLatin1(c.stored));
        EXPECT_EQ(admin.isCurrentUserAdmin(), c.admin) << c.stored;
    }

    db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    db.beginAdministratorChange();
    EXPECT_FALSE(admin.isCurrentUserAdmin()) << "a change of the standing is under way";
    db.endAdministratorChange();
    EXPECT_TRUE(admin.isCurrentUserAdmin());

    db.removeSetting(QStringLiteral("is_admin"));
    EXPECT_FALSE(admin.isCurrentUserAdmin()) << "setting removed";
}

// Without a bound database no device is an administrator's; a binding that a later one replaced
// is released without taking the later one's database away.
TEST(AdminService, ABindingEndsOnlyItself)
{
    AdminService& admin = AdminService::instance();
    TestClinicDatabase first;
    first.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    const int firstBinding = admin.bind(first.db());
    EXPECT_TRUE(admin.isCurrentUserAdmin());
    admin.release(firstBinding);
    EXPECT_FALSE(admin.isCurrentUserAdmin()) << "nothing bound";

    const int again = admin.bind(first.db());
    TestClinicDatabase second;
    second.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("false"));
    const int secondBinding = admin.bind(second.db());
    admin.release(again);  // the earlier main goes after the next one has started
    EXPECT_FALSE(admin.isCurrentUserAdmin()) << "the second database answers";
    second.db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    EXPECT_TRUE(admin.isCurrentUserAdmin());
    admin.release(0);
    EXPECT_TRUE(admin.isCurrentUserAdmin()) << "0 is no binding";
    admin.release(secondBinding);
    EXPECT_FALSE(admin.isCurrentUserAdmin());
}
