// The consent page and the signed form reached from the patient record hub, over the encrypted
// clinic database with the program's record services. The form's filing intents are plugged in
// by the test (a device-setting intent per form, checked and removed inside the document's
// append), as the database service's owner plugs them for staff. Shown: a first-visit form
// signed with a scripted stroke files one PDF, one "consent_form" document and three signed
// events; spoken entries and their refusals; a failure at each stage followed by a retry; the
// authority and erasure stops; the ledger completion after a crash between filing and ledger;
// and the PDF's text and signature. With HALVYRA_SCREENSHOT_DIR set the PDF is written there.

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "screens/clinical_document_routes.h"
#include "screens/consent/consent_form_pdf.h"
#include "screens/consent/consent_screen.h"
#include "screens/consent/patient_consent_form_screen.h"
#include "services/consent/consent_pdf_filing_intents.h"
#include "services/consent/consent_pending_signed_forms.h"
#include "services/consent/consent_store.h"
#include "services/consent/local_patient_consent_form_persistence.h"
#include "services/local_db/local_db_record_families.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/media/media_path_conversions.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "support/test_hub_window.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/signature_pad.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfDocument>
#include <QThreadPool>
#include <future>
#include <gtest/gtest.h>

namespace {

// Twenty characters long. intentsLeft compares the first 20 characters of a key with this same
// text written out in SQL, so a change here must be made there too or leftover intents go
// uncounted.
const QString kIntentPrefix = QStringLiteral("consent_pdf_pending_");

// The key depends on the document id alone: the prefix plus 64 hex digits of its SHA-256. A retry
// that keeps its document id therefore comes back to the same setting.
QString intentKeyFor(const QString& documentId)
{
    return kIntentPrefix + QString::fromLatin1(QCryptographicHash::hash(documentId.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Filing intents as device settings, with the two checks the document append runs.
struct TestIntents {
    // Not owned. SetUp sets it before any of the lambdas below can run; they capture this object
    // by pointer, so it has to stay in place for as long as the persistence and the document store
    // use them.
    LocalDbService* db = nullptr;
    // Set by a test body and read only in requireIntent. Beginning, binding and writing still
    // succeed for an erased patient, so the refusal comes at the append, when the file is already
    // on disk.
    std::atomic<bool> erased{false};

    // Takes the database handle as a parameter so that requireIntent can look through the append's
    // own transaction, while bind and has pass the service's database. A key with no row gives
    // nullopt.
    std::optional<JsonObject> read(Database& tx, const QString& key) const
    {
        const auto rows = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {key});
        if (rows.isEmpty())
            return std::nullopt;
        return JsonReader::read(rows.first().value(QStringLiteral("value")).toText().toUtf8()).value.toObject();
    }
    ConsentPdfFilingIntents intents()
    {
        // The five functions follow one intent through its life: begin stores it, bind adds the
        // file's hash, has looks it up, and the last two drop it together with the file. On a
        // successful filing the intent is removed by checks() instead.
        ConsentPdfFilingIntents out;
        out.begin = [this](const QString& id, const QString& name, const QString& patient, const QString& relative) {
            const QString key = intentKeyFor(id);
            // The record starts without a hash and bind fills it in later. Until then
            // requireIntent does not accept it for the hash of a written file.
            JsonObject value{{QStringLiteral("document_id"), id},     {QStringLiteral("file_name"), name},
                             {QStringLiteral("patient_id"), patient}, {QStringLiteral("relative_path"), relative},
                             {QStringLiteral("content_hash"), QString()}};
            db->saveSetting(key, QString::fromUtf8(JsonWriter::write(JsonValue(value))));
            return key;
        };
        out.bind = [this](const QString& hash, const QString& id, const QString&, const QString& key, const QString&,
                          const QString&) {
            std::optional<JsonObject> value = read(*db->database(), key);
            // The missing case is tested first, so the optional is never dereferenced when empty.
            // An intent stored for another document id is treated like a missing one.
            if (!value || value->value(QStringLiteral("document_id")).toString() != id)
                throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
            value->insert(QStringLiteral("content_hash"), hash);
            db->saveSetting(key, QString::fromUtf8(JsonWriter::write(JsonValue(*value))));
        };
        out.has = [this](const QString& key) { return read(*db->database(), key).has_value(); };
        // Answers whether the file is gone. An existing document row stops it before anything is
        // touched, because the file then belongs to a filed form and deleting it would leave the
        // row pointing at nothing.
        out.discardProvenUnfiled = [this](const QString& path, const std::optional<QString>& key, const QString& id,
                                          const QString&) {
            if (db->localDocuments().getDocumentById(id))
                return false;
            QFile::remove(path);
            if (key)
                db->removeSetting(*key);
            // The answer comes from looking at the disk, not from the result of remove, so a file
            // that was never written or is already deleted counts as discarded.
            return !QFile::exists(path);
        };
        out.queueRejectedForErasure = [this](const QString& path, const QString&, const QString& key, const QString&) {
            // The erasure media queue's drain, at once.
            QFile::remove(path);
            db->removeSetting(key);
        };
        return out;
    }
    // These hooks receive the append's transaction. Checking and deleting the intent there ties
    // both to the document row: a throw from requireIntent refuses the filing, and the intent goes
    // away only along with a stored document.
    LocalDocumentStore::ConsentFilingChecks checks()
    {
        LocalDocumentStore::ConsentFilingChecks out;
        out.requireIntent = [this](Database& tx, const QString& hash, const QString& id, const QString&, const QString& key,
                                   const LocalMutationLifecycle&, const QString&, const QString&) {
            // Tested before the intent is read, so an erased patient gives the erasure exception
            // whatever state the intent is in. The form shows a different message for erasure than
            // for a filing that can be retried.
            if (erased)
                throw PatientErasureBarrierException(QStringLiteral("dental_pdf_patient_erased"));
            // Id and hash must both match. An intent bound to other bytes, or one begun and never
            // bound, does not let this file be filed.
            const std::optional<JsonObject> value = read(tx, key);
            if (!value || value->value(QStringLiteral("document_id")).toString() != id
                || value->value(QStringLiteral("content_hash")).toString() != hash)
                throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
        };
        // Deletes by key through the transaction it is given and needs nothing from this object,
        // hence the empty capture. The id and hash were compared in requireIntent.
        out.deleteIntentIfMatches = [](Database& tx, const QString&, const QString& key, const QString&, const QString&) {
            tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {key});
        };
        return out;
    }
};

// The program's persistence with one step made to fail once.
class FaultyPersistence final : public PatientConsentFormPersistence {
public:
    // Shares ownership of the wrapped persistence. Calls pass through to it unless a step name or
    // a canned outcome has been armed.
    explicit FaultyPersistence(std::shared_ptr<PatientConsentFormPersistence> inner) : _inner(std::move(inner)) {}

    QString failOnce;                  // the step that throws next
    std::function<void(const QString&)> after;  // runs after each step
    // Handed back by fileDocument one time without calling the inner persistence, so nothing is
    // stored. It covers failures that are reported as a result, where failOnce covers those that
    // are thrown.
    std::optional<LocalDocumentAppendOutcome> fileOutcomeOnce;

    // Clears the name before throwing, so the same step passes on the retry. The interface's
    // methods are const, hence the cast; it is valid because the object itself is created
    // non-const. Names are compared exactly, so a misspelt one never fires and the attempt simply
    // succeeds.
    void step(const QString& name) const
    {
        if (failOnce == name) {
            const_cast<FaultyPersistence*>(this)->failOnce.clear();
            throw StateError(QStringLiteral("injected_") + name);
        }
    }
    // Reached only when a step has fully succeeded, since an injected throw leaves the method
    // earlier. The authority test uses it to withdraw access exactly between two stages.
    void done(const QString& name) const
    {
        if (after)
            after(name);
    }
    Instant now() const override { return _inner->now(); }
    QString clinicName() const override
    {
        step(QStringLiteral("clinicName"));
        return _inner->clinicName();
    }
    QString generateRelativePath(const QString& f, const QString& p) const override
    {
        step(QStringLiteral("path"));
        return _inner->generateRelativePath(f, p);
    }
    QString resolveAbsolutePath(const QString& r) const override { return _inner->resolveAbsolutePath(r); }
    QString beginConsentPdfFilingIntent(const QString& d, const QString& f, const QString& p, const QString& r) const override
    {
        step(QStringLiteral("intent"));
        return _inner->beginConsentPdfFilingIntent(d, f, p, r);
    }
    // Offers two places to fail: "write" before anything reaches the disk, and "afterWrite" when
    // the file exists but the caller is told otherwise. The second leaves a file behind that the
    // retry has to cope with.
    void writeFile(const QString& a, const QByteArray& b, const QString& r, const QString& d, const QString& f,
                   const std::optional<QString>& k, const QString& p, const std::function<void(const QString&)>& h) const override
    {
        step(QStringLiteral("write"));
        _inner->writeFile(a, b, r, d, f, k, p, h);
        // Counted once the inner write has returned and before "afterWrite" can throw, so the
        // number is of files really written and not of attempts.
        ++writes;
        step(QStringLiteral("afterWrite"));
        done(QStringLiteral("write"));
    }
    LocalDocumentAppendOutcome fileDocument(const QString& a, const QString& f, const QString& c,
                                            const std::optional<QString>& k, const QString& d, const Authority& auth,
                                            const QString& p) const override
    {
        step(QStringLiteral("file"));
        // The canned outcome is used up before it is returned, so the next attempt reaches the
        // inner persistence and can file the form.
        if (fileOutcomeOnce) {
            const LocalDocumentAppendOutcome o = *fileOutcomeOnce;
            const_cast<FaultyPersistence*>(this)->fileOutcomeOnce.reset();
            return o;
        }
        const LocalDocumentAppendOutcome o = _inner->fileDocument(a, f, c, k, d, auth, p);
        // By now the document is stored, yet the caller sees an exception and cannot tell. It
        // imitates a result lost between the filing and the ledger; the crash test relies on it.
        step(QStringLiteral("afterFile"));
        done(QStringLiteral("file"));
        return o;
    }
    // Has no injection point: cleaning up after a failed or stopped attempt is passed straight on.
    bool discardUnfiledMedia(const QString& a, const std::optional<QString>& k, const QString& d, const QString& p) const override
    {
        return _inner->discardUnfiledMedia(a, k, d, p);
    }
    void recordPendingLedger(const ConsentPendingSignedForms::Form& form) const override
    {
        step(QStringLiteral("pending"));
        _inner->recordPendingLedger(form);
    }
    void clearPendingLedger(const QString& id) const override
    {
        step(QStringLiteral("clear"));
        _inner->clearPendingLedger(id);
    }
    // Mutable because writeFile is const. It adds up over the whole test, so a value of 1 after a
    // retry shows that the first file was reused.
    mutable int writes = 0;

private:
    std::shared_ptr<PatientConsentFormPersistence> _inner;
};

// Draws one stroke of five points with mouse events sent straight to the pad. sendEvent delivers
// them before returning, so the stroke is complete when this function ends.
void sign(QWidget* pad)
{
    auto* surface = qobject_cast<SignaturePad*>(pad);
    // A pad that has not been laid out has no size to record points against, so the drawing waits
    // for one. A widget of another type gives a null surface, which keeps the condition false and
    // is never dereferenced.
    waitUntil([&] { return surface && !surface->recordedSize().isEmpty(); });
    const QPointF points[] = {QPointF(40, 150), QPointF(90, 60), QPointF(140, 140), QPointF(200, 50), QPointF(260, 130)};
    // Qt separates the button that caused an event from the buttons held during it. A move has no
    // causing button but holds the left one, and a release is caused by the left button with none
    // still held.
    auto send = [pad](QEvent::Type type, const QPointF& at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, pad->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(pad, &event);
    };
    send(QEvent::MouseButtonPress, points[0], Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i < 5; ++i)
        send(QEvent::MouseMove, points[i], Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, points[4], Qt::LeftButton, Qt::NoButton);
}

QString pdfText(const QByteArray& bytes, QImage* firstPage = nullptr)
{
    // The document reads from this buffer on demand, so the buffer is declared first and destroyed
    // last.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    QString text;
    for (int i = 0; i < document.pageCount(); ++i)
        text += document.getAllText(i).text() + u'\n';
    if (firstPage && document.pageCount() > 0) {
        // Renders the last page, which is the one that carries the signature, even when the
        // document has several. 1191 by 1684 pixels is an A4 page of about 595 by 842 points at
        // twice its size; the ink test further down depends on that scale.
        const QImage rendered = document.render(document.pageCount() - 1, QSize(1191, 1684));  // 2 px a point
        // The rendered page can have a transparent background, and qGray ignores alpha. Painting
        // it over white makes empty paper read as 255 rather than as dark ink.
        QImage white(rendered.size(), QImage::Format_RGB32);
        white.fill(Qt::white);
        QPainter painter(&white);
        painter.drawImage(0, 0, rendered);
        painter.end();
        *firstPage = white;
    }
    return text;
}

// The text of each page, in page order.
QStringList pageTexts(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    QStringList pages;
    for (int i = 0; i < document.pageCount(); ++i)
        pages.append(document.getAllText(i).text());
    return pages;
}

// Runs the program's consent screens and persistence over a test clinic, with two substitutions: a
// document store whose consent checks come from TestIntents, and the fault-injecting wrapper
// around the persistence. Screens opened through the hub and forms built directly by openForm
// share both.
class ConsentScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the document store and the persistence are put to use, because their
        // lambdas go through this pointer.
        intents.db = &hub.clinic.db();
        LocalDbService& db = hub.clinic.db();
        LocalDocumentStore::Dependencies d;
        d.database = [&db] { return db.database(); };
        d.readBindingGeneration = [&db] { return db.readBindingGeneration(); };
        d.lifecycle = [&db] { return db.localMutationLifecycle(); };
        d.acceptedMediaStorageKeys = [&db] { return db.getClinicalMediaStorageKeys(); };
        d.currentStorageKey = [&db] { return db.storagePaths().currentStorageKey(); };
        d.toLocalPath = [&db](const QString& r) { return db.mediaPaths().toLocalPath(r); };
        d.toRelativePath = [&db](const QString& p) { return db.mediaPaths().toRelativePath(p); };
        d.clock = hub.clinic.clock;
        d.eventBus = db.eventBus();
        d.consent = intents.checks();
        // A second store over the clinic's own database, differing from the service's store in its
        // consent checks. Rows filed through it are therefore found by db.localDocuments(), which
        // discardProvenUnfiled and the first test both use.
        filingDocuments = std::make_unique<LocalDocumentStore>(d);
        LocalPatientConsentFormPersistence::Dependencies p;
        p.documents = [this] { return filingDocuments.get(); };
        p.storagePaths = [&db]() -> const StoragePathManager* { return &db.storagePaths(); };
        p.doctorProfile = [&db] { return db.getDoctorProfile(); };
        p.pendingForms = hub.clinic.documents().pendingConsentForms;
        // One set of functions is built here and copied out on each request. They keep no state of
        // their own: what they remember is in the device settings, so any copy sees the same
        // intents.
        p.intents = [recorded = intents.intents()] { return recorded; };
        p.clock = hub.clinic.clock;
        faulty = std::make_shared<FaultyPersistence>(std::make_shared<LocalPatientConsentFormPersistence>(p));
        clinical = hub.clinic.documents();
        // Replaced before installLaunchers is called, so that forms opened from the hub also go
        // through the wrapper and can be made to fail.
        clinical.consentForms = faulty;
        ClinicalDocumentRoutes::installLaunchers(clinical);
        addPatient(QStringLiteral("P-1"), QStringLiteral("9876543210"));
    }
    // The order matters. The window goes first, taking the screens with it, then pool work still
    // under way is waited for, because it may be using the database and the members of this
    // fixture.
    void TearDown() override
    {
        hub.window.reset();
        QThreadPool::globalInstance()->waitForDone();
        // The launcher is registered outside the fixture and would outlast it. Unplugging it keeps
        // the next test from opening a consent page with this test's environment.
        PatientHubLaunchers::plug(PatientHubScreen::consent, nullptr);
    }
    void addPatient(const QString& number, const QString& mobile)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        fields.insert(QStringLiteral("gender"), SyncStoredValue(QStringLiteral("Female")));
        fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(mobile));
        hub.clinic.db().patients().upsertPatient(fields);
    }
    // Goes the way staff do, through the button on the patient's record page, and returns once the
    // consent page has loaded. Works for P-1 only.
    ConsentScreen* openConsent()
    {
        PatientDetailScreen* record = hub.openHub(QStringLiteral("P-1"));
        record->page()->findChild<ClinicalButton*>(QStringLiteral("consent-open"))->activate();
        waitUntil([&] { return qobject_cast<ConsentScreen*>(hub.nav->topRoute()) != nullptr; });
        auto* screen = qobject_cast<ConsentScreen*>(hub.nav->topRoute());
        waitUntil([&] { return screen->isLoaded(); });
        return screen;
    }
    // Builds the form directly, without the hub, so a test can choose the patient, the purposes
    // and the authority callback. It returns with the notice taken in and the pad signed, ready
    // for finishAttempt.
    PatientConsentFormScreen* openForm(const QString& patient, const QList<ConsentPurpose>& purposes,
                                       std::function<bool()> authority)
    {
        auto* form = new PatientConsentFormScreen(patient, QStringLiteral("Asha Rao"), purposes, QString(), std::move(authority),
                                                  clinical.consentForms, clinical.consent);
        // A close without a value is stored as nullopt, the same as a form that is still open. The
        // tests tell the other two apart: true after a completed filing, false after handing back.
        hub.nav->push(form, [this](std::optional<QVariant> r) { closedWith = r ? std::optional<bool>(r->toBool()) : std::nullopt; });
        waitUntil([&] { return form->noticeLoads() > 0; });
        QCoreApplication::processEvents();
        sign(form->pad());
        return form;
    }
    // Runs one attempt to its end, whether it succeeds or fails. Connecting before finish() means
    // that even an attempt ending inside that call is noticed.
    void finishAttempt(PatientConsentFormScreen* form)
    {
        bool ended = false;
        const QMetaObject::Connection c =
            QObject::connect(form, &PatientConsentFormScreen::attemptEnded, form, [&ended] { ended = true; });
        form->finish();
        waitUntil([&] { return ended; });
        // The slot writes to a local variable of this function, so it must not outlive the call; a
        // second attempt on the same form would otherwise write through a dead reference.
        QObject::disconnect(c);
    }
    // The type "consent_form" counts filed forms, while "consent" counts the single entries of the
    // ledger, which are kept as documents in the same table.
    qint64 documents(const QString& type, const QString& patient)
    {
        return hub.clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = ?1 AND patient_id = ?2"),
                                {type, patient});
    }
    // Looks for the patient's folder with a slash on both sides, so "/P-1/" does not match a file
    // under "/P-100/". An empty patient counts the forms of all patients.
    int pdfFiles(const QString& patient)
    {
        int n = 0;
        QDirIterator it(hub.clinic.dir.path(), {QStringLiteral("CONSENT-FORM-*.pdf")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (it.next().contains(u'/' + patient + u'/') || patient.isEmpty())
                ++n;
        return n;
    }
    // Counts only entries made by signing on the device; spoken entries carry another method and
    // are left out.
    int signedEvents(const QString& patient)
    {
        int n = 0;
        for (const ConsentEvent& e : clinical.consent->readEventsFor(patient).events)
            n += e.method == ConsentMethod::signedOnDevice ? 1 : 0;
        return n;
    }
    // Adds up both kinds of leftover: filing intents (a prefix of 20 characters) and forms still
    // waiting for their ledger entries (28 characters). substr is used because an underscore is a
    // wildcard in LIKE. The count covers the whole device, so a leftover from an earlier patient
    // also shows up in a later check.
    qint64 intentsLeft()
    {
        return hub.clinic.count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE substr(key, 1, 20) = 'consent_pdf_pending_'"))
            + hub.clinic.count(
                QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE substr(key, 1, 28) = 'consent_form_ledger_pending_'"));
    }

    // Members are destroyed in reverse order, so the clinic and its database, declared first,
    // outlast the intents, the store and the persistence that point into them.
    TestHubWindow hub;
    TestIntents intents;
    std::unique_ptr<LocalDocumentStore> filingDocuments;
    std::shared_ptr<FaultyPersistence> faulty;
    ClinicalDocumentScreensEnvironment clinical;  // the clinic's, with the faulty persistence
    std::optional<bool> closedWith;
};

}  // namespace

TEST_F(ConsentScreens, AFirstVisitFormSignedFromTheHubFilesOneFormAndThreeSignedEvents)
{
    ConsentScreen* screen = openConsent();
    EXPECT_EQ(screen->chipText(ConsentPurpose::messaging), QStringLiteral("Not recorded"));
    EXPECT_TRUE(screen->findChild<ClinicalTextLabel*>(QStringLiteral("consent-history-empty"))
                    ->text()
                    .startsWith(QStringLiteral("Nothing has been recorded")));

    // An empty pad is refused before anything is prepared.
    screen->findChild<ClinicalButton*>(QStringLiteral("consent-form-first-visit"))->activate();
    waitUntil([&] { return qobject_cast<PatientConsentFormScreen*>(hub.nav->topRoute()) != nullptr; });
    auto* form = qobject_cast<PatientConsentFormScreen*>(hub.nav->topRoute());
    waitUntil([&] { return form->noticeLoads() > 0; });
    form->findChild<ClinicalButton*>(QStringLiteral("consent-form-finish"))->activate();
    EXPECT_EQ(hub.snack(), QStringLiteral("Please sign in the box before finishing."));
    // No capture means that the refused attempt prepared nothing: there is no PDF or saved state
    // for a later attempt to pick up.
    EXPECT_FALSE(form->capture());
    EXPECT_FALSE(hub.nav->maybePop());  // the back action cannot close it

    QCoreApplication::processEvents();
    sign(form->pad());
    // Read before finishing, so that the wait below needs a reload made after the form closed.
    // Without it the chips could still be checked against the page as first loaded.
    const int loads = screen->loads();
    form->findChild<ClinicalButton*>(QStringLiteral("consent-form-finish"))->activate();
    waitUntil([&] { return hub.nav->topRoute() == screen && screen->loads() > loads; });

    EXPECT_EQ(pdfFiles(QString()), 1);
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-1")), 1);
    EXPECT_EQ(signedEvents(QStringLiteral("P-1")), 3);
    EXPECT_EQ(intentsLeft(), 0);
    for (ConsentPurpose p : {ConsentPurpose::treatment, ConsentPurpose::recordKeeping, ConsentPurpose::messaging})
        EXPECT_EQ(screen->chipText(p), QStringLiteral("Agreed 31 Jan 2028"));
    EXPECT_EQ(screen->chipText(ConsentPurpose::photography), QStringLiteral("Not recorded"));
    EXPECT_FALSE(MessagingConsentService::instance().isOptedOut(QStringLiteral("9876543210")));

    // The filed PDF: its text and the signature's ink inside the box.
    const auto row = hub.clinic.db().localDocuments().getDocumentById(
        hub.clinic.db().database()->queryValue(QStringLiteral("SELECT id FROM local_documents WHERE doc_type = 'consent_form'")).toText());
    ASSERT_TRUE(row);
    EXPECT_EQ(ValueText::of(row->value(QStringLiteral("search_tags")).json()), QStringLiteral("consent form signed"));
    EXPECT_EQ(ValueText::of(row->value(QStringLiteral("file_name")).json()), QStringLiteral("Signed consent - 31 Jan 2028"));
    const QString relative = ValueText::of(row->value(QStringLiteral("file_path")).json());
    EXPECT_TRUE(relative.endsWith(ValueText::of(row->value(QStringLiteral("id")).json()) + QStringLiteral(".pdf"))) << relative.toStdString();
    const QString absolute = hub.clinic.db().mediaPaths().toLocalPath(relative);
    const std::optional<SecureBuffer> plain = ClinicalMediaStore::readFile(absolute, relative);
    ASSERT_TRUE(plain);
    // Makes its own copy of the bytes, so the PDF stays usable independently of the buffer it was
    // read into.
    const QByteArray pdf(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size()));
    QImage page;
    const QString text = pdfText(pdf, &page);
    for (const QString& needle : {QStringLiteral("CONSENT"), QStringLiteral("I agree to be examined and treated at this clinic."),
                                  QStringLiteral("(version 2026-08-05)"), QStringLiteral("Asha Rao")})
        EXPECT_TRUE(text.simplified().contains(needle.simplified())) << needle.toStdString();
    // The page the patient signed carries the words agreed to, with the signature under them.
    const QString signedPage = pageTexts(pdf).value(pageTexts(pdf).size() - 1).simplified();
    for (const QString& needle : {QStringLiteral("I agree to the following:"),
                                  QStringLiteral("I agree to be examined and treated at this clinic."), QStringLiteral("Signed")})
        EXPECT_TRUE(signedPage.contains(needle)) << needle.toStdString() << " not on the signed page: " << signedPage.toStdString();
    // "Signed" may appear more than once on the page, so its last occurrence is compared with the
    // start of the agreed words.
    EXPECT_LT(signedPage.indexOf(QStringLiteral("I agree to the following:")), signedPage.lastIndexOf(QStringLiteral("Signed")));
    const QString shots = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        QFile out(shots + QStringLiteral("/consent-form.pdf"));
        out.open(QIODevice::WriteOnly);
        out.write(pdf);
    }

    // Spoken entries: a messaging withdrawal puts the mobile on the opt-out list; treatment
    // cannot be withdrawn.
    hub.clinic.clock->setLocal(2028, 1, 31, 11, 0);
    screen->findChild<ClinicalButton*>(QStringLiteral("consent-withdraw-messaging"))->activate();
    waitUntil([&] { return !screen->isBusy(); });
    waitUntil([&] { return screen->chipText(ConsentPurpose::messaging).startsWith(QStringLiteral("Withdrawn")); });
    EXPECT_EQ(hub.snack(), QStringLiteral("Reminders and recall messages recorded as withdrawn."));
    EXPECT_TRUE(MessagingConsentService::instance().isOptedOut(QStringLiteral("9876543210")));
    // Called directly on the screen. The refusal dialog has to be on top as soon as the call
    // returns, since nothing waits for it here.
    screen->setConsent(ConsentPurpose::treatment, false);
    auto* dialog = qobject_cast<ClinicalDialog*>(hub.nav->topRoute());
    ASSERT_TRUE(dialog);
    bool sawRefusal = false;
    for (ClinicalTextLabel* label : dialog->findChildren<ClinicalTextLabel*>())
        sawRefusal |= label->text().startsWith(QStringLiteral("Treatment is recorded because it happened."));
    EXPECT_TRUE(sawRefusal);
    dialog->findChild<ClinicalButton*>(QStringLiteral("consent-refusal-close"))->activate();
    // Three entries from the signed form plus the messaging withdrawal make 4. The refused
    // treatment withdrawal adds none.
    EXPECT_EQ(documents(QStringLiteral("consent"), QStringLiteral("P-1")), 4);
}

