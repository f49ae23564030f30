#pragma once

#include "services/privacy/privacy_notice.h"

#include <functional>
#include <optional>

// The clinic's privacy notice in the shared setting "template_privacy_notice": every device of
// the clinic shows the same notice. Calls block on the database: run them off the UI thread.
class PrivacyNoticeStore {
public:
    struct Backend {
        std::function<std::optional<QString>(const QString& key)> getSetting;
        // A shared setting: one synced mutation, then "shared_setting_updated".
        std::function<void(const QString& key, const QString& value)> saveSetting;
    };

    explicit PrivacyNoticeStore(Backend backend);
    // Over LocalDbService.
    static PrivacyNoticeStore& shared();

    // Never fails on bad content (the built-in notice instead).
    PrivacyNotice load() const;
    // The store's failure propagates.
    void save(const PrivacyNotice& notice);
    // The version of the notice in force ("2026-08-05" before the clinic saves one).
    QString currentVersion() const { return load().version; }

private:
    Backend _b;
};
