/*
 * Adopts a recovered media file for a patient photo or document whose restore authority has no
 * expected content hash. candidatePage() lists candidates, prepare() reads one into a preview, and
 * confirm() writes it to a new path, saves the owner record and reads the commit back. The work
 * runs under a captured context of user, lease, database binding and session, which is checked
 * again around the slow steps. cancel() raises _generation under _mutex, which makes earlier
 * contexts stale, and drops the preview; user, roster, registry, cache and record events lead to
 * it. _busy admits one operation at a time.
 */
#include "services/attachment_recovery/media_recovery_adoption_command.h"

#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/attachment_recovery/media_recovery_adoption_authorization.h"
#include "services/attachment_recovery/media_recovery_adoption_denied.h"
#include "services/attachment_recovery/media_recovery_adoption_intent.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/drive/drive_media_index.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/media/encrypted_media_backup_service.h"
#include "services/media/local_document_store.h"
#include "services/media/media_restore_authorities.h"
#include "services/patient_number.h"
#include "services/patients/patient_photo_records.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/storage_path_manager.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "utils/identifier_validators.h"

#include <QDateTime>
#include <QFileInfo>

namespace {

std::mutex gStepHookMutex;
std::function<void(const QString&)> gStepHook;

void adoptionStep(const QString& name)
{
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // setStepHook() without a deadlock.
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(gStepHookMutex);
        hook = gStepHook;
    }
    if (hook)
        hook(name);
}

const QString kPatient = QStringLiteral("patient");
const QString kDocument = QStringLiteral("document");

// The extension of the last path segment, with its dot; empty when it has none.
QString extensionOf(const QString& relativePath)
{
    // Cutting to the last segment first keeps dots in folder names out: "a.b/scan" gives an empty
    // string, "a.b/scan.tar.gz" gives ".gz".
    const QString name = relativePath.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot);
}

bool sharesAlias(const QString& a, const QString& b)
{
    // Two identifiers count as the same patient when their alias lists share at least one value,
    // so an event that writes the number in another form still matches.
    const QStringList left = PatientNumber::identifierAliases(a);
    for (const QString& alias : PatientNumber::identifierAliases(b))
        if (left.contains(alias))
            return true;
    return false;
}

}  // namespace

void MediaRecoveryAdoptionCommand::setStepHook(std::function<void(const QString& step)> hook)
{
    // The hook is process-wide, shared by all commands; an empty function turns it off.
    std::lock_guard lock(gStepHookMutex);
    gStepHook = std::move(hook);
}

bool MediaRecoveryAdoptionCommand::Services::complete() const
{
    // These are the services the operations dereference without a null check. The bus and the
    // timer factory are optional, and a null lifecycle is refused later by _admin().
    return db && authorization && backup && authorities && staging && users && guard;
}


MediaRecoveryAdoptionCommand::MediaRecoveryAdoptionCommand(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                                           Services services)
    : _lifecycle(std::move(lifecycle)), _services(std::move(services))
{
    // A default timer is supplied when none is given. The factory may still return null, which the
    // later checks of _watchdog allow for.
    if (!_services.watchdogTimer)
        _services.watchdogTimer = [] { return SyncQuarantineRetryScheduler::qtTimer(); };
    _watchdog = _services.watchdogTimer();
    // The callbacks registered from here on capture this, so dispose() has to remove them before
    // the object goes away.
    if (_services.users) {
        _userListener = _services.users->onCurrentUserChanged([this] { cancel(); });
        _rosterListener = _services.users->onRosterChanged([this] { cancel(); });
    }
    // Clearing the sensitive caches therefore also drops the bytes held in an open preview.
    SensitiveMemoryCacheRegistry::registerClearer(this, [this] { cancel(); });
    if (_lifecycle)
        _generationSubscription = _lifecycle->subscribeGenerationChanges([this](const RegistryGenerationChange&) { cancel(); });
    // Without a bus no edit cancels a preview early; the authority check inside the transactions
    // still runs.
    if (AppEventBus* bus = _services.bus)
        _editSubscription = bus->onAny(
        {QStringLiteral("patient_updated"), QStringLiteral("patient_deleted"), QStringLiteral("patient_photo_updated"),
         QStringLiteral("document_added"), QStringLiteral("document_updated"), QStringLiteral("document_deleted"),
             QStringLiteral("cloud_sync_change"), QStringLiteral("drive_account_changed")},
            [this](const AppEvent& event) { onAppEvent(event.type, event.payload); });
}

