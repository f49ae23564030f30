/*
 * Builds the record families once and wires them to the service through callbacks, so that they
 * reach the database, the commit path and the settings without holding a handle themselves. The
 * constructor fills the shared record context first, then creates the families in dependency
 * order, passing earlier ones to later ones by pointer or reference. Families that read before
 * they write also get captureBinding, which pairs the handle seen at the read with tests that it
 * is still valid at the write. The callbacks refer to the service and to this object, so both must
 * outlive any call made through them.
 */
#include "services/local_db/local_db_record_families.h"

#include "runtime/clock.h"
#include "services/appointments/waitlist_store.h"
#include "services/bills/bill_store.h"
#include "services/bills/sealed_bill_receipt_recorder.h"
#include "services/patients/vaskeron_import_receipts.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_service.h"
#include "services/media/media_path_conversions.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/outreach/outreach_lists.h"
#include "services/outreach/recall_service.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_photo_records.h"
#include "services/patients/patient_records.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/visits/appointment_records.h"
#include "services/visits/visit_note_records.h"

LocalDbRecordFamilies::LocalDbRecordFamilies(LocalDbService& service, Preferences& preferences) : _service(service)
{
    // The empty deleter makes this a non-owning shared pointer: the service keeps the clock, and
    // copies of the pointer do not prolong its life.
    const std::shared_ptr<const Clock> clock(&service.clock(), [](const Clock*) {});
    _context.database = [&service] { return service.database(); };
    _context.runLocalBatch = [&service](const std::function<void(SyncMutationBatch&)>& body) {
        // commitLocalBatch is used here with a result type, while a context batch has no result,
        // so the 0 is a filler that is dropped.
        service.commitPath().commitLocalBatch<int>([&](SyncMutationBatch& batch) {
            body(batch);
            return 0;
        });
    };
    _context.localEventStore = [&service] { return service.commitPath().localMutationLifecycle()->sharedEventStore(); };
    // Unlike the database handle, the bus is fetched once, so the service must have it in place
    // before this constructor runs.
    _context.bus = service.eventBus();
    _context.clock = clock;
    _context.toRelativePath = [&service](const QString& path) { return service.toRelativePath(path); };

    PatientOriginTagStore::Settings settings;
    settings.get = [&service](const QString& key) { return service.getSetting(key); };
    settings.save = [&service](const QString& key, const QString& value) { service.saveSetting(key, value); };
    settings.highestMinted = [&service](const QString& tag) -> std::int64_t {
        const auto db = service.database();
        // With no database open this answers 0 instead of failing, so a 0 alone does not prove
        // that nothing was minted under the tag.
        return db ? PatientIdentityQueries::maxSequenceUnderTag(*db, tag) : 0;
    };
    // From here the order matters: the tag store precedes the patients, the patients precede
    // photos and appointments, and message logs and limits precede the families that use them. The
    // members are declared in the same order, so destruction runs in reverse and no family
    // outlives one it points to.
    _tags = std::make_unique<PatientOriginTagStore>(settings, preferences, clock);
    _patients = std::make_unique<PatientRecords>(_context, *_tags);
    // The receipt is recorded through the database passed in as tx, not through a handle fetched
    // from the service. Note the argument order: the row id comes last here but first in record.
    _patients->setImportReceiptRecorder([](Database& tx, const QString& source, const QString& sourcePatient, qint64 rowId) {
        VaskeronImportReceipts::record(tx, rowId, source, sourcePatient);
    });
    PatientPhotoRecords::Dependencies photos;
    photos.records = _patients.get();
    photos.captureBinding = [this] { return captureBinding(); };
    photos.lifecycle = [&service] { return service.localMutationLifecycle(); };
    photos.acceptedMediaStorageKeys = [&service] { return service.getClinicalMediaStorageKeys(); };
    photos.toLocalPath = [&service](const QString& relative) { return service.toLocalPath(relative); };
    photos.toRelativePath = _context.toRelativePath;
    photos.runLocalBatch = _context.runLocalBatch;
    photos.bus = _context.bus;
    _photos = std::make_unique<PatientPhotoRecords>(std::move(photos));
    _appointments = std::make_unique<AppointmentRecords>(_context, &_patients->reader());
    _visitNotes = std::make_unique<VisitNoteRecords>(_context);
    _messageLogs = std::make_unique<MessageLogStore>(_context);
    // The callback holds this object's address, which stays valid because the class can be neither
    // copied nor assigned.
    _messagingLimits = std::make_unique<MessagingLimitsStore>(_context, [this] { return captureBinding(); });
    _outreach = std::make_unique<OutreachLists>(_context, *_messageLogs, *_messagingLimits);
    RecallService::Dependencies recall;
    recall.limits = _messagingLimits.get();
    recall.captureBinding = [this] { return captureBinding(); };
    recall.waitForSyncStateBootstrap = [&service] { service.waitForSyncStateBootstrap(); };
    recall.clock = clock;
    _recall = std::make_unique<RecallService>(std::move(recall));
    WaitlistStore::Dependencies waitlist;
    waitlist.database = _context.database;
    waitlist.captureBinding = [this] { return captureBinding(); };
    waitlist.documents = &service.localDocuments();
    waitlist.consent = _messagingLimits.get();
    waitlist.clock = clock;
    _waitlist = std::make_unique<WaitlistStore>(std::move(waitlist));
    _bills = std::make_unique<BillStore>(_context, SealedBillReceiptRecorder::recorder());
}

// Defaulted here because the header only forward-declares the families, and unique_ptr needs their
// complete types to delete them.
LocalDbRecordFamilies::~LocalDbRecordFamilies() = default;

std::optional<LocalWriteBinding> LocalDbRecordFamilies::captureBinding()
{
    LocalDbCommitPath& path = _service.commitPath();
    // The first write after an open installs the sync lifecycle, which moves the read binding
    // generation: a binding captured before it would be stale at that write (the first counted
    // send after a start refused, the first record of a screen lost). The lifecycle is put in
    // place first; without an identity to write under there is none, and the write reports that.
    try {
        (void)path.localMutationLifecycle();
    } catch (const std::exception&) {
    }
    std::optional<LocalDbReadBinding> captured = path.captureReadBinding();
    if (!captured)
        return std::nullopt;
    // Both tests below share this one copy, so they judge the same captured state however often
    // the returned binding is copied.
    auto binding = std::make_shared<LocalDbReadBinding>(*captured);
    LocalWriteBinding out;
    out.database = binding->database();
    out.isCurrent = [&path, binding] { return path.isReadBindingCurrent(*binding); };
    // This variant also receives the open transaction's database, so a writer can repeat the test
    // inside the write itself.
    out.isCurrentInTransaction = [&path, binding](Database& tx) {
        return path.isReadBindingCurrentInTransaction(*binding, tx);
    };
    return out;
}