// Each row uses a new patient, makes one stage fail, checks that the form stays open with its
// message, then finishes again without signing anew. Whatever the first attempt left behind, the
// end must be the same: one file, one document, three entries and no intent.
TEST_F(ConsentScreens, AFailureAtEachStageIsRetriedIntoOneFileOneDocumentAndOneEventEach)
{
    // The step is either a name known to FaultyPersistence, which then throws, or one of
    // "unavailable" and "conflict", which are returned as filing outcomes.
    struct Row {
        const char* step;
        const char* message;
    };
    const Row rows[] = {
        {"clinicName", "The signed form could not be prepared. Please retry."},
        {"path", "A storage location for the signed form could not be prepared. Please retry."},
        {"intent", "A storage location for the signed form could not be prepared. Please retry."},
        {"write", "The signed form file could not be saved. Please retry."},
        {"afterWrite", "The signed form file could not be saved. Please retry."},
        {"pending", "A storage location for the signed form could not be prepared. Please retry."},
        {"file", "Signed form file saved; filing pending. Please retry."},
        {"afterFile", "Signed form file saved; filing pending. Please retry."},
        {"unavailable", "Signed form file saved; filing pending. Please retry."},
        {"conflict", "Signed form file saved, but its filing ID is already in use. Keep this form open and ask an "
                     "administrator to review it."},
    };
    int n = 0;
    for (const Row& row : rows) {
        // The counter goes up between the two lines, so the first row gets patient P-100 with
        // mobile 9876543101 and the tenth P-109 with 9876543110. With a number each, one row's
        // messaging preference cannot affect another's.
        const QString patient = QStringLiteral("P-%1").arg(100 + n++);
        addPatient(patient, QStringLiteral("9876543%1").arg(100 + n));
        const QString step = QString::fromLatin1(row.step);
        if (step == QLatin1StringView("unavailable"))
            faulty->fileOutcomeOnce = LocalDocumentAppendOutcome::unavailable;
        else if (step == QLatin1StringView("conflict"))
            faulty->fileOutcomeOnce = LocalDocumentAppendOutcome::conflict;
        else
            faulty->failOnce = step;
        // The previous row left true here, which would make the check for a still open form fail.
        closedWith.reset();
        PatientConsentFormScreen* form = openForm(
            patient, {ConsentPurpose::treatment, ConsentPurpose::recordKeeping, ConsentPurpose::messaging}, [] { return true; });
        finishAttempt(form);
        EXPECT_EQ(hub.snack(), QString::fromUtf8(row.message)) << row.step;
        EXPECT_FALSE(closedWith) << row.step;
        // This succeeds for "conflict" as well, although its message sends the user to an
        // administrator: the outcome was canned, and no other document holds the id.
        finishAttempt(form);
        waitUntil([&] { return closedWith.has_value(); });
        EXPECT_EQ(closedWith, true) << row.step;
        EXPECT_EQ(pdfFiles(patient), 1) << row.step;
        EXPECT_EQ(documents(QStringLiteral("consent_form"), patient), 1) << row.step;
        EXPECT_EQ(signedEvents(patient), 3) << row.step;
        EXPECT_EQ(intentsLeft(), 0) << row.step;
    }
}

