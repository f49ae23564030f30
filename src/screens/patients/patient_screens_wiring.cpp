/*
 * Fills the environment's function fields with lambdas over one LocalDbService, in three steps:
 * the record pages, the patient hub, then the processing of captured prescriptions. The lambdas
 * hold the service by reference, so it must outlive every copy of the environment. Helpers shared
 * by several lambdas, such as the retention service and the image processor, are held by shared
 * pointers and live until the last lambda using them is gone. Where a lambda asks for the open
 * database it does so on each call, so one environment serves before, during and after a time when
 * the database is closed.
 */
#include "screens/patients/patient_screens_wiring.h"

#include "platform/cups_pdf_print_queue.h"
#include "platform/preferences.h"
#include "models/doctor_profile.h"
#include "screens/patient_hub/patient_document_intake_flow.h"
#include "screens/patient_hub/patient_hub_pickers.h"
#include "services/appointments/appointment_series.h"
#include "services/appointments/appointment_service.h"
#include "services/appointments/recurrence.h"
#include "services/appointments/waitlist_store.h"
#include "services/bills/bill_store.h"
#include "services/clinical_file_save.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patient_number.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"
#include "services/visits/appointment_database_rebound.h"
#include "services/visits/appointment_records.h"
#include "runtime/text_utils.h"
#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/clinical_search/clinical_search.h"
#include "services/document_text_recognizer.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/background_image_processor.h"
#include "services/media/clinical_media_store.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/media/local_document_store.h"
#include "services/media/local_mutation_lifecycle.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_photo_records.h"
#include "services/patients/patient_records.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"

#include <QFileDialog>
#include <QPointer>
#include <algorithm>
#include <QStandardPaths>
#include <mutex>

namespace {

// Turns a stored row into the plain JSON object the hub's lists take, member by member under the
// same keys.
JsonObject jsonOf(const SyncStoredRow& row)
{
    JsonObject out;
    for (const auto& [key, value] : row.members())
        out.insert(key, value.json());
    return out;
}

const QString kImageFilter = QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.bmp *.gif *.tif *.tiff)");

using Recognize = std::function<QString(const QString& path)>;

