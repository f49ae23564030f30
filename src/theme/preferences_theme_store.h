#pragma once

#include "theme/theme_preference_store.h"

class Preferences;

// The design system's preferences in the device's preferences store (platform/Preferences).
class PreferencesThemeStore : public ThemePreferenceStore {
public:
    explicit PreferencesThemeStore(Preferences& preferences);
    std::optional<QString> readString(const QString& key) override;
    void writeString(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

private:
    Preferences& _preferences;
};