TEST_F(ConsentScreens, APartialMessagingWriteIsRetriedWithoutFilingTheFormAgain)
{
    // The patient had asked for no messages; the form's agreement to messaging takes the number
    // off the opt-out list. On the first attempt the list cannot be written (its store is
    // unavailable), after the messaging entry itself is stored.
    addPatient(QStringLiteral("P-200"), QStringLiteral("9876543299"));
    const std::shared_ptr<MessagingConsentService> program = MessagingConsentService::shared();
    program->optOut(QStringLiteral("9876543299"));
    // Puts the program's service back when the test leaves, including when an ASSERT returns
    // early. The replacement is installed for the whole process and would otherwise reach later
    // tests.
    struct Restore {
        std::shared_ptr<MessagingConsentService> service;
        ~Restore() { MessagingConsentService::install(service); }
    } restore{program};
    // Shared with the service's lambda, which may be called for as long as the service lives, and
    // atomic so that the test can flip it whatever thread reads it.
    auto listUnavailable = std::make_shared<std::atomic<bool>>(true);
    MessagingConsentService::Dependencies deps;
    deps.limits = [&db = hub.clinic.db(), listUnavailable]() -> MessagingLimitsStore* {
        // A null store is how the service learns that its list cannot be reached.
        return *listUnavailable ? nullptr : &db.records().messagingLimits();
    };
    deps.clock = hub.clinic.clock;
    MessagingConsentService::install(std::make_shared<MessagingConsentService>(std::move(deps)));

    PatientConsentFormScreen* form = openForm(
        QStringLiteral("P-200"), {ConsentPurpose::treatment, ConsentPurpose::recordKeeping, ConsentPurpose::messaging},
        [] { return true; });
    finishAttempt(form);
    EXPECT_EQ(hub.snack(),
              QStringLiteral("Signed form and consent ledger saved; messaging preference update pending. Please retry."));
    EXPECT_FALSE(closedWith);
    ASSERT_TRUE(form->capture());
    // All three entries are remembered on the capture, so the retry can tell that only the
    // messaging follow-up is left.
    EXPECT_EQ(form->capture()->savedLedgerIds.size(), 3);
    EXPECT_TRUE(form->capture()->pdf.isEmpty());  // wiped once written
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-200")), 1);
    EXPECT_EQ(signedEvents(QStringLiteral("P-200")), 3);
    // Asked of the original service, since the installed one has no list to read while the flag is
    // set. The number must still be opted out after the failed update.
    EXPECT_TRUE(program->isOptedOut(QStringLiteral("9876543299")));

    // The retry finds the form filed and the three entries stored, and completes the follow-up.
    *listUnavailable = false;
    finishAttempt(form);
    waitUntil([&] { return closedWith.has_value(); });
    EXPECT_EQ(closedWith, true);
    // Still 1 after two attempts: the retry did not write the PDF again.
    EXPECT_EQ(faulty->writes, 1);
    EXPECT_EQ(pdfFiles(QStringLiteral("P-200")), 1);
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-200")), 1);
    EXPECT_EQ(signedEvents(QStringLiteral("P-200")), 3);
    EXPECT_EQ(intentsLeft(), 0);
    EXPECT_FALSE(program->isOptedOut(QStringLiteral("9876543299")));
}