MediaRecoveryAdoptionCommand::~MediaRecoveryAdoptionCommand() { dispose(); }

void MediaRecoveryAdoptionCommand::dispose()
{
    {
        // A second call returns here, so the destructor may follow an explicit dispose(). With the
        // flag set first, new operations are refused and _live() fails while the listeners are
        // still being removed.
        std::lock_guard lock(_mutex);
        if (_disposed)
            return;
        _disposed = true;
    }
    // cancel() takes _mutex itself, so it runs after the block above has released it.
    cancel();
    if (_services.users) {
        _services.users->removeCurrentUserListener(_userListener);
        _services.users->removeRosterListener(_rosterListener);
    }
    SensitiveMemoryCacheRegistry::unregisterClearer(this);
    // A negative id stands for no subscription.
    if (_lifecycle && _generationSubscription >= 0)
        _lifecycle->unsubscribe(_generationSubscription);
    _editSubscription.cancel();
    if (_watchdog)
        _watchdog->stop();
}

void MediaRecoveryAdoptionCommand::cancel()
{
    std::shared_ptr<MediaRecoveryPreview> dropped;
    {
        std::lock_guard lock(_mutex);
        // The number rises even when there is no preview, which also stops work in progress: a
        // context captured at generation 7 fails _live() once this makes it 8.
        ++_generation;
        dropped = std::move(_preview);
        _preview.reset();
        if (_watchdog)
            _watchdog->stop();
    }
    // Invalidated after _mutex is released, so nothing the preview does here runs under the
    // command's lock.
    if (dropped)
        dropped->invalidate();
}

void MediaRecoveryAdoptionCommand::onAppEvent(const QString& type, const JsonObject& payload)
{
    std::shared_ptr<MediaRecoveryPreview> preview;
    {
        std::lock_guard lock(_mutex);
        preview = _preview;
    }
    // Without a stored preview the affected owner is not known here, and prepare() may be midway
    // through a read, so the event cancels whatever it concerns. Sync and drive account changes
    // cancel regardless of the owner.
    if (!preview || type == QLatin1String("cloud_sync_change") || type == QLatin1String("drive_account_changed")) {
        cancel();
        return;
    }
    const MediaRecoveryOwner& owner = preview->owner();
    // A document is matched by its own id first; an event for another document of the same patient
    // still cancels through the patient check below.
    if (owner.ownerType == kDocument && payload.value(QStringLiteral("id")).toString() == owner.ownerId) {
        cancel();
        return;
    }
    // An event that names no patient leaves the preview in place.
    const JsonValue* patient = payload.find(QStringLiteral("patient_id"));
    if (!patient)
        return;
    // The id may arrive as text or as a number; 42 becomes "42" before the aliases are compared.
    const QString text = patient->isString() ? *patient->stringPtr() : QString::number(patient->toInteger());
    if (sharesAlias(text, owner.patientId))
        cancel();
}

// --- liveness ---

bool MediaRecoveryAdoptionCommand::_live(const MediaRecoveryContext& context, Liveness liveness) const
{
    // An exception from any of these services counts as not live, so callers get a plain false and
    // need no handling of their own.
    try {
        _services.authorization->ensureCurrent(context.leaseToken);
        {
            std::lock_guard lock(_mutex);
            // Liveness::access leaves out the generation, for the read-back after a save whose own
            // event has cancelled the command. A disposed command fails in both modes.
            if (_disposed || (liveness == Liveness::command && _generation != context.commandGeneration))
                return false;
        }
        // The serial is read before and after the user, so a sign-in between the two reads cannot
        // pair one user with the serial of another.
        const std::uint64_t serial = _services.users->signInSerial();
        const std::optional<ClinicUser> user = _services.users->current();
        if (!user || *user != context.actor || serial != context.signInSerial
            || _services.users->signInSerial() != serial || _services.users->rosterRevision() != context.rosterRevision)
            return false;
        if (SensitiveMemoryCacheRegistry::generation() != context.sensitiveCacheGeneration)
            return false;
        // Either a different Database object or a new binding generation ends the context, so
        // results are not carried from one database binding to the next.
        if (_services.db->database() != context.binding.database()
            || _services.db->readBindingGeneration() != context.binding.generation())
            return false;
        if (_services.authorization->authorizationRevision() != context.session.authorizationRevision)
            return false;
        // A missing drive binding fails as well; issuer, subject and binding generation must all
        // match the session the context was captured with.
        const std::optional<ClinicalDriveBindingIdentity> drive = _services.authorization->driveBindingIdentity();
        return drive && drive->issuer == _services.googleIssuer && drive->subject == context.session.googleSubject
               && drive->bindingGeneration == context.session.googleBindingGeneration;
    } catch (...) {
        return false;
    }
}

