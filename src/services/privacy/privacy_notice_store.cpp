/*
 * Loads and saves the clinic's notice as one encoded text under PrivacyNotice::kSettingKey,
 * through replaceable callbacks.
 */
#include "services/privacy/privacy_notice_store.h"

#include "runtime/state_error.h"
#include "services/local_db/local_db_service.h"

PrivacyNoticeStore::PrivacyNoticeStore(Backend backend) : _b(std::move(backend)) {}

PrivacyNoticeStore& PrivacyNoticeStore::shared()
{
    // The callbacks ask for LocalDbService::instance() on each call, so creating the store does
    // not touch the database.
    static PrivacyNoticeStore store(Backend{
        [](const QString& key) { return LocalDbService::instance().getSetting(key); },
        [](const QString& key, const QString& value) { LocalDbService::instance().saveSetting(key, value); }});
    return store;
}

PrivacyNotice PrivacyNoticeStore::load() const
{
    // Without a reader the result is the built-in notice.
    return PrivacyNotice::decode(_b.getSetting ? _b.getSetting(PrivacyNotice::kSettingKey) : std::nullopt);
}

void PrivacyNoticeStore::save(const PrivacyNotice& notice)
{
    // Saving fails loudly, because a silent return would lose the clinic's edits.
    if (!_b.saveSetting)
        throw StateError(QStringLiteral("privacy_notice_store_unavailable"));
    _b.saveSetting(PrivacyNotice::kSettingKey, notice.encode());
}