TEST_F(ConsentScreens, AuthorityLossAndErasureStopTheFormWithWhatWasSaved)
{
    // "when" names the moment access is lost: before the attempt begins, or right after the named
    // step succeeds. The two numbers are what must remain on disk and in the document table
    // afterwards.
    struct Row {
        const char* when;
        const char* card;
        int files;
        int forms;
    };
    const Row rows[] = {
        {"start", "Dental write access changed before the signed form was saved. Nothing was filed.", 0, 0},
        {"write", "Dental write access changed. The unfiled signed file was removed; no consent record or treatment-plan link "
                  "was added.", 0, 0},
        {"file", "Dental write access changed after the signed form was filed. No consent ledger entry or treatment-plan "
                 "link was added.", 1, 1},
    };
    int n = 0;
    for (const Row& row : rows) {
        const QString patient = QStringLiteral("P-%1").arg(300 + n++);
        addPatient(patient, QString());
        // For "start" access is already gone when the form opens. The other rows begin with access
        // and lose it in the hook below, while the attempt is under way.
        auto allowed = std::make_shared<std::atomic<bool>>(QLatin1StringView(row.when) != QLatin1StringView("start"));
        faulty->after = [allowed, when = QString::fromLatin1(row.when)](const QString& step) {
            if (step == when)
                *allowed = false;
        };
        closedWith.reset();
        PatientConsentFormScreen* form =
            openForm(patient, {ConsentPurpose::photography}, [allowed] { return allowed->load(); });
        finishAttempt(form);
        EXPECT_EQ(form->authorityMessage().value_or(QString()), QString::fromUtf8(row.card)) << row.when;
        EXPECT_EQ(hub.snack(), QStringLiteral("Consent filing stopped because dental write access changed.")) << row.when;
        EXPECT_TRUE(form->isWriteBlocked());
        EXPECT_FALSE(form->findChild<ClinicalButton*>(QStringLiteral("consent-form-finish"))->isEnabled());
        EXPECT_EQ(pdfFiles(patient), row.files) << row.when;
        EXPECT_EQ(documents(QStringLiteral("consent_form"), patient), row.forms) << row.when;
        // Zero in every row, even for "file", where the form itself stays filed: access is checked
        // again before the ledger is written.
        EXPECT_EQ(signedEvents(patient), 0) << row.when;
        form->handBack();  // blocked: closes at once
        waitUntil([&] { return closedWith.has_value(); });
        EXPECT_EQ(closedWith, false);
        // Dropped so that the hook of this row does not run for the next patient or in the erasure
        // case below.
        faulty->after = nullptr;
    }

    // Erased before filing: the document is refused and the file queued for deletion.
    addPatient(QStringLiteral("P-399"), QString());
    intents.erased = true;
    closedWith.reset();
    PatientConsentFormScreen* form = openForm(QStringLiteral("P-399"), {ConsentPurpose::photography}, [] { return true; });
    finishAttempt(form);
    EXPECT_EQ(form->erasureMessage().value_or(QString()),
              QStringLiteral("This patient was erased while the form was open. The signed file was not filed and has been "
                             "queued for deletion."));
    EXPECT_EQ(hub.snack(), QStringLiteral("Consent filing stopped because the patient record was erased."));
    // The file was written before the append refused it, so a count of zero shows that
    // queueRejectedForErasure ran and removed it.
    EXPECT_EQ(pdfFiles(QStringLiteral("P-399")), 0);
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-399")), 0);
    intents.erased = false;
}