bool MediaRecoveryAdoptionCommand::_actorCurrent(Database& tx, const MediaRecoveryContext& context,
                                                 Liveness liveness) const
{
    // Liveness is checked before and again after the stored users are read, so a change during the
    // read is also noticed.
    if (!_live(context, liveness))
        return false;
    // The users are read through the caller's transaction and not from the store's memory, so the
    // answer belongs to the same database state as the caller's other reads and writes. No row
    // decodes from empty text.
    const auto rows = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ? LIMIT 1"),
                               {ClinicUserStore::kSettingKey});
    const QString text = rows.isEmpty() ? QString() : rows.first().at(0).toText();
    bool found = false;
    for (const ClinicUser& user : ClinicUserStore::decode(text)) {
        if (user.id != context.actor.id)
            continue;
        // Salt and hash must both be present and unchanged, so a PIN changed since the capture
        // ends the actor's right, as does a lost doctor role. If an id occurs twice, the last
        // entry decides.
        found = user.active && !user.pinSalt.isEmpty() && user.pinSalt == context.actor.pinSalt && !user.pinHash.isEmpty()
                && user.pinHash == context.actor.pinHash && user.role == ClinicRole::doctor;
    }
    return found && _live(context, liveness);
}

bool MediaRecoveryAdoptionCommand::_actorCurrentInTransaction(const MediaRecoveryContext& context,
                                                              Liveness liveness) const
{
    // For callers with no transaction open; code that already holds one calls _actorCurrent() with
    // it, so that its checks and writes share that transaction.
    return context.binding.database()->transaction([&](Database& tx) { return _actorCurrent(tx, context, liveness); });
}

RegistrySession MediaRecoveryAdoptionCommand::_admin()
{
    if (!_lifecycle)
        throw MediaRecoveryAdoptionDenied();
    // The session is taken from a refresh on each call, so a lost admin right shows up here and
    // not at some later step.
    const RegistrySession session = _lifecycle->refresh();
    if (!session.isAuthorized() || !session.isAdmin)
        throw MediaRecoveryAdoptionDenied();
    return session;
}

bool MediaRecoveryAdoptionCommand::_sameSession(const RegistrySession& a, const RegistrySession& b)
{
    // isAuthorized() and isAdmin are not compared, because both sessions come from _admin(), which
    // has already required them.
    return a.clinicId == b.clinicId && a.tenantId == b.tenantId && a.deviceId == b.deviceId
           && a.authorizationRevision == b.authorizationRevision && a.keyEpoch == b.keyEpoch
           && a.googleSubject == b.googleSubject && a.googleBindingGeneration == b.googleBindingGeneration;
}

MediaRecoveryContext MediaRecoveryAdoptionCommand::_captureContext(Liveness liveness)
{
    std::uint64_t generation = 0;
    {
        // The generation is read first, so a cancel() during any later step leaves this context
        // with an old number and the closing check refuses it.
        std::lock_guard lock(_mutex);
        generation = _generation;
    }
    const std::uint64_t serial = _services.users->signInSerial();
    const std::optional<ClinicUser> user = _services.users->current();
    const std::int64_t roster = _services.users->rosterRevision();
    const std::uint64_t caches = SensitiveMemoryCacheRegistry::generation();
    // The serial is compared again because the user was read after it; a sign-in in between would
    // pair the wrong two.
    if (!user || !user->active || !user->hasPin() || user->role != ClinicRole::doctor
        || _services.users->signInSerial() != serial)
        throw MediaRecoveryAdoptionDenied();
    const std::uint64_t token = _services.authorization->requireCurrent();
    const std::optional<LocalDbReadBinding> binding = _services.db->captureReadBinding();
    if (!binding)
        throw MediaRecoveryAdoptionDenied();
    const RegistrySession session = _admin();
    const ValidatedTenantIdentity identity = IdentifierValidators::strictRegistryTenantIdentityForClinic(session.clinicId);
    // The open database must belong to the session's clinic: its tenant namespace has to be one of
    // the clinic's fingerprints.
    if (!identity.allFingerprints().contains(binding->tenantNamespace()))
        throw MediaRecoveryAdoptionDenied();
    MediaRecoveryContext context{generation, *user, serial, roster, caches, *binding, token, session};
    // The finished context goes through the full check before it is handed out, which catches
    // whatever changed while its parts were being gathered.
    if (!_actorCurrentInTransaction(context, liveness) || !_live(context, liveness))
        throw MediaRecoveryAdoptionDenied();
    return context;
}

