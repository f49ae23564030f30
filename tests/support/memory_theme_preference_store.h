#pragma once

#include "runtime/state_error.h"
#include "theme/theme_preference_store.h"

#include <QMap>

// An in-memory preferences store for tests, able to fail reads or writes on demand.
class MemoryThemePreferenceStore : public ThemePreferenceStore {
public:
    QMap<QString, QString> values;
    bool failReads = false;
    bool failWrites = false;

    std::optional<QString> readString(const QString& key) override
    {
        if (failReads)
            throw StateError(QStringLiteral("preferences_unavailable"));
        if (!values.contains(key))
            return std::nullopt;
        return values.value(key);
    }
    void writeString(const QString& key, const QString& value) override
    {
        if (failWrites)
            throw StateError(QStringLiteral("preferences_unavailable"));
        values.insert(key, value);
    }
    void remove(const QString& key) override
    {
        if (failWrites)
            throw StateError(QStringLiteral("preferences_unavailable"));
        values.remove(key);
    }
};

// Installs a fresh in-memory store for the scope of a test.
class ScopedMemoryPreferences {
public:
    ScopedMemoryPreferences() { ThemePreferenceStore::setCurrent(&store); }
    ~ScopedMemoryPreferences() { ThemePreferenceStore::setCurrent(nullptr); }
    MemoryThemePreferenceStore store;
};