// The clinic's notice is read off the UI thread and may arrive after the patient has started
// signing. Taking it in keeps the pad with what was drawn, and that signature is the one filed.
TEST_F(ConsentScreens, ASignatureDrawnBeforeTheNoticeArrivesIsKeptAndFiled)
{
    // Holds back the notice until the test lets it through. The destructor opens it too, so that
    // an ASSERT that returns early does not leave a background read blocked, with TearDown waiting
    // for it.
    struct Gate {
        std::promise<void> open;
        // A shared future can be copied, which the lambda needs to be stored in a std::function; a
        // plain future cannot.
        std::shared_future<void> opened = open.get_future().share();
        bool released = false;
        void release()
        {
            // set_value throws when called a second time, and release runs twice in a normal pass:
            // once from the test and once from the destructor.
            if (!released) {
                released = true;
                open.set_value();
            }
        }
        ~Gate() { release(); }
    } gate;
    PrivacyNotice clinicNotice = PrivacyNotice::builtIn();
    // Given a version unlike the built-in one, so that the form and the stored entry show which
    // notice they used.
    clinicNotice.version = QStringLiteral("2029-01-01");
    LocalDbService& db = hub.clinic.db();
    ConsentStore::Dependencies deps;
    deps.documents = [&db]() -> LocalDocumentStore* { return db.database() ? &db.localDocuments() : nullptr; };
    deps.patientMobile = [&db](const QString& id) -> std::optional<QString> {
        const std::optional<JsonObject> row = db.patients().reader().getPatient(id);
        if (!row)
            return std::nullopt;
        return ValueText::of(row->value(QStringLiteral("mobile_number")));
    };
    deps.notice = [opened = gate.opened, clinicNotice] {
        opened.wait();  // held until the patient has drawn
        return clinicNotice;
    };
    deps.clock = hub.clinic.clock;
    auto store = std::make_shared<ConsentStore>(std::move(deps));

    addPatient(QStringLiteral("P-500"), QString());
    // openForm is of no use here: it waits for the notice before signing, and the notice is held
    // until after the drawing.
    auto* form = new PatientConsentFormScreen(QStringLiteral("P-500"), QStringLiteral("Asha Rao"), {ConsentPurpose::photography},
                                              QString(), [] { return true; }, clinical.consentForms, store);
    hub.nav->push(form, [this](std::optional<QVariant> r) { closedWith = r ? std::optional<bool>(r->toBool()) : std::nullopt; });
    QCoreApplication::processEvents();
    sign(form->pad());
    // Becomes null by itself if the pad is destroyed, so the checks below notice a pad that was
    // deleted and replaced instead of reading a dangling pointer.
    QPointer<SignaturePad> pad = qobject_cast<SignaturePad*>(form->pad());
    ASSERT_TRUE(pad);
    const QList<CapturedSignature::Stroke> drawn = pad->strokes();
    ASSERT_FALSE(drawn.isEmpty());
    // Confirms the situation under test: the stroke was complete while the notice was still
    // outstanding.
    EXPECT_EQ(form->noticeLoads(), 0);

    gate.release();
    waitUntil([&] { return form->noticeLoads() > 0; });
    // Carries out the pending deferred deletions now. Had the pad still belonged to the old page,
    // it would be destroyed here and the assertion on it would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the page built before the notice
    EXPECT_EQ(form->notice().version, QStringLiteral("2029-01-01"));
    ASSERT_TRUE(pad);
    ASSERT_EQ(form->pad(), pad.data());
    EXPECT_EQ(pad->strokes(), drawn);
    // The new page is shown by the layout on the next turn of the event loop.
    waitUntil([&] { return pad && pad->isVisible(); });
    EXPECT_TRUE(pad->isVisible());
    // Exactly one pad: rebuilding the page neither added a second one nor left the old one behind.
    EXPECT_EQ(form->findChildren<SignaturePad*>().size(), 1);

    finishAttempt(form);
    waitUntil([&] { return closedWith.has_value(); });
    EXPECT_EQ(closedWith, true);
    const QList<ConsentEvent> events = store->readEventsFor(QStringLiteral("P-500")).events;
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().method, ConsentMethod::signedOnDevice);
    // The entry names the notice that arrived after the signature, not the built-in version the
    // form could have started from.
    EXPECT_EQ(events.first().noticeVersion, QStringLiteral("2029-01-01"));
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-500")), 1);
}