// --- operations ---

template <class F>
auto MediaRecoveryAdoptionCommand::framed(F&& body)
{
    {
        // Refusing before cancel() means that a call made during another operation does not
        // disturb that operation.
        std::lock_guard lock(_mutex);
        if (_busy || _disposed)
            throw MediaRecoveryAdoptionDenied();
    }
    // The earlier preview is dropped here, so it is gone even if the body then fails.
    cancel();
    {
        std::lock_guard lock(_mutex);
        // The lock was released for cancel(), so another thread may have started or disposed in
        // the meantime; test and set of _busy must share one lock.
        if (_busy || _disposed)
            throw MediaRecoveryAdoptionDenied();
        _busy = true;
    }
    // The destructor clears _busy on return and on throw alike; otherwise one failed operation
    // would block all later ones.
    struct Release {
        MediaRecoveryAdoptionCommand* self;
        ~Release()
        {
            std::lock_guard lock(self->_mutex);
            self->_busy = false;
        }
    } release{this};
    try {
        return body();
    } catch (...) {
        // Every failure becomes the same denial, so callers learn that the operation failed but
        // not why.
        throw MediaRecoveryAdoptionDenied();
    }
}

DriveMediaDescriptorPage MediaRecoveryAdoptionCommand::candidatePage(const std::optional<QString>& afterObjectId)
{
    return framed([&] {
        const MediaRecoveryContext context = _captureContext();
        const auto live = [&] { return _live(context); };
        const ClinicalDriveBindingIdentity drive{_services.googleIssuer, context.session.googleSubject,
                                                 context.session.googleBindingGeneration};
        // The index lookup also gets the liveness check and the drive identity built from the
        // captured session.
        const DriveMediaDescriptorPage indexed = context.binding.database()->transaction([&](Database& tx) {
            return DriveMediaIndex::descriptorPage(tx, afterObjectId, context.session.clinicId, live, drive);
        });
        DriveMediaDescriptorPage page;
        // The cursor is the index's own, while the list is filtered below: if 3 of 20 indexed
        // files pass, 3 are returned with the cursor of all 20. A short or empty page therefore
        // does not mean the end.
        page.nextCursor = indexed.nextCursor;
        for (const DriveMediaDescriptor& descriptor : indexed.descriptors) {
            if (!live())
                throw MediaRecoveryAdoptionDenied();
            const std::optional<MediaRestoreAuthority> authority =
                _services.authorities->captureMediaRestoreAuthority(descriptor.relativePath);
            // A path that already has an expected hash is not up for adoption, and one without an
            // owner or a repeatable check cannot be verified. They are skipped here, while
            // prepare() refuses them.
            if (!authority || authority->expectedContentHash || !authority->owner || !authority->isCurrentInTransaction)
                continue;
            // A false answer skips this one file. If the cause was the actor and not the record,
            // the next live check or the final one fails the whole page.
            const bool current = context.binding.database()->transaction(
                [&](Database& tx) { return _actorCurrent(tx, context) && authority->isCurrentInTransaction(tx); });
            if (current)
                page.descriptors.append(descriptor);
        }
        // A page gathered under rights that were lost midway is discarded, not returned in part.
        if (!_actorCurrentInTransaction(context) || !live())
            throw MediaRecoveryAdoptionDenied();
        return page;
    });
}

std::optional<int> MediaRecoveryAdoptionCommand::retainedStagingCount()
{
    return framed([&] {
        // This is a framed operation too, so asking for the count ends an open preview.
        const MediaRecoveryContext context = _captureContext();
        const std::optional<int> count = _services.staging->retryMediaRecoveryAdoptionStaging(context.binding);
        if (!_actorCurrentInTransaction(context) || !_live(context))
            throw MediaRecoveryAdoptionDenied();
        return count;
    });
}

