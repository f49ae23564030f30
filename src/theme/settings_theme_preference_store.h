#pragma once

#include "theme/theme_preference_store.h"

// The design system's preferences over QSettings in the user's configuration folder.
class SettingsThemePreferenceStore : public ThemePreferenceStore {
public:
    std::optional<QString> readString(const QString& key) override;
    void writeString(const QString& key, const QString& value) override;
    void remove(const QString& key) override;
};
