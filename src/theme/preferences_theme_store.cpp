/*
 * Forwards theme preference reads, writes and removals to one Preferences object, and picks the
 * current store: the pointer given to setCurrent, or a default built on first need.
 */
#include "theme/preferences_theme_store.h"

#include "platform/preferences.h"

namespace {
ThemePreferenceStore* g_current = nullptr;
} // namespace

PreferencesThemeStore::PreferencesThemeStore(Preferences& preferences) : _preferences(preferences) {}

std::optional<QString> PreferencesThemeStore::readString(const QString& key)
{
    return _preferences.getString(key);
}

void PreferencesThemeStore::writeString(const QString& key, const QString& value)
{
    _preferences.setString(key, value);
}

void PreferencesThemeStore::remove(const QString& key)
{
    _preferences.remove(key);
}

ThemePreferenceStore& ThemePreferenceStore::current()
{
    if (g_current)
        return *g_current;
    static PreferencesThemeStore store(Preferences::instance());
    return store;
}

void ThemePreferenceStore::setCurrent(ThemePreferenceStore* store)
{
    // Not owned: the store must outlive its use here, and null restores the default.
    g_current = store;
}