std::shared_ptr<MediaRecoveryPreview> MediaRecoveryAdoptionCommand::prepare(const DriveMediaDescriptor& candidate)
{
    return framed([&] {
        const MediaRecoveryContext context = _captureContext();
        std::optional<MediaRestoreAuthority> authority =
            _services.authorities->captureMediaRestoreAuthority(candidate.relativePath);
        if (!authority || !authority->owner || !authority->isCurrentInTransaction || authority->expectedContentHash)
            throw MediaRecoveryAdoptionDenied();
        const MediaRecoveryOwner owner = *authority->owner;
        // Stays empty for a patient. For a document it keeps the fields that adopt() must pass
        // back to the save along with the new path.
        std::optional<QMap<QString, SqlValue>> documentRow;
        const bool current = context.binding.database()->transaction([&](Database& tx) {
            if (!_actorCurrent(tx, context) || !authority->isCurrentInTransaction(tx))
                return false;
            if (owner.ownerType != kDocument)
                return true;
            const auto rows = tx.query(QStringLiteral("SELECT doc_type, file_name, search_tags, file_content, created_at "
                                                      "FROM local_documents WHERE id = ? LIMIT 2"),
                                       {owner.ownerId});
            // LIMIT 2 lets a duplicate show: no row and two rows are both refused.
            if (rows.size() != 1)
                return false;
            QMap<QString, SqlValue> copy;
            // Values are taken by position, so this list must keep the order of the SELECT;
            // swapping two names would save one field's value under the other.
            const QStringList columns{QStringLiteral("doc_type"), QStringLiteral("file_name"), QStringLiteral("search_tags"),
                                      QStringLiteral("file_content"), QStringLiteral("created_at")};
            for (int i = 0; i < columns.size(); ++i)
                copy.insert(columns[i], rows.first().at(i));
            documentRow = std::move(copy);
            return true;
        });
        if (!current)
            throw MediaRecoveryAdoptionDenied();
        // The read runs outside any transaction, so the database is not held meanwhile, and the
        // callback lets the reader ask whether the context is still live.
        std::optional<SecureBuffer> bytes =
            _services.backup->readRecoveryCandidate(candidate, [this, &context] { return _live(context); });
        if (!bytes)
            throw MediaRecoveryAdoptionDenied();
        // The record or the user may have changed during the read, so the authority and the actor
        // are checked a second time.
        const bool still = context.binding.database()->transaction(
            [&](Database& tx) { return _actorCurrent(tx, context) && authority->isCurrentInTransaction(tx); });
        if (!still || !_live(context)) {
            bytes->clear();
            throw MediaRecoveryAdoptionDenied();
        }
        // The authority, the bytes and the row are moved into the preview and must not be used
        // here afterwards.
        std::shared_ptr<MediaRecoveryPreview> preview(new MediaRecoveryPreview(
            context, candidate, std::move(*authority), std::move(*bytes), std::move(documentRow)));
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(_mutex);
            // A cancel() during the read had no preview to drop. Comparing and storing under one
            // lock makes sure that such a cancel still stops this preview.
            if (_generation != context.commandGeneration)
                throw MediaRecoveryAdoptionDenied();  // the preview is wiped as it goes
            _preview = preview;
            generation = _generation;
        }
        // Armed after the lock is released. If a cancel() slips in between, the timer finds
        // another generation and ends without effect.
        armWatchdog(generation);
        return preview;
    });
}

void MediaRecoveryAdoptionCommand::armWatchdog(std::uint64_t generation)
{
    if (!_watchdog)
        return;
    // Starts one interval; watchdogFired() arms the next one after a successful check.
    _watchdog->start(kWatchdogInterval, [this, generation] { watchdogFired(generation); });
}

void MediaRecoveryAdoptionCommand::watchdogFired(std::uint64_t generation)
{
    std::shared_ptr<MediaRecoveryPreview> preview;
    {
        std::lock_guard lock(_mutex);
        // A timer from an earlier generation returns without arming again, so its chain ends here
        // and it cannot cancel a newer preview.
        if (_generation != generation || !_preview)
            return;
        preview = _preview;
    }
    // Called without _mutex held, because _live() locks it itself.
    if (!_live(preview->_context)) {
        cancel();
        return;
    }
    armWatchdog(generation);
}

