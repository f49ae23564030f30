/*
 * Builds a note template store whose reads and writes are callbacks into the database service,
 * held by reference, so `db` must outlive the returned store.
 */
#include "app/note_template_services.h"

#include "services/local_db/local_db_service.h"
#include "services/visits/note_template_store.h"

std::shared_ptr<NoteTemplateStore> NoteTemplateServices::forLocalDb(LocalDbService& db)
{
    NoteTemplateStore::Dependencies deps;
    deps.sharedSettings = [&db] { return db.getSharedSettings(); };
    deps.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    deps.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    return std::make_shared<NoteTemplateStore>(std::move(deps));
}
