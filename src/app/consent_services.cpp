/*
 * Fills the consent part of a screens environment with three objects built over one database
 * service: the consent ledger, the store of pending signed forms and the signed form's
 * persistence. They reach the database through callbacks that look it up at each call, so wiring
 * does not need an open database. The pending-forms store is one shared instance, seen by both the
 * environment and the persistence. The callbacks hold plain references to the database service and
 * the ledger a plain pointer to the staff store, so both must outlive what is set here.
 */
#include "app/consent_services.h"

#include "runtime/state_error.h"

#include "services/consent/consent_pending_signed_forms.h"
#include "services/consent/consent_store.h"
#include "services/consent/local_patient_consent_form_persistence.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_document_store.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/privacy/privacy_notice_store.h"
#include "utils/value_text.h"

void ConsentServices::addTo(ClinicalDocumentScreensEnvironment& into, LocalDbService& db, ClinicUserStore& staff,
                            ConsentPdfFilingIntents intents)
{
    // The empty deleter makes this a non-owning handle: the clock belongs to `db`, and releasing
    // the last copy must not delete it.
    auto clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    // Asked anew at each use: null while no database is open, the document store once there is
    // one. A pointer fetched here once would miss a later opening or closing.
    auto documents = [&db]() -> LocalDocumentStore* { return db.database() ? &db.localDocuments() : nullptr; };

    ConsentStore::Dependencies ledger;
    ledger.documents = documents;
    ledger.patientMobile = [&db](const QString& id) -> std::optional<QString> {
        // A closed database throws, while an unknown patient gives nullopt, so the caller can tell
        // "could not look" from "no such patient".
        if (!db.database())
            throw StateError(QStringLiteral("Local database is unavailable."));
        const std::optional<JsonObject> row = db.patients().reader().getPatient(id);
        if (!row)
            return std::nullopt;
        return ValueText::of(row->value(QStringLiteral("mobile_number")));
    };
    ledger.optOut = [](const QString& phone, const std::function<void(Database&)>& also, bool* done) {
        MessagingConsentService::instance().optOut(phone, also, done);
    };
    ledger.allowAgain = [](const QString& phone, const std::function<void(Database&)>& also, bool* done) {
        MessagingConsentService::instance().allowAgain(phone, also, done);
    };
    auto notices = std::make_shared<PrivacyNoticeStore>(PrivacyNoticeStore::Backend{
        [&db](const QString& key) { return db.getSetting(key); },
        [&db](const QString& key, const QString& value) { db.saveSetting(key, value); }});
    // The lambda shares ownership of the notice store, which keeps it alive after this function
    // returns; each call loads the notice again.
    ledger.notice = [notices] { return notices->load(); };
    ledger.clock = clock;
    ledger.staff = &staff;
    into.consent = std::make_shared<ConsentStore>(std::move(ledger));

    ConsentPendingSignedForms::Dependencies pending;
    pending.database = [&db] { return db.database(); };
    pending.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    pending.removeSetting = [&db](const QString& key) { db.removeSetting(key); };
    auto forms = std::make_shared<ConsentPendingSignedForms>(std::move(pending));
    into.pendingConsentForms = forms;

    LocalPatientConsentFormPersistence::Dependencies persistence;
    persistence.documents = documents;
    persistence.storagePaths = [&db]() -> const StoragePathManager* { return db.database() ? &db.storagePaths() : nullptr; };
    persistence.doctorProfile = [&db] { return db.getDoctorProfile(); };
    persistence.pendingForms = forms;
    // The intents are moved into the lambda and each call hands out a copy, so the persistence can
    // ask repeatedly.
    persistence.intents = [intents = std::move(intents)] { return intents; };
    persistence.clock = clock;
    into.consentForms = std::make_shared<LocalPatientConsentFormPersistence>(std::move(persistence));
}