TEST_F(ConsentScreens, AFormFiledBeforeACrashHasItsEntriesCompletedWhenTheConsentPageOpens)
{
    // The form is filed, then the ledger never runs (the process died): the pending record stays.
    faulty->failOnce = QStringLiteral("afterFile");
    PatientConsentFormScreen* form = openForm(
        QStringLiteral("P-1"), {ConsentPurpose::treatment, ConsentPurpose::recordKeeping, ConsentPurpose::messaging},
        [] { return true; });
    finishAttempt(form);
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-1")), 1);
    EXPECT_EQ(signedEvents(QStringLiteral("P-1")), 0);
    // Closing without a retry stands for the process ending. What survives is in the database: the
    // filed form and its pending record.
    hub.nav->pop(QVariant(false));
    EXPECT_EQ(clinical.pendingConsentForms->pendingFor(QStringLiteral("P-1")).size(), 1);

    ConsentScreen* screen = openConsent();
    EXPECT_EQ(hub.snack(), QStringLiteral("The signed form of 31 Jan 2028 is now in the consent record."));
    EXPECT_EQ(signedEvents(QStringLiteral("P-1")), 3);
    EXPECT_EQ(screen->chipText(ConsentPurpose::recordKeeping), QStringLiteral("Agreed 31 Jan 2028"));
    // The pending record was removed along with the completion, so opening the page again has
    // nothing left to complete.
    EXPECT_EQ(intentsLeft(), 0);
}