// The registration and record pages: the patient store, photos, documents, the pincode
// directory, the clinical search, the file pickers and the text recognition.
void wireRecords(PatientScreensEnvironment& env, LocalDbService& db, const PatientScreensWiring::MediaBroadcast& broadcastMedia,
                 const Recognize& recognize)
{
    // The null answer is how the screens learn that no database is open, so callers must test it
    // on every use and not keep the pointer.
    env.records = [&db]() -> PatientRecords* { return db.database() ? &db.patients() : nullptr; };
    // The photo store is built anew for each call, here and in the load below, so it works with
    // the storage paths the service gives at that moment.
    env.storePhoto = [&db](const QString& patientNumber, const QString& fileName, const QByteArray& bytes) {
        return PatientPhotoStore(db.storagePaths()).store(patientNumber, fileName, bytes);
    };
    env.loadPhoto = [&db](const QString& patientNumber, const QString& storedPath) {
        return PatientPhotoStore(db.storagePaths()).load(patientNumber, storedPath);
    };
    env.saveVerifiedPhoto = [&db, broadcastMedia](const SyncStoredRow& fields, const QString& contentHash) {
        // The order of the operands matters: with no open database the photo records are not
        // touched and the answer is false.
        const bool saved = db.database() && db.records().patientPhotos().savePatientWithVerifiedPhoto(fields, contentHash);
        if (saved && broadcastMedia) {
            // The photo as it now lies on disk goes to the clinic's other devices and backup.
            const QString number = fields.value(QStringLiteral("patient_number")).json().toString();
            // The row's path is brought to its relative form once, and that same form is used both
            // to read the photo back and to name it to the other devices.
            const QString path = db.toRelativePath(fields.value(QStringLiteral("profile_photo_path")).json().toString());
            try {
                // The caller passes only the fields and a hash, so the picture has to be read back
                // from the store. When nothing can be loaded, nothing is sent.
                if (const auto bytes = PatientPhotoStore(db.storagePaths()).load(number, path))
                    broadcastMedia(path, *bytes);
            } catch (...) {
                // The photo is saved; a failed hand-off only delays its backup.
            }
        }
        // Reports the save alone; whether the hand-off worked does not change the answer.
        return saved;
    };
    env.fileDocument = [&db](const QString& patientNumber, const QByteArray& bytes, const QString& recognizedText) {
        // One fresh id names both the record and its file, so an id of X gives the file
        // "doc_X.jpg" and two documents of one patient do not share a name.
        const QString id = SecureRandom::uuidV4();
        const QString fileName = QStringLiteral("doc_") + id + QStringLiteral(".jpg");
        const StoragePathManager& paths = db.storagePaths();
        const QString relative = paths.generateRelativePath(fileName, patientNumber, QStringLiteral("documents"));
        // The file is written before the record that points to it, so a failed write throws here
        // and leaves no record of a missing picture.
        ClinicalMediaStore::writeFile(paths.resolveToAbsolutePath(relative), relative, bytes);
        LocalDocumentSaveOptions options;
        // The hash is taken from the bytes passed in, not from the written file, so the record
        // states what the file is expected to hold.
        options.expectedMediaContentHash = clinicalMediaContentHash(bytes);
        // When no text was recognised the option stays unset, which keeps "no text" apart from a
        // stored empty text.
        if (!recognizedText.isEmpty())
            options.fileContent = recognizedText;
        // The store reports a refusal as false, while the callers of fileDocument expect an
        // exception, so it is converted here. The throw also keeps the upload below from being
        // queued for a document that was not filed.
        if (!db.localDocuments().saveLocalDocument(QStringLiteral("document"), fileName, relative, id, patientNumber,
                                                   QStringLiteral("document photo registration"), options))
            throw StateError(QStringLiteral("document_filing_unavailable"));
        db.localDocuments().enqueueUpload(fileName, relative, patientNumber);
    };
    // Both lambdas share one directory, so the list that preparePincodes asks for is loaded into
    // the same object that lookupPincode reads.
    const auto pincodes = std::make_shared<PincodeDirectory>(&db);
    env.lookupPincode = [pincodes](const QString& pin) { return pincodes->lookup(pin); };
    env.preparePincodes = [pincodes] { (void)pincodes->ensureLoaded(); };
    env.search = [&db](const QString& text, const QSet<ClinicalSearchEntity>& kinds) {
        // The handle is taken once and kept in a local, so the null test and the query are about
        // the same database.
        const auto handle = db.database();
        if (!handle)
            throw StateError(QStringLiteral("Database is not initialized."));
        return ClinicalSearch::query(*handle, text, kinds);
    };
    // Shared by the two lambdas below, so the binding and the rebinding flag come from the same
    // source.
    auto media = std::make_shared<LocalDbMediaEnvironment>(db);
    env.binding = [media] {
        // Two bindings are equal only when both parts match. If the handle stays the same but the
        // generation goes from 4 to 5, a screen that pinned the first one sees a different
        // binding.
        return PatientScreensEnvironment::Binding{media->databaseHandleIdentity(), media->readBindingGeneration()};
    };
    env.rebinding = [media] { return media->tenantBindingTransitionActive(); };
    env.pickImage = [](QWidget* parent) {
        // Qt returns an empty string when the dialog is cancelled, and the multiple chooser below
        // returns an empty list, so no separate cancel signal is needed.
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose profile photo"),
                                            QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                            kImageFilter);
    };
    env.pickImages = [](QWidget* parent) {
        return QFileDialog::getOpenFileNames(parent, QStringLiteral("Add clinical documents"),
                                             QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                             kImageFilter);
    };
    env.recognizeText = recognize;
    // The clock belongs to the database service. The empty deleter lets it travel as a shared
    // pointer without being destroyed when the last copy goes.
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    env.printQueue = std::make_shared<CupsPdfPrintQueue>();

}