bool MediaRecoveryAdoptionCommand::isCurrentPreview(const std::shared_ptr<MediaRecoveryPreview>& preview)
{
    {
        std::lock_guard lock(_mutex);
        // A null or outdated preview gets false without touching the current one.
        if (!preview || preview != _preview)
            return false;
    }
    if (preview->isValid() && _live(preview->_context))
        return true;
    // The preview was the current one but has lost its validity, so asking also drops it.
    cancel();
    return false;
}

MediaRecoveryConfirmation MediaRecoveryAdoptionCommand::confirm(const std::shared_ptr<MediaRecoveryPreview>& preview)
{
    // This does not go through framed(), which cancels first and would drop the very preview to be
    // confirmed. Failures are returned as a result, not thrown.
    bool isCurrent = false;
    bool busy = false;
    {
        std::lock_guard lock(_mutex);
        isCurrent = preview && preview == _preview;
        busy = _busy || _disposed;
    }
    if (busy || !isCurrent || !preview->isValid() || !_live(preview->_context)) {
        // Only a refused preview that is the current one is cancelled; an outdated one leaves the
        // newer preview alone.
        if (isCurrent)
            cancel();
        return MediaRecoveryConfirmation::notStarted;
    }
    {
        // The liveness check ran without the lock, so the preview may have been replaced or
        // another operation started; both are tested again as _busy is set.
        std::lock_guard lock(_mutex);
        if (_busy || preview != _preview)
            return MediaRecoveryConfirmation::notStarted;
        _busy = true;
    }
    // adopt() sets this once the file has been written. It decides what a failure means: before
    // that notStarted, afterwards unconfirmed, as the record may or may not have been saved.
    bool started = false;
    MediaRecoveryConfirmation result = MediaRecoveryConfirmation::notStarted;
    try {
        std::optional<MediaRecoveryAdoptionIntent> intent;
        _services.staging->withMediaRecoveryAdoptionStaging(preview->_context.binding,
                                                            [&] { intent = adopt(preview, started); });
        // A save counts only after the read-back agrees. If the commit went through but the
        // read-back throws, the result is unconfirmed.
        if (intent && _readBackCommit(preview->_context, *intent, preview->owner().patientId))
            result = MediaRecoveryConfirmation::saved;
        else
            result = started ? MediaRecoveryConfirmation::unconfirmed : MediaRecoveryConfirmation::notStarted;
    } catch (...) {
        result = started ? MediaRecoveryConfirmation::unconfirmed : MediaRecoveryConfirmation::notStarted;
    }
    // Each preview that gets this far is used up, whatever the result. It is dropped before _busy
    // is cleared, so no new operation starts while it is still stored.
    cancel();
    {
        std::lock_guard lock(_mutex);
        _busy = false;
    }
    return result;
}

