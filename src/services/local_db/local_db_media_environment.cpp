#include "services/local_db/local_db_media_environment.h"

#include "services/local_db/local_db_service.h"
#include "storage/database.h"

namespace {
const QString kMediaKeySetting = QStringLiteral("clinical_media_key_v1");
}

std::optional<QString> LocalDbMediaEnvironment::readMediaKeyText() { return _service.getSetting(kMediaKeySetting); }

void LocalDbMediaEnvironment::storeMediaKeyText(const QString& base64) { _service.saveSetting(kMediaKeySetting, base64); }

bool LocalDbMediaEnvironment::admitsClinicalMediaMutations()
{
    // Not while the database's start-up is still running: its own steps settle the media first.
    const auto db = _service.database();
    return db && db->isOpen() && !_service.isOpenInFlight() && !_service.isRestoreRecoveryRequired();
}

// The service has no tenant rebind step of its own yet; a rebind shows as a new handle.
bool LocalDbMediaEnvironment::tenantBindingTransitionActive() { return false; }

bool LocalDbMediaEnvironment::awaitsRestoreRecovery() { return _service.isRestoreRecoveryRequired(); }

std::uintptr_t LocalDbMediaEnvironment::databaseHandleIdentity()
{
    return reinterpret_cast<std::uintptr_t>(_service.database().get());
}

std::uint64_t LocalDbMediaEnvironment::readBindingGeneration() { return _service.bindingCounter(); }