// The patient record hub: its lists, document and appointment actions, retention and erasure,
// messaging consent, the save dialog, the timeline and the pickers.
void wireHub(PatientScreensEnvironment::Hub& hub, LocalDbService& db)
{
    // Called for its effect only: asking for the mutation lifecycle sets up the write path, and
    // the result is dropped. A standard exception is swallowed because PatientRoutes::openPatient
    // runs this before it pushes the hub, and the record should open for reading even if writing
    // cannot be prepared.
    hub.prepareWrites = [&db] {
        try {
            if (db.database())
                (void)db.commitPath().localMutationLifecycle();
        } catch (const std::exception&) {
        }
    };
    hub.bus = db.eventBus();
    // A closed database throws here, as it does for appointments and bills below, so that it
    // cannot be mistaken for a patient who has nothing filed.
    hub.documents = [&db](const QString& number) {
        QList<JsonObject> out;
        if (!db.database())
            throw StateError(QStringLiteral("Database is not initialized."));
        for (const SyncStoredRow& row : db.localDocuments().getLocalDocumentsForPatient(number))
            out.append(jsonOf(row));
        return out;
    };
    hub.appointments = [&db](const QString& number) {
        if (!db.database())
            throw StateError(QStringLiteral("Database is not initialized."));
        return db.records().appointments().getAppointmentsForPatient(number);
    };
    hub.bills = [&db](const QString& number) {
        if (!db.database())
            throw StateError(QStringLiteral("Database is not initialized."));
        return db.records().bills().getBillsForPatient(number);
    };
    // Joins two sources of spellings: the identity aliases come first in their own order, then the
    // number's other spellings that are not yet listed. With A and B from the first and B, an
    // empty one and C from the second, the answer is A, B, C. A blank number returns an empty list
    // before either source is asked.
    hub.aliases = [](const QString& number) {
        QStringList out;
        if (TextUtils::trim(number).isEmpty())
            return out;
        out = PatientIdentityQueries::patientIdentityAliases(number).aliases;
        for (const QString& spelling : PatientNumber::identifierAliases(number))
            if (!spelling.isEmpty() && !out.contains(spelling))
                out.append(spelling);
        return out;
    };
    hub.isAdmin = [&db] {
        // The match is exact and sensitive to case: a missing setting, "True" or "1" all count as
        // not being an administrator.
        const auto value = db.getSetting(QStringLiteral("is_admin"));
        return value && *value == u"true";
    };
    hub.renameDocument = [&db](const QString& id, const QString& name) { return db.localDocuments().updateLocalDocumentName(id, name); };
    hub.updateDocumentText = [&db](const QString& id, const QString& text) { return db.localDocuments().updateLocalDocumentText(id, text); };
    hub.deleteDocument = [&db](const QString& id) { db.localDocuments().deleteLocalDocument(id); };
    hub.resolveMedia = [&db](const QString& relative) { return db.storagePaths().resolveToAbsolutePath(relative); };
    hub.readMedia = [](const QString& file, const QString& relative) -> std::optional<QByteArray> {
        // The read is bounded by the media store's plaintext limit. An absent result is passed on
        // as none, which callers must keep apart from an empty byte array.
        auto bytes = ClinicalMediaStore::readFile(file, relative, ClinicalMediaStore::kMaximumPlaintextBytes);
        if (!bytes)
            return std::nullopt;
        return bytes->toByteArray();
    };
    hub.defaultPhotoPath = [&db](const QString& number) {
        return db.storagePaths().generateRelativePath(number + QStringLiteral(".jpg"), number, QStringLiteral("images"));
    };
    hub.captureWriteBinding = [&db]() -> std::optional<LocalWriteBinding> {
        return db.database() ? db.records().captureBinding() : std::nullopt;
    };
    // The booking service is created once, during wiring, and is owned by this lambda, so every
    // follow-up visit goes through the same instance.
    hub.addAppointment = [booking = AppointmentService::overLocalDb(db)](const ClinicDateTime& date, const QString& notes,
                                                                       const QString& number, const QString& mobile,
                                                                       const QString& name, const QString& time) {
        booking->addAppointment(date, notes, number, mobile, name, time);
    };
    hub.startVisit = [&db](const ClinicDateTime& now, const QString& number, const QString& mobile, const QString& name) {
        if (!db.database())
            throw StateError(QStringLiteral("Clinic database is not ready."));
        // A walk-in has no earlier binding to honour, so one is captured here and used at once for
        // the insert. The course, waitlist and rating calls below take the binding their caller
        // captured earlier.
        const std::optional<LocalWriteBinding> binding = db.records().captureBinding();
        if (!binding)
            throw AppointmentDatabaseRebound();
        // Converted to local time before the date and the hour are taken from it, so a visit just
        // after local midnight falls on the clinic's new day and not on the previous one.
        const ClinicDateTime local = now.toLocal();
        AppointmentRecords::NewAppointment visit;
        visit.id = SecureRandom::uuidV4();
        visit.date = ClinicDateTime::localMidnight(local.date());
        // The day and the time are stored apart: the date is local midnight and the clock time is
        // text padded to two digits. A visit at 9:05 becomes "09:05", which keeps such texts in
        // time order when they are sorted.
        visit.appointmentTime = QStringLiteral("%1:%2").arg(local.hour(), 2, 10, QLatin1Char('0')).arg(local.minute(), 2, 10, QLatin1Char('0'));
        visit.patientId = number;
        visit.patientName = name;
        visit.patientMobile = mobile;
        visit.notes = QStringLiteral("Walk-in");
        db.records().appointments().insertAppointment(visit, *binding);
        return visit.id;
    };
    hub.bookCourse = [&db](const LocalWriteBinding& binding, const ClinicDateTime& first, const QString& number,
                           const QString& mobile, const QString& name, const Recurrence& rule) {
        // The caller already holds a binding, so a closed database is reported as a rebound: the
        // database that binding was captured on is no longer the open one.
        if (!db.database())
            throw AppointmentDatabaseRebound();
        return AppointmentSeries::book(db.records().appointments(), binding, first, number, mobile, name, rule);
    };
    hub.joinWaitlist = [&db](const LocalWriteBinding& binding, const QString& number, const QString& name,
                             const QString& mobile, const QString& note, const QSet<int>& weekdays, TimeBand band) {
        // The store answers with a value when the wish was added; only its presence is passed on.
        // A closed database gives false and does not throw.
        return db.database() && db.records().waitlist().add(binding, number, name, mobile, note, weekdays, band).has_value();
    };
    hub.rate = [&db](const QString& number, const QString& name, const QString& mobile, int stars,
                     const LocalWriteBinding& binding) {
        if (!db.database())
            throw StateError(QStringLiteral("Database is not initialized."));
        PatientRatingsStore::InsertOptions options;
        options.binding = binding;
        db.patients().ratings().insertRating(number, name, mobile, stars, options);
    };
    // One service stands behind the status, the hold and the erasure, so the erasure consults the
    // same retention status that the hub displays.
    auto retention = std::make_shared<RetentionService>(RetentionService::backendFor(db));
    hub.retentionStatus = [retention](const QString& number) { return retention->statusFor(number); };
    hub.setRetention = [retention](const QString& number, const LocalWriteBinding& binding, bool held,
                                   RetentionProfile profile) { return retention->setRetention(number, binding, held, profile); };
    hub.erasePatient = [&db, retention](const QString& number) {
        // The eraser is built for this one call and gets the status as a function, so it can ask
        // for the status while it runs and does not depend on what a screen read earlier.
        return PatientErasure(db, [retention](const QString& n) { return retention->statusFor(n); }).erase(number);
    };
    // These three calls go to the process-wide consent service and not through db, so every
    // environment in the program sees the same opt-out list.
    hub.isOptedOut = [](const QString& phone) { return MessagingConsentService::instance().isOptedOut(phone); };
    hub.optOut = [](const QString& phone) { MessagingConsentService::instance().optOut(phone); };
    hub.allowAgain = [](const QString& phone) { MessagingConsentService::instance().allowAgain(phone); };
    hub.clinicNameAndAddress = [&db] {
        const DoctorProfile profile = db.getDoctorProfile();
        // The full address is preferred, but one made only of spaces trims to empty and the plain
        // clinic address is used in its place.
        const QString full = TextUtils::trim(profile.clinicFullAddress());
        return std::pair<QString, QString>(profile.clinicName(), full.isEmpty() ? profile.clinicAddress() : full);
    };
    hub.saveFile = [](const QByteArray& bytes, const QString& title, const QString& name, const QStringList& extensions) {
        return ClinicalFileSave::bytes(bytes, title, name, extensions);
    };
    hub.timeline = [&db](const QString& number, const QSet<ClinicalSearchEntity>& kinds) {
        const auto handle = db.database();
        // Unlike the search above, a closed database gives an empty timeline here and not an
        // exception; errors from the query itself still reach the caller.
        if (!handle)
            return QList<ClinicalSearchHit>();
        return ClinicalSearch::timelineFor(*handle, number, ClinicalSearch::defaultTimelineLimit, kinds);
    };
    // No background processing of captured prescriptions runs in this build: the hub shows no
    // pending card until one is installed here.
    hub.pickTime = &PatientHubPickers::pickTime;
    hub.pickDate = &PatientHubPickers::pickDate;
    hub.intake = PatientDocumentIntakeFlow::Services::forLocalDb(db);
}

