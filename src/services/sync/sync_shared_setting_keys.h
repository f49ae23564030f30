#pragma once

#include <QString>
#include <QStringList>

// The one table of the settings that sync between the clinic's devices as shared-setting
// events. The settings store (what a write commits as an event), the inbound adapter (what a
// peer may send), the apply engine's validator and the bootstrap's dirty-entity triggers all
// read it, so a key is shared everywhere or nowhere.
class SyncSharedSettingKeys {
public:
    SyncSharedSettingKeys() = delete;

    // Keys shared exactly as written.
    static const QStringList& exactKeys();
    // Families of keys shared by their beginning ("template_", "dismiss_", "send_queue_").
    static const QStringList& prefixes();
    // An exact key, a key of a shared family, or a clinical-resource capability receipt key.
    static bool isShared(const QString& key);
    // The same test in SQL over a text column (exact keys and families, compared case-sensitively
    // and without LIKE wildcards; capability keys are left to the caller's own clause).
    static QString sqlPredicate(const QString& column);
};
