/*
 * Keeps theme preferences in QSettings, opening a new object for each operation and turning its
 * error status into a StateError. Writes and removals sync before that check. current() returns
 * the store given to setCurrent, or a static default.
 */
#include "theme/settings_theme_preference_store.h"

#include "runtime/state_error.h"

#include <QSettings>

namespace {

void throwOnFailure(const QSettings& settings)
{
    if (settings.status() != QSettings::NoError)
        throw StateError(QStringLiteral("preferences_unavailable"));
}

ThemePreferenceStore* g_current = nullptr;

} // namespace

std::optional<QString> SettingsThemePreferenceStore::readString(const QString& key)
{
    QSettings settings;
    throwOnFailure(settings);
    const QVariant v = settings.value(key);
    // A missing key yields nullopt, which callers can tell from a stored empty string.
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

void SettingsThemePreferenceStore::writeString(const QString& key, const QString& value)
{
    QSettings settings;
    settings.setValue(key, value);
    // setValue may only cache the change; without sync, a failed write might not show in the
    // status yet.
    settings.sync();
    throwOnFailure(settings);
}

void SettingsThemePreferenceStore::remove(const QString& key)
{
    QSettings settings;
    settings.remove(key);
    settings.sync();
    throwOnFailure(settings);
}

ThemePreferenceStore& ThemePreferenceStore::current()
{
    static SettingsThemePreferenceStore settingsStore;
    return g_current ? *g_current : settingsStore;
}

void ThemePreferenceStore::setCurrent(ThemePreferenceStore* store)
{
    g_current = store;
}
