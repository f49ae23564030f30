/*
 * Checks which origins the environment may supply for the registry, OAuth and Drive services, and
 * that the supplied settings are taken as a whole or not at all. The first test puts single
 * origins to the loopback check. The other two set the process environment through the fixture and
 * compare what the registry and Drive configurations then report. Both read the build's own
 * configuration before setting anything, since fromBuild() also looks at the environment.
 */
#include "services/drive/google_drive_settings.h"
#include "services/registry/stand_in_service_settings.h"
#include "services/registry/supabase_config.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The stand-in's settings in this process's environment for one test, removed after it.
class StandInEnvironment : public ::testing::Test {
protected:
    // Runs after a failed or skipped test too. The environment belongs to the whole process, so a
    // name left set would reach the tests that follow.
    void TearDown() override
    {
        for (const char* name : kNames)
            qunsetenv(name);
    }
    // Sets all eight variables on each call, so nothing carries over from an earlier one. The
    // order is registry, Drive, OAuth, and the defaults are acceptable loopback origins, so a test
    // spells out only what it wants to vary.
    void give(const char* registry, const char* drive = "https://127.0.0.1:27332", const char* google = "https://127.0.0.1:27331")
    {
        qputenv("HALVYRA_SUPABASE_URL", registry);
        qputenv("HALVYRA_SUPABASE_ANON_KEY", "anon.key.text");
        qputenv("HALVYRA_GOOGLE_CLIENT_ID", "test-client");
        qputenv("HALVYRA_GOOGLE_OAUTH_ORIGIN", google);
        qputenv("HALVYRA_REGISTRY_EXTRA_CA_FILE", "/tmp/standin/ca.pem");
        qputenv("HALVYRA_GOOGLE_DRIVE_ORIGIN", drive);
        qputenv("HALVYRA_GOOGLE_DESKTOP_CLIENT_ID", "desktop-client");
        qputenv("HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET", "desktop-secret");
    }
    // Has to list each name that give() sets, as TearDown() clears only these.
    static constexpr const char* kNames[] = {"HALVYRA_SUPABASE_URL", "HALVYRA_SUPABASE_ANON_KEY", "HALVYRA_GOOGLE_CLIENT_ID",
                                             "HALVYRA_GOOGLE_OAUTH_ORIGIN", "HALVYRA_REGISTRY_EXTRA_CA_FILE",
                                             "HALVYRA_GOOGLE_DRIVE_ORIGIN", "HALVYRA_GOOGLE_DESKTOP_CLIENT_ID",
                                             "HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET"};
};

// Only an https origin on this machine's loopback address can be given at start: the environment
// may point the program at a stand-in here, never at another host or over plain http.
TEST(StandInServiceSettings, OnlyAnHttpsOriginOnLoopbackIsAStandIn)
{
    // The host must match exactly: another loopback address, the name localhost and a longer host
    // that merely starts with the right digits are all refused. The port may be left out and a
    // lone trailing slash is accepted, but user info, a path, a query or a fragment is not.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://127.0.0.1:27330", true},
        {"https://127.0.0.1", true},
        {"https://127.0.0.1:27330/", true},
        {"http://127.0.0.1:27330", false},
        {"https://localhost:27330", false},
        {"https://127.0.0.2:27330", false},
        {"https://registry.example.com", false},
        {"https://127.0.0.1.example.com", false},
        {"https://user@127.0.0.1:27330", false},
        {"https://127.0.0.1:27330/rest", false},
        {"https://127.0.0.1:27330?x=1", false},
        {"https://127.0.0.1:27330#x", false},
        {"", false},
    };
    for (const auto& [origin, standIn] : cases)
        EXPECT_EQ(StandInServiceSettings::isLoopbackHttpsOrigin(QString::fromLatin1(origin)), standIn) << origin;
}

TEST_F(StandInEnvironment, ABuildWithoutARegistryTakesTheStandInsSettingsWithTheKeyItPins)
{
    // Has to come before give(): afterwards a non-empty origin could be the one from the
    // environment.
    if (!SupabaseConfig::fromBuild().origin.isEmpty())
        GTEST_SKIP() << "this build names a registry of its own, which the environment never replaces";
    give("https://127.0.0.1:27330");
    const SupabaseConfig registry = SupabaseConfig::fromBuild();
    EXPECT_EQ(registry.origin, QStringLiteral("https://127.0.0.1:27330"));
    EXPECT_EQ(registry.anonKey, QStringLiteral("anon.key.text"));
    // The pinned key follows the supplied one, so the two agree when the settings come from the
    // environment.
    EXPECT_EQ(registry.pinnedAnonKey, registry.anonKey);
    EXPECT_EQ(registry.googleClientId, QStringLiteral("test-client"));
    EXPECT_EQ(registry.googleOAuthOrigin, QStringLiteral("https://127.0.0.1:27331"));
    EXPECT_EQ(registry.trustedCaFile, QStringLiteral("/tmp/standin/ca.pem"));
    const GoogleDriveSettings drive = GoogleDriveSettings::fromBuild();
    EXPECT_EQ(drive.apiOrigin, QStringLiteral("https://127.0.0.1:27332"));
    EXPECT_EQ(drive.desktopClientId, QStringLiteral("desktop-client"));
    EXPECT_EQ(drive.desktopClientSecret, QStringLiteral("desktop-secret"));
}

// One origin that is not a stand-in's refuses the whole set: nothing of it is taken.
TEST_F(StandInEnvironment, AnyOriginElsewhereLeavesTheBuildsOwnSettings)
{
    // Read before the first give(), to have the build's own values to compare with.
    const SupabaseConfig built = SupabaseConfig::fromBuild();
    const GoogleDriveSettings builtDrive = GoogleDriveSettings::fromBuild();
    // Each row holds the arguments for give(), in its order. The last entry is the one that has to
    // be refused, and any before it are acceptable, so c.back() in the messages names the culprit.
    const std::vector<std::vector<const char*>> cases = {
        {"https://registry.example.com"},
        {"http://127.0.0.1:27330"},
        {"https://127.0.0.1:27330", "https://www.googleapis.com"},
        {"https://127.0.0.1:27330", "https://127.0.0.1:27332", "https://accounts.example.com"},
    };
    // Split by length because a default argument applies only when the call leaves it out.
    for (const auto& c : cases) {
        if (c.size() == 1)
            give(c[0]);
        else if (c.size() == 2)
            give(c[0], c[1]);
        else
            give(c[0], c[1], c[2]);
        EXPECT_FALSE(StandInServiceSettings::fromEnvironment().has_value()) << c.back();
        EXPECT_EQ(SupabaseConfig::fromBuild().origin, built.origin) << c.back();
        EXPECT_EQ(SupabaseConfig::fromBuild().anonKey, built.anonKey) << c.back();
        // In the last row the Drive origin is itself acceptable and only the OAuth one is not, yet
        // Drive keeps the build's value too.
        EXPECT_EQ(GoogleDriveSettings::fromBuild().apiOrigin, builtDrive.apiOrigin) << c.back();
    }
}

}  // namespace