TEST_F(ConsentScreens, AnUnfiledFormStillOpenIsLeftForItsRetryByTheConsentPage)
{
    // The filing fails; the form stays open with its file written and its intent bound. The
    // consent page opened meanwhile must not take the unfiled file from under it.
    faulty->failOnce = QStringLiteral("file");
    PatientConsentFormScreen* form = openForm(QStringLiteral("P-1"), {ConsentPurpose::photography}, [] { return true; });
    finishAttempt(form);
    EXPECT_EQ(hub.snack(), QStringLiteral("Signed form file saved; filing pending. Please retry."));
    // Built directly and pushed on top of the open form, which openConsent could not do because it
    // starts again from the patient's record.
    auto* screen = new ConsentScreen(QStringLiteral("P-1"), QStringLiteral("Asha Rao"), [] { return true; }, clinical.consent,
                                     clinical.consentForms, clinical.pendingConsentForms);
    hub.nav->push(screen);
    waitUntil([&] { return screen->isLoaded(); });
    EXPECT_EQ(screen->chipText(ConsentPurpose::photography), QStringLiteral("Not recorded"));
    EXPECT_EQ(pdfFiles(QStringLiteral("P-1")), 1);
    // The pending record stays as well. The page leaves it alone because the form has no filed
    // document yet, and the retry still needs it.
    EXPECT_EQ(clinical.pendingConsentForms->pendingFor(QStringLiteral("P-1")).size(), 1);
    hub.nav->pop(QVariant(false));

    finishAttempt(form);
    waitUntil([&] { return closedWith.has_value(); });
    EXPECT_EQ(closedWith, true);
    // The retry filed the file from the first attempt; it would have been 2 had the PDF been
    // written again.
    EXPECT_EQ(faulty->writes, 1);
    EXPECT_EQ(pdfFiles(QStringLiteral("P-1")), 1);
    EXPECT_EQ(documents(QStringLiteral("consent_form"), QStringLiteral("P-1")), 1);
    EXPECT_EQ(signedEvents(QStringLiteral("P-1")), 1);
    EXPECT_EQ(intentsLeft(), 0);
}

