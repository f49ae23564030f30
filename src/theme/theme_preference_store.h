#pragma once

#include <QString>

#include <optional>

// The narrow slice of the device's key/value preferences that the design system needs
// ("clinical_theme_mode", "device_tier_override_v2"). These keys live outside the clinic
// database: they are neither synced nor backed up. A store that cannot be read or written
// throws a StateError; each caller decides whether that is fatal.
class ThemePreferenceStore {
public:
    virtual ~ThemePreferenceStore() = default;
    virtual std::optional<QString> readString(const QString& key) = 0;
    virtual void writeString(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;

    // The store the design system uses: the device's Preferences unless replaced (tests
    // install an in-memory store). The pointer is not owned.
    static ThemePreferenceStore& current();
    static void setCurrent(ThemePreferenceStore* store);
};