// Captured prescriptions: one background processor for the screens of this database. Its
// events arrive on a pool thread; the relay takes them to the UI thread, where each hub
// that listens is asked only while it still exists.
void wirePrescriptionProcessing(PatientScreensEnvironment::Hub& hub, LocalDbService& db,
                                const PatientScreensWiring::MediaBroadcast& broadcastMedia, const Recognize& recognize)
{
    BackgroundImageProcessor::Dependencies processing;
    processing.relativePath = [&db](const QString& name, const QString& patient, const QString& kind) {
        return db.storagePaths().generateRelativePath(name, patient, kind);
    };
    processing.toLocalPath = [&db](const QString& relative) { return db.storagePaths().resolveToAbsolutePath(relative); };
    processing.recognizeText = recognize;
    // The processor always receives a callable, and the test for an empty broadcast sits inside
    // it, so running without a broadcast simply sends nothing.
    processing.broadcastMedia = [broadcastMedia](const QString& relative, const QByteArray& bytes) {
        if (broadcastMedia)
            broadcastMedia(relative, bytes);
    };
    processing.saveLocalDocument = [&db](const PrescriptionScanFiling& filing) {
        LocalDocumentSaveOptions options;
        options.expectedMediaContentHash = filing.mediaContentHash;
        // Here the optional itself decides, not the length of the text: a text that is present but
        // empty is still passed on, whereas fileDocument leaves an empty one out.
        if (filing.fileContent)
            options.fileContent = *filing.fileContent;
        const bool saved = db.localDocuments().saveLocalDocument(filing.docType, filing.fileName, filing.relativePath, filing.id,
                                                                 filing.patientId, filing.searchTags, options);
        // The upload is queued only once the record is saved. A refusal goes back to the processor
        // as false and is not thrown, unlike in fileDocument.
        if (saved)
            db.localDocuments().enqueueUpload(filing.fileName, filing.relativePath, filing.patientId);
        return saved;
    };
    processing.tenantBindingTransitionActive = [&db] { return db.commitPath().tenantBindingTransitionActive(); };
    auto processor = std::make_shared<BackgroundImageProcessor>(std::move(processing));
    // The QPointer turns null when its object is destroyed, which is the only way a listener ends;
    // there is no call to unsubscribe.
    struct Listener {
        QPointer<QObject> context;
        std::function<void(const ProcessingEvent&)> listener;
    };
    struct Relay {
        // Queued calls run on the thread this object was created on, so the wiring itself must run
        // on the UI thread. The last reference may be dropped on a pool thread, so the deleter
        // uses deleteLater and leaves the deletion to the object's own thread.
        std::shared_ptr<QObject> receiver{new QObject, [](QObject* o) { o->deleteLater(); }};
        std::vector<Listener> listeners;  // UI thread only
    };
    auto relay = std::make_shared<Relay>();
    // The callback holds the relay weakly, so the processor does not keep it alive. Once the last
    // copy of subscribeImageProcessing is gone, later events are dropped here.
    processor->subscribe([weak = std::weak_ptr<Relay>(relay)](const ProcessingEvent& event) {
        const auto r = weak.lock();
        if (!r)
            return;
        // The event is captured by value because the queued call runs after this callback has
        // returned. Holding r keeps the receiver alive while the call is being posted.
        QMetaObject::invokeMethod(
            r->receiver.get(),
            [weak, event] {
                // Locked a second time because the relay can disappear between the posting and the
                // run; the receiver's own deletion is deferred, so a call already queued may still
                // arrive.
                const auto alive = weak.lock();
                if (!alive)
                    return;
                auto& list = alive->listeners;
                // Entries of destroyed contexts are removed before each delivery, which keeps the
                // list from growing as hubs are opened and closed.
                list.erase(std::remove_if(list.begin(), list.end(), [](const Listener& l) { return !l.context; }), list.end());
                // Delivery walks a copy, because a listener may subscribe another one and the
                // growing vector would invalidate the loop. A listener added this way hears its
                // first event at the next delivery.
                const std::vector<Listener> now = list;
                // Each context is tested again just before its call, since an earlier listener in
                // the same round may have destroyed it.
                for (const Listener& l : now)
                    if (l.context)
                        l.listener(event);
            },
            Qt::QueuedConnection);
    });
    hub.enqueuePrescription = [processor](const QString& path, const QString& number) {
        (void)processor->enqueuePrescription(path, number);
    };
    hub.pendingPrescriptionTasks = [processor](const QString& number) { return processor->pendingPrescriptionTaskIds(number); };
    // Must be called on the UI thread, as the list has no lock. A null context is never called and
    // is dropped at the next event. Capturing the processor as well keeps the source of the events
    // alive for as long as this function is held.
    hub.subscribeImageProcessing = [relay, processor](QObject* context, std::function<void(const ProcessingEvent&)> listener) {
        relay->listeners.push_back({QPointer<QObject>(context), std::move(listener)});
    };
}

}  // namespace

// Returns the filled environment without installing it, so the caller decides whether it becomes
// the program's current one or serves a single set of screens.
PatientScreensEnvironment PatientScreensWiring::forLocalDb(LocalDbService& db, MediaBroadcast broadcastMedia,
                                                          std::shared_ptr<const DocumentTextRecognizer> recognizer)
{
    PatientScreensEnvironment env;
    // Without a recogniser the text is empty and no error is raised, so images are still accepted
    // and filed. The same function serves the registration form and the prescription processor.
    const Recognize recognize = [recognizer](const QString& path) {
        return recognizer ? recognizer->recognizeText(path) : QString();
    };
    wireRecords(env, db, broadcastMedia, recognize);
    wireHub(env.hub, db);
    wirePrescriptionProcessing(env.hub, db, broadcastMedia, recognize);
    return env;
}