std::optional<MediaRecoveryAdoptionIntent> MediaRecoveryAdoptionCommand::adopt(
    const std::shared_ptr<MediaRecoveryPreview>& preview, bool& started)
{
    const MediaRecoveryContext& context = preview->_context;
    const MediaRestoreAuthority& authority = preview->_authority;
    const MediaRecoveryOwner owner = preview->owner();
    const DriveMediaDescriptor& candidate = preview->candidate();
    // The preview may have been open for a while, so the session is refreshed and compared with
    // the one it was prepared under.
    const RegistrySession fresh = _admin();
    if (!_sameSession(fresh, context.session) || !_live(context))
        return std::nullopt;

    const bool patientOwner = owner.ownerType == kPatient;
    // A fresh UUID gives the file a name of its own, so the source path is not reused: a candidate
    // "x/scan.jpg" asks for "recovered-", the UUID and ".jpg".
    const QString target = _services.db->storagePaths().generateRelativePath(
        QStringLiteral("recovered-") + SecureRandom::uuidV4() + extensionOf(candidate.relativePath), owner.patientId,
        patientOwner ? QStringLiteral("images") : QStringLiteral("documents"));
    // The grant is tied to this intent's digest, so every field must be filled before authorize()
    // and stay unchanged until consume().
    MediaRecoveryAdoptionIntent intent;
    intent.tenantNamespace = context.binding.tenantNamespace();
    intent.actorId = context.actor.id;
    intent.ownerType = owner.ownerType;
    intent.ownerId = owner.ownerId;
    intent.ownerEventId = owner.eventId.value_or(QString());
    intent.sourceRelativePath = candidate.relativePath;
    intent.objectId = candidate.objectId;
    intent.contentHash = candidate.contentHash;
    intent.targetRelativePath = target;

    // Checked before the guard is asked, so no grant is requested for a record that has already
    // changed.
    const bool current = context.binding.database()->transaction(
        [&](Database& tx) { return _actorCurrent(tx, context) && authority.isCurrentInTransaction(tx); });
    if (!current)
        return std::nullopt;
    const MediaRecoveryAdoptionAuthorization authorization(
        *_services.guard, _services.guard->authorize(HighRiskActionKind::adoptRecoveredMedia, intent.digest(),
                                                     owner.ownerId, owner.ownerType));
    // The context may have ended while authorize() was running.
    if (!_live(context))
        return std::nullopt;

    const QString file = _services.db->toLocalPath(target);
    ClinicalMediaStore::WriteCallbacks callbacks;
    callbacks.beforeWrite = [&](const QString& hexDigest) {
        // exists() is false for a link whose target is missing, so links are tested separately.
        // The digest must equal the candidate's hash, or nothing is reserved.
        const QFileInfo info(file);
        if (!_live(context) || hexDigest != intent.contentHash || info.exists() || info.isSymLink())
            throw StateError(QStringLiteral("media_adoption_write_refused"));
        // The reservation is made before the write, so staging already knows the file if a later
        // step fails; the precondition below completes it.
        _services.staging->reserveMediaRecoveryAdoptionFile(context.binding, target, intent.contentHash);
        adoptionStep(QStringLiteral("adoption_reserved"));
    };
    // Stays false if withBytes() does not run the callback; the adoption then ends without
    // counting as started.
    bool written = false;
    preview->withBytes([&](QByteArrayView bytes) {
        ClinicalMediaStore::writeFile(file, target, bytes, callbacks);
        written = true;
    });
    if (!written)
        return std::nullopt;
    started = true;
    adoptionStep(QStringLiteral("adoption_written"));

    // Handed to both kinds of save. The grant is redeemed after the checks pass, and the log row
    // and the staging completion go through tx, so they share the fate of the transaction the save
    // passes in.
    const auto precondition = [&](Database& tx) {
        if (!_actorCurrent(tx, context) || !authority.isCurrentInTransaction(tx))
            return false;
        authorization.consume(intent);
        tx.execute(QStringLiteral("INSERT INTO access_log (user_id, user_name, action, entity_type, entity_id, at) "
                                  "VALUES (?, '', 'adopt_recovered_media', ?, ?, ?)"),
                   {context.actor.id, owner.ownerType, owner.ownerId,
                    QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)});
        _services.staging->completeMediaRecoveryAdoptionFile(tx, context.binding, target, intent.contentHash);
        // The last look comes after these writes and can still refuse the save.
        return _live(context);
    };
    // Checks the actor alone, not the restore authority.
    const auto writeGuard = [&](Database& tx) { return _actorCurrent(tx, context); };
    bool saved = false;
    if (patientOwner) {
        PatientPhotoRecords::VerifiedPhotoOptions options;
        options.versionPrecondition = precondition;
        options.writeGuard = writeGuard;
        saved = _services.db->records().patientPhotos().savePatientWithVerifiedPhoto(
            SyncStoredRow{{QStringLiteral("patient_number"), owner.patientId},
                          {QStringLiteral("profile_photo_path"), target}},
            intent.contentHash, options);
    } else {
        std::optional<QMap<QString, SqlValue>> row;
        {
            // The row is copied under the preview's own lock, so the save below works on a stable
            // copy.
            std::lock_guard lock(preview->_mutex);
            row = preview->_documentRow;
        }
        if (!row)
            return std::nullopt;
        const auto text = [&](const char* column) { return row->value(QString::fromLatin1(column)).toText(); };
        LocalDocumentSaveOptions options;
        options.createdAt = text("created_at");
        options.expectedMediaContentHash = intent.contentHash;
        // A NULL content leaves the option unset, so it is not passed on as empty text.
        if (!row->value(QStringLiteral("file_content")).isNull())
            options.fileContent = text("file_content");
        options.versionPrecondition = precondition;
        options.writeGuard = writeGuard;
        saved = _services.db->localDocuments().saveLocalDocument(text("doc_type"), text("file_name"), target, owner.ownerId,
                                                                 owner.patientId, text("search_tags"), options);
    }
    // The file has been written by now, so confirm() reports this as unconfirmed.
    if (!saved)
        return std::nullopt;
    adoptionStep(QStringLiteral("adoption_committed"));
    return intent;
}