TEST(ConsentFormPdf, PrintsTheNoticeInBothLanguagesAndDrawsOnlyRealStrokes)
{
    PrivacyNotice notice = PrivacyNotice::builtIn();
    notice.items = {PrivacyNoticeItem{QStringLiteral("Why we keep it"), QStringLiteral("To treat you."),
                                      QStringLiteral("\u0906\u092a\u0915\u093e \u0907\u0932\u093e\u091c \u0915\u0930\u0928\u0947 \u0915\u0947 \u0932\u093f\u090f\u0964")}};
    using S = CapturedSignature::Stroke;
    // Points are fractions of the signature box, from 0 to 1 in each direction. The second stroke
    // has a single point, which must leave no mark.
    const CapturedSignature signature({S{QPointF(0.1, 0.2), QPointF(0.5, 0.8), QPointF(0.9, 0.2)}, S{QPointF(0.5, 0.5)}});
    // The procedure text is passed with a space at each end; the sentence expected below shows
    // them trimmed.
    const QByteArray pdf = ConsentFormPdf::buildConsentFormPdf(
        QStringLiteral(" Incision and drainage "), ConsentFormIdentity{QStringLiteral("Sunrise Dental"), QStringLiteral("Asha Rao"), QStringLiteral("P-1"), QStringLiteral("05 Aug 2026")},
        notice, {ConsentPurpose::procedure}, signature);
    if (const QString shots = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !shots.isEmpty()) {
        QFile out(shots + QStringLiteral("/consent-form-hindi.pdf"));
        out.open(QIODevice::WriteOnly);
        out.write(pdf);
    }
    QImage page;
    // Text extraction breaks lines where the page wraps. simplified() turns each run of white
    // space into one space, so a sentence can be found across line breaks.
    const QString text = pdfText(pdf, &page).simplified();
    EXPECT_TRUE(text.contains(QStringLiteral("I agree to the following procedure: Incision and drainage.")));
    EXPECT_TRUE(text.contains(QStringLiteral("(version 2026-08-05)")));
    EXPECT_TRUE(text.contains(QStringLiteral("Asha Rao \u00b7 P-1 \u00b7 05 Aug 2026")));
    EXPECT_TRUE(text.contains(QStringLiteral("\u0907\u0932\u093e\u091c"))) << text.toStdString();
    ASSERT_FALSE(page.isNull());
    // Find the box by its grey border on the left margin below the text, then look for ink
    // where the stroke's middle point (0.5, 0.8) falls and none where the single tap is.
    int boxTop = -1;
    // Walks up from the foot of the page and stops at the first row that is darker than 200 in
    // three columns, x = 188, 488 and 588. A border is dark in all three at once, which scattered
    // letters seldom are.
    for (int y = page.height() - 1; y > 0 && boxTop < 0; --y)
        if (qGray(page.pixel(int(44 * 2 + 100), y)) < 200 && qGray(page.pixel(int(44 * 2 + 400), y)) < 200
            && qGray(page.pixel(int(44 * 2 + 500), y)) < 200)
            boxTop = y;  // the bottom edge, found first from below; adjusted next
    ASSERT_GT(boxTop, 0);
    const int bottom = boxTop;
    // The box is taken to be 180 pixels high, which is 90 points at 2 pixels a point. A change to
    // the box in the PDF must be followed here.
    const int top = bottom - 180;
    // Turns box fractions into pixels, with the left edge at 88 and a width of 520. For (0.5, 0.8)
    // that is x = 88 + 260 = 348 and y = top + 144. Any pixel darker than 100 within 3 pixels
    // counts as ink, which allows for rounding; that is stricter than the limit of 200 used for
    // the border.
    auto darkNear = [&](double fx, double fy) {
        const int cx = int(88 + fx * 520), cy = int(top + fy * 180);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                if (qGray(page.pixel(cx + dx, cy + dy)) < 100)
                    return true;
        return false;
    };
    EXPECT_TRUE(darkNear(0.5, 0.8));
    // Halfway between (0.1, 0.2) and (0.5, 0.8), so it shows that the points are joined by a line
    // and not merely dotted.
    EXPECT_TRUE(darkNear(0.3, 0.5));  // on the first segment
    // At x = 348, y = top + 90 this lies nearly 48 pixels from the closest line of the first
    // stroke, far outside the 3-pixel search, so ink found here could only come from the single
    // point.
    EXPECT_FALSE(darkNear(0.5, 0.5));  // the one-point stroke
}
