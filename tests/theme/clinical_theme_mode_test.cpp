/*
 * Checks how the chosen theme mode is restored from the preferences and saved to them, including a
 * store that fails. The mode lives in one process-wide ClinicalThemeMode, so the tests first put
 * it into a known state. Restoring falls back to light whenever it cannot read exactly "dark", and
 * selecting takes effect even if it cannot be saved.
 */
#include "theme/clinical_theme_mode.h"

#include "support/memory_theme_preference_store.h"

#include <gtest/gtest.h>

TEST(ClinicalThemeModeTest, RestoreIsDarkOnlyForExactlyDark)
{
    ScopedMemoryPreferences prefs;
    const struct {
        std::optional<QString> stored;
        ClinicalThemeMode::Mode expected;
    } cases[] = {
        {QStringLiteral("dark"), ClinicalThemeMode::Mode::dark},
        {QStringLiteral("light"), ClinicalThemeMode::Mode::light},
        {QStringLiteral("Dark"), ClinicalThemeMode::Mode::light},
        {QStringLiteral(" dark"), ClinicalThemeMode::Mode::light},
        {QStringLiteral("system"), ClinicalThemeMode::Mode::light},
        {std::nullopt, ClinicalThemeMode::Mode::light},
    };
    for (const auto& c : cases) {
        // Starts from dark, so a light result must come from restore and not from the previous
        // case. select also writes to the store, which is why the store is cleared after it and
        // not before.
        ClinicalThemeMode::select(ClinicalThemeMode::Mode::dark);
        prefs.store.values.clear();
        if (c.stored)
            prefs.store.values.insert(QStringLiteral("clinical_theme_mode"), *c.stored);
        ClinicalThemeMode::restore();
        EXPECT_EQ(ClinicalThemeMode::current(), c.expected) << c.stored.value_or(QStringLiteral("<none>")).toStdString();
    }
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::dark);
    // The store still holds "dark" from the select above, so light here is the answer to the
    // failed read.
    prefs.store.failReads = true;
    ClinicalThemeMode::restore();
    EXPECT_EQ(ClinicalThemeMode::current(), ClinicalThemeMode::Mode::light);
}

TEST(ClinicalThemeModeTest, SelectSetsAtOnceStoresAndSwallowsStoreFailures)
{
    ScopedMemoryPreferences prefs;
    int changes = 0;
    auto connection = QObject::connect(&ClinicalThemeMode::instance(), &ClinicalThemeMode::changed, [&] { ++changes; });
    // Makes the next select a real change whatever mode an earlier test left; the count is then
    // reset so that this step is not included.
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::light);
    changes = 0;
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::dark);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(prefs.store.values.value(QStringLiteral("clinical_theme_mode")), QStringLiteral("dark"));
    // Following the system counts as light.
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::system);
    EXPECT_EQ(ClinicalThemeMode::current(), ClinicalThemeMode::Mode::light);
    EXPECT_EQ(prefs.store.values.value(QStringLiteral("clinical_theme_mode")), QStringLiteral("light"));
    prefs.store.failWrites = true;
    EXPECT_NO_THROW(ClinicalThemeMode::select(ClinicalThemeMode::Mode::dark));
    // The mode is dark although the store still says "light": the choice holds for this run and is
    // not saved.
    EXPECT_EQ(ClinicalThemeMode::current(), ClinicalThemeMode::Mode::dark);
    EXPECT_EQ(prefs.store.values.value(QStringLiteral("clinical_theme_mode")), QStringLiteral("light"));
    // The sender outlives this test and the slot writes to a local counter, so the connection must
    // end here.
    QObject::disconnect(connection);
    prefs.store.failWrites = false;
    // Leaves light as the process-wide mode for the tests that follow.
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::light);
}