bool MediaRecoveryAdoptionCommand::_readBackCommit(const MediaRecoveryContext& first,
                                                   const MediaRecoveryAdoptionIntent& intent, const QString& patientId)
{
    // The save's own change event cancels the command, on the UI thread, at any moment from the
    // commit on: the read-back checks everything but the command generation, and compares the
    // fresh context with the first on everything else.
    const MediaRecoveryContext context = _captureContext(Liveness::access);
    // The access mode skips the generation, so each other part of the context is compared here; a
    // new sign-in or a rebound database fails the read-back.
    if (context.actor != first.actor || context.signInSerial != first.signInSerial
        || context.rosterRevision != first.rosterRevision
        || context.sensitiveCacheGeneration != first.sensitiveCacheGeneration
        || context.binding.database() != first.binding.database()
        || context.binding.generation() != first.binding.generation() || context.leaseToken != first.leaseToken
        || !_sameSession(context.session, first.session))
        return false;
    const bool patientOwner = intent.ownerType == kPatient;
    // Table and column names come from these fixed literals, while the values are bound as
    // parameters.
    const QString pathColumn = patientOwner ? QStringLiteral("profile_photo_path") : QStringLiteral("file_path");
    const QString hashColumn = patientOwner ? QStringLiteral("profile_photo_content_hash") : QStringLiteral("media_content_hash");
    const QString patientColumn = patientOwner ? QStringLiteral("patient_number") : QStringLiteral("patient_id");
    return context.binding.database()->transaction([&](Database& tx) {
        if (!_actorCurrent(tx, context, Liveness::access))
            return false;
        const auto rows = tx.query(QStringLiteral("SELECT %1, %2, %3, deleted_at FROM %4 WHERE %5 = ? LIMIT 2")
                                       .arg(pathColumn, hashColumn, patientColumn,
                                            patientOwner ? QStringLiteral("patients") : QStringLiteral("local_documents"),
                                            patientOwner ? QStringLiteral("patient_number") : QStringLiteral("id")),
                                   {intent.ownerId});
        // The row must hold the new path, the hash and the same patient, and must not be marked
        // deleted; a missing or duplicate row fails too.
        if (rows.size() != 1 || rows[0].at(0).toText() != intent.targetRelativePath
            || rows[0].at(1).toText() != intent.contentHash || rows[0].at(2).toText() != patientId
            || !rows[0].at(3).isNull())
            return false;
        const auto state = tx.query(QStringLiteral("SELECT last_event_id FROM sync_entity_state WHERE entity_type = ? "
                                                   "AND entity_id = ? AND is_tombstone = 0 LIMIT 2"),
                                    {intent.ownerType, intent.ownerId});
        if (state.size() != 1 || state[0].at(0).isNull())
            return false;
        const QString eventId = state[0].at(0).toText();
        // The save must have recorded a new sync event. An id equal to the one noted before the
        // adoption means that the entity's state did not move on; ownerEventId is empty when there
        // was none, so empty is refused separately.
        if (eventId.isEmpty() || eventId == intent.ownerEventId)
            return false;
        // The event must be queued as an upsert under the same tenant namespace. If its row is not
        // in the outbox, the result stays unconfirmed.
        const auto outbox = tx.query(QStringLiteral("SELECT payload FROM drive_outbox WHERE id = ? AND entity_type = ? "
                                                    "AND entity_id = ? AND action = 'upsert' AND v2_clinic_id = ? LIMIT 2"),
                                     {eventId, intent.ownerType, intent.ownerId, first.binding.tenantNamespace()});
        if (outbox.size() != 1)
            return false;
        const JsonReader::Result payload = JsonReader::read(outbox[0].at(0).toText().toUtf8());
        if (!payload || !payload.value.isObject())
            return false;
        const JsonObject& object = payload.value.toObject();
        // A missing or non-text member reads as empty and so fails against any non-empty expected
        // value.
        const auto member = [&](const QString& name) {
            const JsonValue* value = object.find(name);
            return value && value->isString() ? *value->stringPtr() : QString();
        };
        if (member(pathColumn) != intent.targetRelativePath || member(hashColumn) != intent.contentHash
            || member(patientColumn) != patientId)
            return false;
        // The actor is checked once more in the same transaction, so rights lost during these
        // reads also prevent a saved result.
        return _actorCurrent(tx, context, Liveness::access);
    });
}
