/*
 * Drives the creation of a clinic's first epoch so that an interrupted attempt resumes under the
 * same idempotency key. ensure filters out sessions that do not qualify, finds or writes the kept
 * record, runs the rotation, then clears the record and refreshes the session. The record must be
 * stored before the rotation and removed after it.
 */
#include "services/registry/registry_first_epoch_bootstrap.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_session.h"
#include "services/security/default_key_epoch_coordinator.h"
#include "services/security/serialized_secure_storage.h"

RegistryFirstEpochBootstrap::RegistryFirstEpochBootstrap(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                                         std::shared_ptr<DefaultKeyEpochCoordinator> epochs,
                                                         std::shared_ptr<SerializedSecureStorage> storage,
                                                         std::function<QString()> uuids)
    : _lifecycle(std::move(lifecycle)), _epochs(std::move(epochs)), _storage(std::move(storage)), _uuids(std::move(uuids))
{
}

bool RegistryFirstEpochBootstrap::hasKeptPreparation() const
{
    return _storage->read(QString::fromLatin1(kPreparationKey)).has_value();
}

bool RegistryFirstEpochBootstrap::ensure(const RegistrySession& session)
{
    // Held through the rotation and the refresh. The mutex is not recursive, so neither may call
    // ensure again on this thread; hasKeptPreparation takes no lock and can be called below.
    std::lock_guard lock(_mutex);
    const QString storageKey = QString::fromLatin1(kPreparationKey);
    if (!session.isAuthorized() || !session.isAdmin || session.keyEpoch != 0) {
        // The epoch exists: a preparation kept from before is spent.
        if (session.isAuthorized() && session.keyEpoch >= 1 && hasKeptPreparation())
            _storage->remove(storageKey);
        return false;
    }
    QString idempotencyKey;
    if (const std::optional<QString> kept = _storage->read(storageKey)) {
        const JsonObject record = JsonReader::read(kept->toUtf8()).value.toObject();
        // A record kept for another clinic is not reused; the key stays empty and the write below
        // replaces that record.
        if (record.value(QStringLiteral("clinic_id")).toString() == session.clinicId)
            idempotencyKey = record.value(QStringLiteral("idempotency_key")).toString();
    }
    if (idempotencyKey.isEmpty()) {
        idempotencyKey = _uuids();
        _storage->write(storageKey, QString::fromUtf8(JsonWriter::write(JsonValue(JsonObject{
                                        {QStringLiteral("clinic_id"), session.clinicId},
                                        {QStringLiteral("idempotency_key"), idempotencyKey}}))));
    }
    EpochRotationRequest request;
    request.prepare = EpochPrepareRequest{session.clinicId, 0, QString::fromLatin1(kReason), idempotencyKey};
    (void)_epochs->rotate(request);
    // Reached only when the rotation did not throw; after a failure the record stays, and the next
    // call sends the same key.
    _storage->remove(storageKey);
    (void)_lifecycle->refresh();
    return true;
}
