// The visit note driven through its widgets over the database service's encrypted clinic
// database, wired as the program wires it (VisitScreensWiring, the messaging services with a
// recording URL launcher, the note template store), and reached from the patient record hub's
// timeline. With HALVYRA_SCREENSHOT_DIR set the main steps are also rendered.

#include "support/local_db_test_features.h"
#include "app/messaging_services.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinic_users/clinic_actor.h"
#include "support/test_staff_roster.h"
#include "app/note_template_services.h"
#include "platform/preferences.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "screens/note_templates/note_template_screen.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patient_hub/patient_timeline_screen.h"
#include "screens/patients/patient_routes.h"
#include "screens/patients/patient_screens_wiring.h"
#include "screens/visits/after_visit_document.h"
#include "screens/visits/after_visit_summary_screen.h"
#include "screens/visits/encounter_note_screen.h"
#include "screens/visits/visit_screens_wiring.h"
#include "app/clinical_media_filing_services.h"
#include "models/captured_signature.h"
#include "runtime/json_writer.h"
#include "screens/certificates/certificate_document.h"
#include "screens/consent/consent_form_pdf.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/prescriptions/prescription_pdf.h"
#include "services/certificates/certificate_filing.h"
#include "services/certificates/certificate_template.h"
#include "services/consent/consent_event.h"
#include "services/consent/consent_sentence.h"
#include "services/consent/local_patient_consent_form_persistence.h"
#include "services/media/local_document_store.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/privacy/privacy_notice.h"
#include "services/sensitive_memory_cache_registry.h"
#include "support/zip_contents.h"
#include "widgets/clinical/clinical_page_header.h"
#include "services/appointments/appointment_service.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/appointment_records.h"
#include "services/visits/encounter_note.h"
#include "services/visits/note_stock_room.h"
#include "services/stock/stock_store.h"
#include "services/visits/note_template_store.h"
#include "services/visits/visit_note_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_plain_text_edit.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "support/snackbar_recorder.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QBuffer>
#include <QPdfDocument>
#include <QRegularExpression>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPrinter>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The visit most tests work on, and the default id of the helpers below. The second id is an
// earlier visit of the same patient, which serves as the signed visit to copy from and as the
// consultation that makes the next one a follow-up.
const QString kVisit = QStringLiteral("4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e01");
const QString kEarlier = QStringLiteral("4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e02");
const QString kPatient = QStringLiteral("P1234");

// The desktop's URL launcher as the tests see it: every URI asked for, and a refusal for the
// hosts listed (so that the WhatsApp hand-off moves on to its click-to-chat link).
class RecordingUrls final : public ExternalUrlLauncher {
public:
    // The URI is recorded before the answer is decided, so refused openings are in the list too.
    // That is why the video hand-off adds two entries: the refused web client and then the
    // click-to-chat link. URIs are kept fully encoded, so expected values have to be
    // percent-encoded as well.
    bool openExternal(const QUrl& url) override
    {
        QMutexLocker lock(&_mutex);
        _opened.append(url.toString(QUrl::FullyEncoded));
        return !_refusedHosts.contains(url.host()) && !_refuseAll;
    }
    // Returns a copy taken under the lock, so a test can poll it while another thread records an
    // opening.
    QStringList opened()
    {
        QMutexLocker lock(&_mutex);
        return _opened;
    }
    void refuseHost(const QString& host)
    {
        QMutexLocker lock(&_mutex);
        _refusedHosts.append(host);
    }

private:
    QMutex _mutex;
    QStringList _opened;
    QStringList _refusedHosts;
    bool _refuseAll = false;
};

// A store room as the note sees it: its items as set, first expiry first out with a batch that
// expires today counted as expired, and every issue it was asked to record.
class RecordingStockRoom final : public NoteStockRoom {
public:
    // Reports a store room that is set up, so an empty item list means a room with nothing in it
    // rather than no room.
    bool isSetUp() const override { return true; }
    QList<Item> overview() const override
    {
        QMutexLocker lock(&_mutex);
        return _items;
    }
    // Takes the first batch in the given order that has something left and does not expire today
    // or earlier; it does not sort, so tests must list batches by expiry. With 20 left in a batch
    // that expires today and 30 in a later one, the later one is returned. A batch without an
    // expiry date does not expire.
    std::optional<Batch> batchToIssueFrom(const Item& item, const ClinicDateTime& now) const override
    {
        const QDate today = now.toLocal().date();
        for (const Batch& batch : item.batches)
            if (batch.remaining >= 1 && !(batch.expiry && *batch.expiry <= today))
                return batch;
        return std::nullopt;
    }
    // An empty result means the issue was recorded, and a text is the refusal to be shown.
    // Recording does not lower what is left in the batch, so the dispensing test finds the same
    // "30 left" again after 2 were issued.
    std::optional<QString> dispense(const QString& batchId, const QString& encounterId, const QString& itemId,
                                    const QString& patientId, qint64 quantity) override
    {
        QMutexLocker lock(&_mutex);
        if (quantity < 1)
            return QStringLiteral("The quantity has to be at least one.");
        _issues << QStringList{batchId, encounterId, itemId, patientId, QString::number(quantity)}.join(u'|');
        return std::nullopt;
    }
    void setItems(QList<Item> items)
    {
        QMutexLocker lock(&_mutex);
        _items = std::move(items);
    }
    QStringList issues() const
    {
        QMutexLocker lock(&_mutex);
        return _issues;
    }

private:
    // Mutable because the const readers lock it too.
    mutable QMutex _mutex;
    QList<Item> _items;
    QStringList _issues;
};

// Matches the whole label and passes over hidden buttons. A null result is used in two ways: as
// "not there yet" while waiting, and as proof that a choice is not offered.
ClinicalButton* buttonIn(QWidget* root, const QString& label)
{
    for (ClinicalButton* b : root->findChildren<ClinicalButton*>())
        if (b->label() == label && b->isVisibleTo(root->window()))
            return b;
    return nullptr;
}

// Lower-case hex over the UTF-8 bytes. The test works out the hash for itself, so the stored value
// is compared with an independent calculation.
QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Runs the screens over a real database service in a temporary directory, while the clock, the URL
// launcher, the file saving and the print preview are under the test's control. Tests seed rows
// first, then open a screen, act on its widgets, and read the row straight from the table to see
// what was stored.
class EncounterNoteScreen_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set before the service is built, which is given this same clock. 10:00 here is the time
        // the signature checks start from.
        clock->setLocal(2028, 3, 14, 10, 0);
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        // Both roots lie inside the temporary directory, so the tests leave the user's own folders
        // alone and their files go away with the directory.
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.clock = clock;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        // Bound for the whole process, not for this fixture, so TearDown has to unbind it before
        // the service it refers to is destroyed.
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        // The namespace is written to the binding record and again as a setting, both from one
        // field so that they agree. The patient's archive in the last test is asked for under the
        // same namespace, and a change here has to be made there too.
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        (void)service->getDeviceId();

        LocalDbService& db = *service;
        // The messaging services get the recording launcher, and the teleconsult launcher they
        // return is handed to the visit screens below. Calls and chat links from a note therefore
        // end in urls->opened() and start no program.
        messaging = MessagingServices::install(db, urls);
        templates = NoteTemplateServices::forLocalDb(db);

        patientEnv = PatientScreensWiring::forLocalDb(db);
        patientEnv.clock = clock;
        visits = VisitScreensWiring::forLocalDb(db, {templates, messaging.teleconsult, &ClinicUserStore::shared()});
        // Takes the place of a file dialog: the bytes are written under the suggested name and the
        // path is remembered, so a test can check both the name and the content.
        visits.saveFile = [this](const QByteArray& bytes, const QString&, const QString& name, const QStringList&) {
            const QString path = dir.path() + u'/' + name;
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
            savedFiles << path;
            return ClinicalFileSaveResult::saved(path);
        };
        // Keeps the job's name and drops the painting function, so a press on print neither opens
        // a window nor paints a page.
        visits.printPreview = [this](QWidget*, const QString& job, std::function<void(QPrinter&)>) { previews << job; };
        // Plugged after the replacements above are in place. A test that changes `visits` later
        // plugs it again, so that the launcher table and open() work from the same environment.
        VisitScreensWiring::plugLaunchers(visits);

        window = std::make_unique<QWidget>();
        snacks = new SnackbarRecorder(window.get());
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        // The wrapper turns the Escape key into the navigator's Back, which the first test uses to
        // leave the note.
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        scope = new AppThemeScope(window.get(), 0, false);
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        // The window goes first and takes the screens with it, so they can start no further read
        // or save while the thread pool is drained.
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();  // the note's reads and saves end before the database goes
        // These tables belong to the process. Left as they are, they would carry launchers built
        // on this test's database into the next test.
        PatientHubLaunchers::plug(PatientHubScreen::visitNote, nullptr);
        MessagingServices::install(*service, nullptr);
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // An upsert: calling it again with the same chart number changes the existing patient, which
    // is how the dispensing test clears the allergy answer. The allergies are JSON text. A listed
    // allergy opens prescribing and dispensing, while "[]" on its own counts as no answer and
    // keeps both disabled.
    void addPatient(const QString& mobile, const QString& allergies = QStringLiteral("[\"Penicillin\"]"))
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(kPatient));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(mobile));
        fields.insert(QStringLiteral("gender"), SyncStoredValue(QStringLiteral("Female")));
        fields.insert(QStringLiteral("allergies"), SyncStoredValue(allergies));
        ASSERT_TRUE(patientEnv.records()->upsertPatient(fields));
    }
    // The mobile number is stored on the visit's own row as well as on the patient's. The contact
    // test later changes the visit's copy and leaves the patient's alone.
    void book(const QString& id, const ClinicDateTime& date, const QString& mobile = QStringLiteral("9876543210"))
    {
        AppointmentRecords::NewAppointment a;
        a.id = id;
        a.date = date;
        a.patientId = kPatient;
        a.patientName = QStringLiteral("Asha Rao");
        a.patientMobile = mobile;
        service->records().appointments().insertAppointment(a, *service->records().captureBinding());
    }
    // Values are stored as given, blanks included. A registration number of two spaces is how a
    // test gets a profile that cannot sign.
    void setProfile(const QString& name, const QString& number, const QString& council)
    {
        DoctorProfile profile = DoctorProfile()
                                    .with(DoctorProfile::Field::doctorName, name)
                                    .with(DoctorProfile::Field::registrationNumber, number)
                                    .with(DoctorProfile::Field::registrationCouncil, council);
        service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        service->saveSetting(QStringLiteral("doctor_profile"), profile.toJson());
    }
    // Reads the table directly instead of asking the screen, so a check on it shows what was
    // written and not what is displayed. An unknown id gives an empty object.
    JsonObject stored(const QString& id = kVisit)
    {
        const auto rows = service->database()->query(QStringLiteral("SELECT * FROM appointments WHERE id = ?"), {id});
        JsonObject out;
        if (rows.isEmpty())
            return out;
        const SyncStoredRow row = SyncStoredRow::fromSql(rows.first());
        for (const auto& [key, value] : row.members())
            out.insert(key, value.json());
        return out;
    }
    QString column(const QString& name, const QString& id = kVisit) { return ValueText::of(stored(id).value(name)); }
    // Counts the outbox events queued for appointments. Tests compare the number before and after
    // an action: one more means one write was queued for sync, and the same number means that
    // nothing was.
    qint64 appointmentEvents()
    {
        return service->database()
            ->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'appointment'"))
            .toInteger();
    }
    // Waits for the first completed load only. The key phrases, the advisory and the follow-up
    // check can arrive later, so tests that need them wait for them separately.
    EncounterNoteScreen* open(const QString& id = kVisit)
    {
        auto* screen = new EncounterNoteScreen(visits, id, QStringLiteral("Asha Rao"), patientEnv);
        nav->push(screen);
        waitUntil([screen] { return screen->loads() > 0; });
        QCoreApplication::processEvents();
        return screen;
    }
    // Runs an action and waits for the screen's next completed load.
    template <typename Action>
    void andReload(EncounterNoteScreen* screen, Action action)
    {
        // The count is taken before the action, since the reload may be over by the time the
        // action returns. Use this for actions that end in a reload; where nothing should be
        // written, the tests wait for a message or for a short time instead.
        const int before = screen->loads();
        action();
        waitUntil([&] { return screen->loads() > before && !screen->isBusy(); });
        QCoreApplication::processEvents();
    }
    ClinicalDialog* topDialog() { return qobject_cast<ClinicalDialog*>(nav->topRoute()); }
    // Waits for the button as well as for the dialog, because one dialog can follow another and
    // the top one may not be the one meant yet.
    void press(const QString& label)
    {
        waitUntil([&] { return topDialog() && buttonIn(topDialog(), label); });
        buttonIn(topDialog(), label)->activate();
    }
    // The message on show now, or an empty string when there is none. It suits checks that a
    // message is absent; to wait for one, use waitForSnack().
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // The next message shown since the last one waited for is this text: the recorder keeps
    // each message as it is shown, so a snackbar that closed itself on a busy loop still counts.
    bool snackShown(const QString& text)
    {
        // The search starts after the last message waited for, and a match moves the mark just
        // past it. With messages A, B and C, waiting for B leaves the mark at C, so an A from
        // before can no longer satisfy a later wait. Waits must therefore follow the order in
        // which the messages appear. Without a match the mark stays where it is.
        const QStringList& all = snacks->messages();
        for (qsizetype i = snacksSeen; i < all.size(); ++i) {
            if (all.at(i) == text) {
                snacksSeen = i + 1;
                return true;
            }
        }
        return false;
    }
    void waitForSnack(const QString& text) { waitUntil([&] { return snackShown(text); }); }
    // Sends real key presses at the end of the text. Key phrases expand while someone types, so a
    // test of them has to go through the keyboard and not through setText().
    void type(ClinicalTextField* box, const QString& text)
    {
        box->multilineEditor()->setFocus();
        box->multilineEditor()->moveCursor(QTextCursor::End);
        QTest::keyClicks(box->multilineEditor(), text);
        QCoreApplication::processEvents();
    }
    // Hidden labels are left out, so an empty list means that nothing of that name is on show. A
    // null name matches labels of any name, which is how the texts of a whole dialog are
    // collected.
    QStringList labels(QWidget* root, const QString& name)
    {
        QStringList out;
        for (ClinicalTextLabel* l : root->findChildren<ClinicalTextLabel*>(name))
            if (l->isVisibleTo(window.get()))
                out << l->text();
        return out;
    }
    QStringList chipLabels(QWidget* root)
    {
        QStringList out;
        for (ClinicalStatusChip* c : root->findChildren<ClinicalStatusChip*>(QStringLiteral("encounter-note-list")))
            if (c->isVisibleTo(window.get()))
                out << c->label();
        return out;
    }
    // Does nothing unless the variable is set. The zero wait lets pending events run first, so
    // that the picture shows the latest layout.
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    // Comes first because the initialiser of `prefs` reads its path, and members are initialised
    // in the order they are declared.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<RecordingUrls> urls = std::make_shared<RecordingUrls>();
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    MessagingServices::Installed messaging;
    std::shared_ptr<NoteTemplateStore> templates;
    PatientScreensEnvironment patientEnv;
    VisitScreensEnvironment visits;
    QStringList savedFiles;
    QStringList previews;
    std::unique_ptr<QWidget> window;
    SnackbarRecorder* snacks = nullptr;  // owned by the window
    // Index of the first recorded message that no wait has passed yet.
    qsizetype snacksSeen = 0;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
};

// From the hub's timeline: a key phrase, a template, save, sign and an addendum, each checked on
// the stored row.
TEST_F(EncounterNoteScreen_, FromTheTimelineANoteIsFilledSavedSignedAndAddedTo)
{
    // The empty allergy list is deliberate: the checks on the disabled prescribing and dispensing
    // buttons depend on it.
    addPatient(QStringLiteral("9876543210"), QStringLiteral("[]"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    // Stored before the note is opened, so the phrase is there when the screen reads its list.
    templates->savePhrases({KeyPhrase{QStringLiteral("gargle"), QStringLiteral("Warm saline gargles three times a day")}});
    setProfile(QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 48213"), QStringLiteral("Karnataka Medical Council"));
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));

    QWidget* from = nav->topRoute();
    PatientRoutes::openPatient(from, kPatient, patientEnv);
    waitUntil([&] { return qobject_cast<PatientDetailScreen*>(nav->topRoute()) != nullptr; });
    auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
    waitUntil([&] { return !hub->isLoading() && hub->shownView() != QLatin1String("loading"); });
    hub->launch(PatientHubScreen::timeline);
    auto* timeline = qobject_cast<PatientTimelineScreen*>(nav->topRoute());
    ASSERT_NE(timeline, nullptr);
    waitUntil([&] { return timeline->shownState() == QLatin1String("rows"); });
    // Keeps the last row that can be activated. One visit is booked, and the cast after the press
    // confirms that the row led to a visit note.
    ClinicalCard* row = nullptr;
    for (ClinicalCard* card : timeline->findChildren<ClinicalCard*>(QStringLiteral("timeline-row")))
        if (card->isInteractive())
            row = card;
    ASSERT_NE(row, nullptr);
    row->activate();
    auto* note = qobject_cast<EncounterNoteScreen*>(nav->topRoute());
    ASSERT_NE(note, nullptr) << "the timeline's appointment row opens the visit note";
    waitUntil([&] { return note->loads() > 0; });
    QCoreApplication::processEvents();
    EXPECT_EQ(note->statusText(), QStringLiteral("Draft"));
    EXPECT_EQ(note->subtitleText(), QStringLiteral("Record what happened. Sign it when the consultation ends."));
    // Allergies not recorded: prescribing and dispensing from the clinic's store room are shown but
    // not possible.
    EXPECT_TRUE(note->button(QStringLiteral("prescribe"))->isVisibleTo(window.get()));
    EXPECT_FALSE(note->button(QStringLiteral("prescribe"))->isEnabled());
    EXPECT_FALSE(note->button(QStringLiteral("dispense"))->isEnabled());
    EXPECT_TRUE(labels(note, QStringLiteral("encounter-note-stock")).isEmpty()) << "the program's store room is set up";
    EXPECT_FALSE(note->button(QStringLiteral("summary"))->isVisibleTo(window.get()));

    // ";gargle " expands where it is typed; a selection expands nothing.
    waitUntil([&] { return !note->phrases().isEmpty(); });
    // The wait above matters: the phrases load apart from the note, and a shortcut typed before
    // they arrive would stay as it is. The space after the word sets off the expansion and is
    // kept, so ";gargle " ends as the phrase followed by one space.
    type(note->box(3), QStringLiteral("Rest. ;gargle "));
    EXPECT_EQ(note->box(3)->text(), QStringLiteral("Rest. Warm saline gargles three times a day "));
    type(note->box(0), QStringLiteral(";garglex "));
    EXPECT_EQ(note->box(0)->text(), QStringLiteral(";garglex ")) << "an unknown word stays as typed";
    // Emptied so that the unknown shortcut is not mixed with the template text checked further
    // down.
    note->box(0)->setText(QString());

    // "Use a template" lists the general templates; General OPD's Onset "Sudden" lands in S.
    note->button(QStringLiteral("template"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    EXPECT_EQ(buttonIn(topDialog(), QStringLiteral("Dental visit")), nullptr) << "dental templates are not offered";
    EXPECT_NE(buttonIn(topDialog(), QStringLiteral("Antenatal visit")), nullptr);
    press(QStringLiteral("General OPD"));
    waitUntil([&] { return qobject_cast<NoteTemplateScreen*>(nav->topRoute()) != nullptr; });
    auto* fill = qobject_cast<NoteTemplateScreen*>(nav->topRoute());
    // The chip is looked for by its text or its accessible name, so the choice is found whichever
    // of the two carries the word.
    for (ClinicalChoiceChip* chip : fill->chipsFor(QStringLiteral("onset")))
        if (chip->text() == QStringLiteral("Sudden") || chip->accessibleName().contains(QStringLiteral("Sudden")))
            chip->click();
    fill->fieldFor(QStringLiteral("working"))->setText(QStringLiteral("Acute pharyngitis"));
    fill->fieldFor(QStringLiteral("treatment"))->setText(QStringLiteral("Paracetamol 650 mg"));
    fill->addButton()->activate();
    // The template screen closes itself after adding its text, and the note below it becomes the
    // top route again.
    waitUntil([&] { return nav->topRoute() == note; });
    waitForSnack(QStringLiteral("Template added. Edit it, then save."));
    EXPECT_TRUE(note->box(0)->text().contains(QStringLiteral("Sudden"))) << note->box(0)->text().toStdString();
    EXPECT_TRUE(note->box(2)->text().contains(QStringLiteral("Acute pharyngitis")));
    EXPECT_TRUE(note->box(3)->text().startsWith(QStringLiteral("Rest. Warm saline gargles three times a day\n")))
        << "the template is appended after the box's text, trailing space removed";
    // The outer spaces are there to be removed. After the save, both the column and the reloaded
    // box have to read "Throat congested".
    note->box(1)->setText(QStringLiteral("  Throat congested  "));

    // Tab walks the boxes in reading order; Ctrl+S saves. Save trims each box; the reload shows
    // the stored text.
    // The template screen's closing can leave no window active: keys go to the focus widget of
    // the active window, so the note's window is made active first.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    note->box(0)->multilineEditor()->setFocus();
    waitUntil([&] { return QApplication::focusWidget() == note->box(0)->multilineEditor(); });
    ASSERT_EQ(QApplication::focusWidget(), note->box(0)->multilineEditor());
    // Each press goes to the widget that has the focus, so every step starts where the last one
    // ended. A multi-line editor can also take Tab as a character, so the loop proves that the key
    // moves on from box to box.
    for (int i = 1; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), note->box(i)->multilineEditor()) << i;
    }
    andReload(note, [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier); });
    waitForSnack(QStringLiteral("Note saved. It can still be edited until you sign it."));
    EXPECT_EQ(column(QStringLiteral("note_objective")), QStringLiteral("Throat congested"));
    EXPECT_EQ(note->box(1)->text(), QStringLiteral("Throat congested"));
    // The device is recorded under the name from the settings, not under its id.
    EXPECT_EQ(column(QStringLiteral("note_author_device")), QStringLiteral("Front desk"));
    shot(QStringLiteral("visit-note-draft"));

    // Sign: the confirmation names the signature line; "Not yet" writes nothing.
    note->button(QStringLiteral("sign"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    const QString line = QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213, Karnataka Medical Council");
    // Closing the confirmation this way has to leave the row alone, so the signing time is read
    // back before the second attempt.
    press(QStringLiteral("Not yet"));
    waitUntil([&] { return nav->topRoute() == note; });
    EXPECT_TRUE(column(QStringLiteral("note_signed_at")).isEmpty());
    note->button(QStringLiteral("sign"))->activate();
    // Opening the confirmation reloads nothing; the press on "Sign" does. For that reason the
    // dialog is opened first and only the press is wrapped in andReload().
    andReload(note, [&] { press(QStringLiteral("Sign")); });
    waitForSnack(QStringLiteral("Note signed."));
    const JsonObject signedRow = stored();
    EXPECT_EQ(ValueText::of(signedRow.value(QStringLiteral("note_signed_by"))), line);
    // The four boxes are joined in the order S, O, A, P with the unit separator character between
    // them. Without a separator, "ab" and "c" would hash the same as "a" and "bc", and text moved
    // from one box to the next would go unnoticed.
    const QString joined = column(QStringLiteral("note_subjective")) + QChar(0x1F) + column(QStringLiteral("note_objective"))
                           + QChar(0x1F) + column(QStringLiteral("note_assessment")) + QChar(0x1F)
                           + column(QStringLiteral("note_plan"));
    EXPECT_EQ(column(QStringLiteral("note_content_hash")), sha256(joined));
    EXPECT_TRUE(service->records().visitNotes().verifySignedNote(kVisit));
    // Stored in UTC: 10:00 at the clinic is 04:30, five and a half hours earlier. The signed card
    // checked below shows the same moment in local time.
    EXPECT_EQ(column(QStringLiteral("note_signed_at")), QStringLiteral("2028-03-14T04:30:00.000Z"));

    // Signed: read-only boxes without hints, the "Signed" card, only the summary and addenda.
    EXPECT_EQ(note->statusText(), QStringLiteral("Signed"));
    EXPECT_TRUE(note->box(0)->isReadOnly());
    EXPECT_EQ(labels(note, QStringLiteral("encounter-note-signed-text")),
              QStringList{line + QStringLiteral("\n14 Mar 2028, 10:00 AM")});
    for (const QString& key : {QStringLiteral("save"), QStringLiteral("sign"), QStringLiteral("template"),
                               QStringLiteral("prescribe"), QStringLiteral("dispense"), QStringLiteral("last-visit")})
        EXPECT_FALSE(note->button(key)->isVisibleTo(window.get())) << key.toStdString();
    EXPECT_TRUE(note->button(QStringLiteral("summary"))->isVisibleTo(window.get()));
    // The keys are really sent to the read-only box, so this covers the phrase expansion as well
    // as plain typing: neither may change a signed note.
    type(note->box(3), QStringLiteral(" ;gargle "));
    EXPECT_FALSE(note->box(3)->text().endsWith(QStringLiteral("three times a day ")));

    // An addendum: blank is refused, the text is merged into compact JSON.
    clock->setLocal(2028, 3, 14, 10, 20);
    note->button(QStringLiteral("addendum"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-addendum-text"))->setText(QStringLiteral("   "));
    press(QStringLiteral("Add"));
    // Nothing should happen here, so there is no event to wait for. The short pause gives a
    // mistaken write time to reach the table before the column is read.
    QTest::qWait(20);
    EXPECT_EQ(column(QStringLiteral("note_addenda")), QStringLiteral("[]"));
    note->button(QStringLiteral("addendum"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-addendum-text"))
        ->setText(QStringLiteral(" Throat swab sent. "));
    andReload(note, [&] { press(QStringLiteral("Add")); });
    // The whole string is compared, so the order of the keys and the lack of spaces count too. The
    // text is trimmed, the author is the doctor's name without the registration, and 10:20 at the
    // clinic becomes 04:50 UTC.
    EXPECT_EQ(column(QStringLiteral("note_addenda")),
              QStringLiteral("[{\"at\":\"2028-03-14T04:50:00.000Z\",\"author\":\"Dr. Meera Iyer\",\"device\":\"Front desk\","
                             "\"text\":\"Throat swab sent.\"}]"));
    EXPECT_EQ(note->findChildren<ClinicalCard*>(QStringLiteral("encounter-note-addendum")).size(), 1);
    // The hash covers the four boxes and not the addenda column, so a signed note still verifies
    // after something is added.
    EXPECT_TRUE(service->records().visitNotes().verifySignedNote(kVisit)) << "addenda never touch the signed boxes";
    shot(QStringLiteral("visit-note-signed"));

    // Escape goes back to the timeline.
    QTest::keyClick(note->box(0)->multilineEditor(), Qt::Key_Escape);
    waitUntil([&] { return nav->topRoute() == timeline; });
}

// Saving part way down a long note keeps the page where it was: the pressed button turning busy
// does not send the focus (and the page with it) to the top of the visit, and the reload shows
// the stored (trimmed) text in place.
TEST_F(EncounterNoteScreen_, SavingALongNoteKeepsThePlaceOnThePage)
{
    addPatient(QStringLiteral("9876543210"), QStringLiteral("[]"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    auto* note = open();
    QStringList lines;
    for (int i = 1; i <= 12; ++i)
        lines << QStringLiteral("Finding %1 recorded at the chairside").arg(i);
    // The boxes get twelve lines each so that the page has to scroll. The last one also ends in
    // two line breaks that the save trims, so the reload puts back a shorter text, which is a
    // change that could move the page.
    for (int i = 0; i < 4; ++i)
        note->box(i)->setText(lines.join(u'\n') + (i == 3 ? QStringLiteral("\n\n") : QString()));
    QCoreApplication::processEvents();
    auto* page = note->findChild<ClinicalScaffold*>();
    ASSERT_NE(page, nullptr);
    QScrollArea* scroll = page->pageScroll();
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();
    // The scroll range grows once the layout has run, so the test waits for it before it picks a
    // position.
    waitUntil([&] { return bar->maximum() > 300; });
    // Stops 40 short of the end: far down the page, yet not at the limit, where the bar could be
    // held in place by its range alone.
    bar->setValue(bar->maximum() - 40);
    const int place = bar->value();
    // Pressed with the pointer, as staff do: the button takes the focus, then turns busy.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ClinicalButton* save = note->button(QStringLiteral("save"));
    andReload(note, [&] { QTest::mouseClick(save, Qt::LeftButton, {}, save->rect().center()); });
    EXPECT_NE(QApplication::focusWidget(), nullptr) << "the focus stays on the page";
    EXPECT_TRUE(note->isAncestorOf(QApplication::focusWidget()));
    waitForSnack(QStringLiteral("Note saved. It can still be edited until you sign it."));
    // Several rounds of events run before the position is read, so that a scroll or layout step
    // queued by the reload has taken place and would show.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(note->box(3)->text(), lines.join(u'\n')) << "the reload shows the stored, trimmed text";
    EXPECT_EQ(bar->value(), place);
}

// A visit that cannot be read: the page says so, and the debug log names the failure's type
// (never its text) as every log line does.
TEST_F(EncounterNoteScreen_, AFailedVisitReadIsLoggedWithTheFailureTypeName)
{
    // Pairs an exception with the line expected for it. The program's own types are named plainly
    // and the standard one with its namespace. The exception's own text, such as "disk_read", is
    // not part of the expected line.
    const struct {
        std::function<void()> raise;
        const char* line;
    } cases[] = {
        {[] { throw FormatError(QStringLiteral("appointment_row_invalid")); }, "EncounterNote: appointment load failed (FormatError)."},
        {[] { throw StateError(QStringLiteral("database_not_open")); }, "EncounterNote: appointment load failed (StateError)."},
        {[] { throw std::runtime_error("disk_read"); }, "EncounterNote: appointment load failed (std::runtime_error)."},
    };
    QStringList logged;  // appended under the log's own lock
    // The sink writes into a local list and is set for the whole process, as is the enabled flag.
    // Both are put back after the loop, before the list goes out of scope.
    DebugLog::setSink([&logged](const QString& line) { logged << line; });
    const bool was = DebugLog::isEnabled();
    DebugLog::setEnabled(true);
    QStringList subtitles;
    for (const auto& c : cases) {
        // Works on a copy of the environment in which the reader of the visit is replaced. The
        // fixture's own environment and the booked data stay as they were.
        VisitScreensEnvironment env = visits;
        env.appointment = [raise = c.raise](const QString&) -> std::optional<JsonObject> {
            raise();
            return std::nullopt;
        };
        auto* note = new EncounterNoteScreen(env, kVisit, QStringLiteral("Asha Rao"), patientEnv);
        nav->push(note);
        // A failed read also counts as a completed load, and this wait depends on it.
        waitUntil([note] { return note->loads() > 0; });
        subtitles << note->subtitleText();
        nav->popRouteOf(note, std::nullopt);
    }
    DebugLog::setEnabled(was);
    DebugLog::setSink({});
    // The list's contains() compares whole entries, so extra text in the line, such as the
    // exception's message, would fail the check.
    for (const auto& c : cases)
        EXPECT_TRUE(logged.contains(QString::fromLatin1(c.line))) << c.line << "\n" << logged.join(u'\n').toStdString();
    for (const QString& subtitle : subtitles)
        EXPECT_EQ(subtitle, QStringLiteral("This visit could not be read. Verify it before prescribing or dispensing."));
}

// Goes through the ways a note can be less than editable: an id with no row behind it, a row whose
// signing time is blank, and a profile that cannot sign. It ends with the note opened through the
// hub's launcher table.
TEST_F(EncounterNoteScreen_, AMissingVisitAndAProfileWithoutRegistration)
{
    addPatient(QStringLiteral("9876543210"));
    auto* missing = open(QStringLiteral("no-such-visit"));
    EXPECT_EQ(missing->statusText(), QStringLiteral("Unavailable"));
    EXPECT_EQ(missing->subtitleText(), QStringLiteral("This visit cannot be edited because it is no longer available."));
    for (const QString& key : {QStringLiteral("save"), QStringLiteral("sign"), QStringLiteral("template"),
                               QStringLiteral("last-visit"), QStringLiteral("summary"), QStringLiteral("addendum")})
        EXPECT_FALSE(missing->button(key)->isVisibleTo(window.get())) << key.toStdString();
    // The two clinical actions stay visible but disabled, while the editing buttons checked above
    // are hidden.
    EXPECT_TRUE(missing->button(QStringLiteral("prescribe"))->isVisibleTo(window.get()));
    EXPECT_FALSE(missing->button(QStringLiteral("prescribe"))->isEnabled());
    EXPECT_FALSE(missing->button(QStringLiteral("dispense"))->isEnabled());
    nav->popRouteOf(missing, std::nullopt);

    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    // Written straight into the table, to put a blank signing time on a visit that has not been
    // signed.
    service->database()->execute(QStringLiteral("UPDATE appointments SET note_signed_at = '   ' WHERE id = ?"), {kVisit});
    auto* note = open();
    EXPECT_EQ(note->statusText(), QStringLiteral("Draft")) << "a signing time of only spaces is a draft";
    EXPECT_TRUE(note->allergyReadyForActions()) << "allergies listed: prescribing may go on";
    EXPECT_TRUE(note->button(QStringLiteral("prescribe"))->isEnabled());
    // The name is there but the registration number is blank. Pressing sign then leads to a dialog
    // with "Close" in place of the confirmation.
    setProfile(QStringLiteral("Dr. Meera Iyer"), QStringLiteral("  "), QString());
    note->box(0)->setText(QStringLiteral("Cough"));
    note->button(QStringLiteral("sign"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    EXPECT_NE(buttonIn(topDialog(), QStringLiteral("Close")), nullptr);
    press(QStringLiteral("Close"));
    QTest::qWait(20);
    // In a normal signing the typed text is saved before it is signed. The refusal has to come
    // ahead of that save, so the check covers the text column as well as the signer.
    EXPECT_TRUE(column(QStringLiteral("note_signed_by")).isEmpty());
    EXPECT_TRUE(column(QStringLiteral("note_subjective")).isEmpty()) << "nothing is written";

    // "Write a prescription" opens the prescription entry (its page until that screen is built).
    note->button(QStringLiteral("prescribe"))->activate();
    waitUntil([&] { return nav->topRoute() != note; });
    EXPECT_EQ(nav->topRoute()->property("launcher").toString(), QStringLiteral("prescription"));

    // Any caller with a chart number and a visit id opens the note through the hub's launcher
    // table; without a name the page takes the one the visit was booked under.
    PatientHubLaunch launch;
    // The launch carries the chart number and the visit id but no name, so the name checked below
    // has to come from the visit's row.
    launch.patientNumber = kPatient;
    launch.entityId = kVisit;
    const PatientHubLauncher& entry = PatientHubLaunchers::entry(PatientHubScreen::visitNote);
    ASSERT_TRUE(entry.open);
    // The launcher builds the page and returns it without showing it; pushing it on the navigator
    // is left to the caller.
    auto* byLauncher = qobject_cast<EncounterNoteScreen*>(entry.open(launch));
    ASSERT_NE(byLauncher, nullptr);
    nav->push(byLauncher);
    waitUntil([&] { return byLauncher->loads() > 0; });
    EXPECT_EQ(byLauncher->patientName(), QStringLiteral("Asha Rao"));
    EXPECT_EQ(byLauncher->statusText(), QStringLiteral("Draft"));
}

// A signature from another device that arrives between the save and the sign: this screen's
// text is not signed and it says whose signature stands; the text is offered as an addendum.
TEST_F(EncounterNoteScreen_, ASignatureFromAnotherDeviceIsNotOverwrittenAndIsNamed)
{
    addPatient(QStringLiteral("9876543210"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    setProfile(QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 48213"), QString());
    VisitScreensEnvironment env = visits;
    // The original save is kept and called first by the replacement, so this screen's text really
    // is written before the other device's note arrives.
    auto save = env.saveNote;
    // A plain pointer for the lambda to hold. It stays valid because TearDown destroys the window
    // and its screens before the service.
    LocalDbService* db = service.get();
    // Puts the other device's work into the gap between the two steps of one signing. The sequence
    // becomes: this text is saved, the other text replaces it and is signed, and then this screen
    // tries to sign. Done before the save, the same writes would test a different case.
    env.saveNote = [save, db](const QString& id, const QString& s, const QString& o, const QString& a, const QString& p,
                              const QString& device) {
        save(id, s, o, a, p, device);
        // The other device's signed note arrives now.
        db->records().visitNotes().saveEncounterNote(id, QStringLiteral("Seen by Dr. Khan"), QString(), QString(),
                                                     QString(), QStringLiteral("Room 2"));
        db->records().visitNotes().signEncounterNote(id, QStringLiteral("Dr. Salim Khan, Reg. No. 7731"));
    };
    // open() builds its screen from this member, so the changed environment has to be stored back
    // before the note is opened.
    visits = env;
    VisitScreensWiring::plugLaunchers(visits);
    auto* note = open();
    note->box(0)->setText(QStringLiteral("Fever two days"));
    note->button(QStringLiteral("sign"))->activate();
    andReload(note, [&] { press(QStringLiteral("Sign")); });
    waitForSnack(QStringLiteral("This note was already signed by Dr. Salim Khan, Reg. No. 7731. Your text was not signed — "
                                "add it as an addendum."));
    EXPECT_EQ(column(QStringLiteral("note_signed_by")), QStringLiteral("Dr. Salim Khan, Reg. No. 7731"));
    EXPECT_EQ(column(QStringLiteral("note_subjective")), QStringLiteral("Seen by Dr. Khan"));
    // Verification holds because the text and the hash both belong to the other signature. A
    // signing that replaced one of them would break the match.
    EXPECT_TRUE(service->records().visitNotes().verifySignedNote(kVisit));
    EXPECT_EQ(note->unsignedText(), QStringLiteral("S: Fever two days"));
    note->button(QStringLiteral("addendum"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    // The dialog starts out with the text that was not signed, with its section letter, so nothing
    // has to be typed again.
    EXPECT_EQ(topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-addendum-text"))->text(),
              QStringLiteral("S: Fever two days"));
    andReload(note, [&] { press(QStringLiteral("Add")); });
    // Decoded before it is compared, because the entry also holds a time, an author and a device
    // that do not matter here. The section letter is stored as part of the text.
    const auto addenda = EncounterNote::decodeList(stored().value(QStringLiteral("note_addenda")));
    ASSERT_EQ(addenda.size(), 1);
    EXPECT_EQ(ValueText::of(addenda.first().value(QStringLiteral("text"))), QStringLiteral("S: Fever two days"));
}

// As the clinic with a staff roster tried it: signed in as the assistant, "Sign note" says a
// doctor must sign and writes nothing; her addendum on the doctor's signed note is hers; the
// doctor's confirmation and the signed line name the doctor signed in beside the profile.
TEST_F(EncounterNoteScreen_, WithAStaffRosterTheAssistantCannotSignAndHerAddendumIsHers)
{
    addPatient(QStringLiteral("9876543210"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    setProfile(QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 48213"), QString());
    // From here on, who is signed in decides what the screen allows. The test changes the person
    // several times while the same note stays open.
    TestStaffRoster staff(*service, QStringLiteral("Dr Meera Iyer"));
    ASSERT_TRUE(staff.signInAssistant());
    auto* note = open();
    note->box(0)->setText(QStringLiteral("Fever two days"));
    // The assistant is shown why she may not sign, on a disabled button and under the note.
    EXPECT_FALSE(note->button(QStringLiteral("sign"))->isEnabled());
    EXPECT_EQ(note->button(QStringLiteral("sign"))->toolTip(), ClinicActor::kDoctorMustSign);
    EXPECT_TRUE(labels(note, QStringLiteral("encounter-note-sign-refusal")).contains(ClinicActor::kDoctorMustSign));
    // Reached another way, the signature is still refused before anything is written.
    note->sign();
    // The button is disabled, so sign() was called directly to prove that the method refuses by
    // itself. It answers with a dialog that explains the rule and has no "Sign" button in it.
    waitUntil([&] { return topDialog() != nullptr; });
    const QStringList refusal = labels(topDialog(), QString());
    EXPECT_TRUE(refusal.contains(QStringLiteral("A doctor must sign this note"))) << refusal.join(u'|').toStdString();
    EXPECT_TRUE(refusal.contains(ClinicActor::kDoctorMustSign));
    EXPECT_EQ(buttonIn(topDialog(), QStringLiteral("Sign")), nullptr);
    press(QStringLiteral("Close"));
    waitUntil([&] { return nav->topRoute() == note; });
    EXPECT_TRUE(column(QStringLiteral("note_signed_at")).isEmpty());

    ASSERT_TRUE(staff.signInDoctor());
    // The note is already open when the doctor signs in, so the button has to follow the change of
    // person without the page being opened again.
    waitUntil([&] { return note->button(QStringLiteral("sign"))->isEnabled(); });
    note->button(QStringLiteral("sign"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    // The first part comes from the doctor's profile and the part after the dot from the roster.
    // The confirmation shows this line before signing, and the same line is stored as the signer.
    const QString line = QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213 · Signed in: Dr Meera Iyer (Doctor)");
    EXPECT_TRUE(labels(topDialog(), QString()).join(u'\n').contains(line));
    andReload(note, [&] { press(QStringLiteral("Sign")); });
    EXPECT_EQ(column(QStringLiteral("note_signed_by")), line);

    ASSERT_TRUE(staff.signInAssistant());
    clock->setLocal(2028, 3, 14, 10, 20);
    note->button(QStringLiteral("addendum"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-addendum-text"))
        ->setText(QStringLiteral("Called back: better"));
    andReload(note, [&] { press(QStringLiteral("Add")); });
    const auto addenda = EncounterNote::decodeList(stored().value(QStringLiteral("note_addenda")));
    ASSERT_EQ(addenda.size(), 1);
    // The stored author is the bare name of the person signed in. The role appears on the card
    // checked below, but not in this field.
    EXPECT_EQ(ValueText::of(addenda.first().value(QStringLiteral("author"))), QStringLiteral("Ravi"));
    const QStringList shown = labels(note, QString());
    EXPECT_EQ(shown.filter(QStringLiteral("Ravi (Assistant) · 14 Mar 2028, 10:20 AM")).size(), 1) << shown.join(u'|').toStdString();
    // The addendum must not fall under the doctor whose profile is stored on the device, although
    // the note itself carries that doctor's signature.
    EXPECT_TRUE(shown.filter(QStringLiteral("Dr. Meera Iyer · ")).isEmpty());
}

// The mode chips, the advisory card, the consent reminder, and the hand-off to the patient.
TEST_F(EncounterNoteScreen_, TheConsultationModeItsAdvisoryAndContactingThePatient)
{
    addPatient(QStringLiteral("9876543210"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    setProfile(QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 48213"), QString());
    auto* note = open();
    // The chips are addressed by position in this test: 0 is in person, 1 is video and 2 is a
    // phone call.
    EXPECT_TRUE(note->modeChips().at(0)->isChecked());
    EXPECT_EQ(note->findChild<ClinicalCard*>(QStringLiteral("encounter-note-advisory")), nullptr);
    EXPECT_EQ(note->findChild<ClinicalButton*>(QStringLiteral("encounter-note-contact")), nullptr);

    // Unsaved text survives a change of mode.
    note->box(0)->setText(QStringLiteral("Typed, not saved"));
    // Taken before the first change of mode; the two checks below count from here.
    const qint64 events = appointmentEvents();
    // The change of mode reloads the page, and a reload normally fills the boxes from the row. The
    // text typed just before was not saved, so the screen has to carry it across by itself.
    andReload(note, [&] { note->modeChips().at(2)->click(); });
    waitForSnack(QStringLiteral("Record the patient's consent to being consulted this way — spoken counts."));
    EXPECT_EQ(column(QStringLiteral("consultation_mode")), QStringLiteral("audio"));
    EXPECT_EQ(note->box(0)->text(), QStringLiteral("Typed, not saved"));
    // The advisory appears after the reload that the change of mode waits for, so it gets a wait
    // of its own.
    waitUntil([&] { return !labels(note, QStringLiteral("encounter-note-advisory-headline")).isEmpty(); });
    EXPECT_EQ(labels(note, QStringLiteral("encounter-note-advisory-headline")),
              QStringList{QStringLiteral("Phone call, first consultation: List O.")});
    EXPECT_EQ(chipLabels(note), (QStringList{QStringLiteral("List O — open"), QStringLiteral("List A — not in this consultation"),
                                             QStringLiteral("List B — not in this consultation"),
                                             QStringLiteral("Prohibited list — not in this consultation")}));
    EXPECT_TRUE(labels(note, QStringLiteral("encounter-note-list-sentence"))
                    .contains(QStringLiteral("List A needs a video consultation. This one is phone call.")));
    // The change of mode queued one event. After the second tap on the same chip the count has to
    // stay there, so an unchanged mode sends nothing to the other devices.
    EXPECT_EQ(appointmentEvents(), events + 1);

    // Tapping the stored mode again writes nothing.
    note->modeChips().at(2)->click();
    QTest::qWait(20);
    EXPECT_EQ(appointmentEvents(), events + 1);
    EXPECT_TRUE(note->modeChips().at(2)->isChecked());

    // A phone visit dials the number in international form.
    auto* call = note->findChild<ClinicalButton*>(QStringLiteral("encounter-note-contact"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->label(), QStringLiteral("Call the patient"));
    call->activate();
    waitUntil([&] { return !urls->opened().isEmpty(); });
    // The ten stored digits are dialled with +91 in front of them.
    EXPECT_EQ(urls->opened(), QStringList{QStringLiteral("tel:+919876543210")});

    // A video visit opens the click-to-chat link with the opening line (the web client refused).
    urls->refuseHost(QStringLiteral("web.whatsapp.com"));
    // The web client was refused just above, so the hand-off has to move on to its second address
    // when the chat is opened.
    andReload(note, [&] { note->modeChips().at(1)->click(); });
    waitUntil([&] { return note->findChild<ClinicalButton*>(QStringLiteral("encounter-note-contact")) != nullptr; });
    auto* chat = note->findChild<ClinicalButton*>(QStringLiteral("encounter-note-contact"));
    EXPECT_EQ(chat->label(), QStringLiteral("Open WhatsApp to the patient"));
    chat->activate();
    // The third entry is the one wanted: index 0 is the earlier phone call, 1 the refused web
    // client and 2 the click-to-chat link.
    waitUntil([&] { return urls->opened().size() >= 3; });
    const QString line = QStringLiteral("Dr. Meera Iyer here. Ready for your video consultation whenever you are.");
    EXPECT_EQ(urls->opened().at(2), QStringLiteral("https://wa.me/919876543210?text=") + WhatsAppLauncher::encodeComponent(line));
    shot(QStringLiteral("visit-note-video"));

    // A follow-up by video opens List O, A and B.
    book(kEarlier, ClinicDateTime::local(2028, 2, 1, 9, 30));
    // Signing the earlier visit is what makes the one under test a follow-up; the booking alone is
    // not relied on here.
    service->records().visitNotes().signEncounterNote(kEarlier, QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213"));
    nav->popRouteOf(note, std::nullopt);
    // Opened anew so that the history is read with the earlier visit in it. Whether this is a
    // first consultation is found out after the load, hence the waits that follow.
    note = open();
    waitUntil([&] { return !note->firstConsultation(); });
    waitUntil([&] { return !labels(note, QStringLiteral("encounter-note-advisory-headline")).isEmpty(); });
    EXPECT_EQ(labels(note, QStringLiteral("encounter-note-advisory-headline")),
              QStringList{QStringLiteral("Video call, follow-up: List O, List A, List B.")});

    // "In person" writes in_person and shows no consent reminder.
    if (auto* current = ClinicalSnackbar::current(window.get()))
        current->dismiss();
    andReload(note, [&] { note->modeChips().at(0)->click(); });
    EXPECT_EQ(column(QStringLiteral("consultation_mode")), QStringLiteral("in_person"));
    // The reminder should not come, so the pause gives a wrong one time to show before snack()
    // looks at the current message.
    QTest::qWait(20);
    EXPECT_NE(snack(), QStringLiteral("Record the patient's consent to being consulted this way — spoken counts."));

    // A stored phone that is not a number: the warning, and nothing opens.
    service->database()->execute(QStringLiteral("UPDATE appointments SET patient_mobile = '98765abc10', consultation_mode = 'audio' WHERE id = ?"),
                                 {kVisit});
    andReload(note, [&] { note->reload(); });
    // Taken before the press, so that the last line can show that no address was asked for.
    const int opened = urls->opened().size();
    waitUntil([&] { return note->findChild<ClinicalButton*>(QStringLiteral("encounter-note-contact")) != nullptr; });
    note->findChild<ClinicalButton*>(QStringLiteral("encounter-note-contact"))->activate();
    waitForSnack(QStringLiteral("This patient's stored phone number is invalid or missing. Repair it before contacting them."));
    EXPECT_EQ(urls->opened().size(), opened);
}

TEST_F(EncounterNoteScreen_, StartingFromTheLastVisitAndTheSummary)
{
    addPatient(QStringLiteral("9876543210"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    auto* note = open();
    // No earlier visit exists yet, so the button answers with a message and leaves the boxes
    // alone.
    note->button(QStringLiteral("last-visit"))->activate();
    waitForSnack(QStringLiteral("There is no signed visit to copy from yet."));

    book(kEarlier, ClinicDateTime::local(2028, 2, 1, 9, 30));
    service->records().visitNotes().saveEncounterNote(kEarlier, QStringLiteral("Knee pain"), QString(), QStringLiteral("OA knee"),
                                                      QStringLiteral("Physiotherapy"), QString());
    // Moved between the save and the signature, so that the earlier visit carries its own signing
    // time. That time, 11:15, is the one named in the message after copying.
    clock->setLocal(2028, 2, 1, 11, 15);
    service->records().visitNotes().signEncounterNote(kEarlier, QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213"));
    note->box(0)->setText(QStringLiteral("Review"));
    note->button(QStringLiteral("last-visit"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    press(QStringLiteral("Copy it in"));
    waitForSnack(QStringLiteral("Copied from 01 Feb 2028, 11:15 AM. Edit it, then save."));
    // Copied text is added below what is already typed, with one line break between them. Into an
    // empty box it goes as it is, and the empty objective section adds nothing, not even a line
    // break.
    EXPECT_EQ(note->box(0)->text(), QStringLiteral("Review\nKnee pain"));
    EXPECT_EQ(note->box(2)->text(), QStringLiteral("OA knee"));
    EXPECT_EQ(note->box(1)->text(), QString());

    // Signed with a long plan: the summary offers chips for sections with text and shares a PDF.
    QString plan;
    for (int i = 1; i <= 60; ++i)
        plan += QStringLiteral("Step %1: walk for twenty minutes twice a day and ice the knee after.\n").arg(i);
    note->box(3)->setText(plan);
    // Set while the note is open, so the signing has to read the profile when the button is
    // pressed and not keep the one from the time of opening.
    setProfile(QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 48213"), QString());
    note->button(QStringLiteral("sign"))->activate();
    andReload(note, [&] { press(QStringLiteral("Sign")); });
    // The slash and the colon cannot safely stand in a file name, so they should come out as
    // underscores below. The id is changed in the table after signing, and the reload brings it
    // into the open screen.
    service->database()->execute(QStringLiteral("UPDATE appointments SET patient_id = 'P12/ABCD:2345' WHERE id = ?"), {kVisit});
    andReload(note, [&] { note->reload(); });
    note->button(QStringLiteral("summary"))->activate();
    waitUntil([&] { return qobject_cast<AfterVisitSummaryScreen*>(nav->topRoute()) != nullptr; });
    auto* summary = qobject_cast<AfterVisitSummaryScreen*>(nav->topRoute());
    // The profile names no clinic, so the program's own name is used.
    EXPECT_EQ(summary->summary().clinicName, QStringLiteral("Halvyra"));
    EXPECT_EQ(summary->chips().size(), 3) << "no chip for the empty objective box";
    EXPECT_EQ(summary->chosen(), AfterVisitSummary::defaultChoice());
    summary->printButton()->activate();
    // The print button hands over the job's name and writes no file, so the first saved file
    // further down belongs to the share button.
    EXPECT_EQ(previews, QStringList{QStringLiteral("visit-summary-P12_ABCD_2345.pdf")});
    summary->shareButton()->activate();
    // Waits for the file and for the screen to finish, because the path is recorded before the
    // screen's own work has ended.
    waitUntil([&] { return !savedFiles.isEmpty() && !summary->isBusy(); });
    EXPECT_EQ(QFileInfo(savedFiles.first()).fileName(), QStringLiteral("visit-summary-P12_ABCD_2345.pdf"));
    QFile pdf(savedFiles.first());
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.readAll().startsWith("%PDF"));
    shot(QStringLiteral("visit-summary"));
}

// The A5 flow: headings in S, O, A, P order whatever the choice order, a page count on every
// footer, embedded faces and a Devanagari name, read back with the poppler tools when present.
TEST(AfterVisitDocument, ALongPlanRunsOnToASecondPageWithItsFooter)
{
    // The summary is built from a row made by hand, so this test needs no database and none of the
    // fixture above.
    JsonObject row{{"note_subjective", QStringLiteral("Knee pain for a week")},
                   {"note_objective", QStringLiteral("Crepitus, no effusion")},
                   {"note_assessment", QStringLiteral("Osteoarthritis of the knee")},
                   {"note_signed_by", QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213")}};
    QString plan;
    for (int i = 1; i <= 40; ++i)
        plan += QStringLiteral("Step %1: walk for twenty minutes twice a day.\n").arg(i);
    row.insert(QStringLiteral("note_plan"), plan);
    // The clinic's name is two spaces, which counts as no name, so the program's own name takes
    // its place.
    const AfterVisitSummary summary = AfterVisitSummary::fromEncounter(
        row, QStringLiteral("  "), QStringLiteral("080 4000 1234"), QStringLiteral("आशा राव"), QStringLiteral("P12-ABCD2345"),
        QStringLiteral("14 Mar 2028, 12:00 AM"));
    EXPECT_EQ(summary.clinicName, QStringLiteral("Halvyra"));
    EXPECT_EQ(summary.shareFileName(), QStringLiteral("visit-summary-P12-ABCD2345.pdf"));
    // The plan is put in first and the subjective section second. The blocks still have to start
    // with the subjective heading, since their order belongs to the document and not to the
    // choice.
    QSet<AfterVisitSection> chosen{AfterVisitSection::plan};
    chosen.insert(AfterVisitSection::subjective);
    const QList<AfterVisitBlock> blocks = summary.blocks(chosen);
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks.first().heading, QStringLiteral("What you told us"));

    const QByteArray bytes = AfterVisitDocument::pdf(summary, {AfterVisitSection::subjective, AfterVisitSection::objective,
                                                               AfterVisitSection::assessment, AfterVisitSection::plan});
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/summary.pdf");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    // Closed before the outside tools open the file, so that the buffered bytes are on disk.
    out.close();
    if (const QString keep = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !keep.isEmpty()) {
        QDir().mkpath(keep);
        // Removed first because QFile::copy does not replace an existing file.
        QFile::remove(keep + QStringLiteral("/visit-summary.pdf"));
        QFile::copy(path, keep + QStringLiteral("/visit-summary.pdf"));
    }
    // Placed after the checks that need no outside tool, so a machine without them still tests the
    // file name, the section order and the making of the PDF before the rest is skipped.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        GTEST_SKIP() << "poppler-utils are not installed";
    QProcess text;
    // The last argument sends the text to standard output, from where it is read below, and
    // -layout keeps it in its place on the page.
    text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    ASSERT_TRUE(text.waitForFinished());
    const QString read = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(read.contains(QStringLiteral("Page 1 of 2"))) << read.toStdString();
    EXPECT_TRUE(read.contains(QStringLiteral("Page 2 of 2")));
    EXPECT_FALSE(read.contains(QStringLiteral("Page 3")));
    const qsizetype s = read.indexOf(QStringLiteral("What you told us"));
    const qsizetype o = read.indexOf(QStringLiteral("What we examined"));
    const qsizetype a = read.indexOf(QStringLiteral("What we found"));
    const qsizetype p = read.indexOf(QStringLiteral("What to do next"));
    // indexOf() gives -1 for a heading that is not found. Testing the first for zero or more is
    // enough: each of the others has to be greater than the one before, so a -1 among them fails
    // too.
    EXPECT_TRUE(s >= 0 && s < o && o < a && a < p) << read.toStdString();
    EXPECT_TRUE(read.contains(QStringLiteral("Step 40: walk")));
    EXPECT_TRUE(read.contains(QStringLiteral("A summary of your visit. Not a prescription.")));
    EXPECT_TRUE(read.contains(QStringLiteral("Halvyra")));

    QProcess fonts;
    fonts.start(QStringLiteral("pdffonts"), {path});
    ASSERT_TRUE(fonts.waitForFinished());
    // The first two lines of the tool's output are the column titles and the rule below them, so
    // the fonts start at the third.
    const QStringList lines = QString::fromUtf8(fonts.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).mid(2);
    ASSERT_FALSE(lines.isEmpty());
    bool devanagari = false;
    for (const QString& line : lines) {
        EXPECT_TRUE(line.contains(QStringLiteral(" yes "))) << "every face is embedded: " << line.toStdString();
        devanagari = devanagari || line.contains(QStringLiteral("Devanagari"));
    }
    EXPECT_TRUE(devanagari) << "the patient's Hindi name is set in the Devanagari face";
    // The printer path paints the same flow (here a printer writing a PDF file).
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString printed = dir.path() + QStringLiteral("/printed.pdf");
    printer.setOutputFileName(printed);
    // Forty lines of plan fill two pages by themselves, and print() returns that number of pages.
    // The text read back below confirms the same count in the footer.
    EXPECT_EQ(AfterVisitDocument::print(printer, summary, {AfterVisitSection::plan}), 2);
    QProcess printedText;
    printedText.start(QStringLiteral("pdftotext"), {printed, QStringLiteral("-")});
    ASSERT_TRUE(printedText.waitForFinished());
    const QString printedRead = QString::fromUtf8(printedText.readAllStandardOutput());
    EXPECT_TRUE(printedRead.contains(QStringLiteral("Page 2 of 2")));
    EXPECT_FALSE(printedRead.contains(QStringLiteral("What you told us"))) << "only the chosen section";

    QProcess size;
    size.start(QStringLiteral("pdfinfo"), {path});
    ASSERT_TRUE(size.waitForFinished());
    const QString info = QString::fromUtf8(size.readAllStandardOutput());
    // The tool puts the name of a known paper size in brackets after the measurements, so this
    // checks the page size by name.
    EXPECT_TRUE(info.contains(QStringLiteral("(A5)"))) << info.toStdString();
}

}  // namespace

// Dispensing: what the store room cannot issue is said, not offered; the patient's allergy
// answer is read again before the write, and a changed answer stops it with nothing recorded.
TEST_F(EncounterNoteScreen_, DispensingOffersWhatCanBeIssuedAndRechecksTheAllergyAnswerBeforeTheWrite)
{
    addPatient(QStringLiteral("9876543210"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    auto stock = std::make_shared<RecordingStockRoom>();
    // Replaced before the note is opened, and plugged again so that the launcher table works from
    // the same store room.
    visits.stock = stock;
    VisitScreensWiring::plugLaunchers(visits);
    auto* note = open();
    ClinicalButton* dispense = note->button(QStringLiteral("dispense"));
    ASSERT_TRUE(dispense->isEnabled());
    EXPECT_TRUE(labels(note, QStringLiteral("encounter-note-stock")).isEmpty());
    // For the cases in which the store room has nothing to give. It waits for the message and then
    // for the dispensing to end, because the button is disabled in between and the next press
    // would be lost. A dialog still open at that point would mean that an empty choice was
    // offered.
    const auto dispenseAndWait = [&](const QString& message) {
        dispense->activate();
        waitForSnack(message);
        waitUntil([&] { return !note->isDispensing(); });
        EXPECT_EQ(topDialog(), nullptr) << "nothing to choose from: no dialog";
    };

    dispenseAndWait(QStringLiteral("The store room is empty. Add items from Settings."));
    using Item = NoteStockRoom::Item;
    using Batch = NoteStockRoom::Batch;
    // The only batch expires today: expired.
    stock->setItems({Item{QStringLiteral("item-1"), QStringLiteral("Paracetamol 500 mg"), QStringLiteral("tablet"), 0,
                          {Batch{QStringLiteral("b-old"), QStringLiteral("PX1"), 20, QDate(2028, 3, 14)}}}});
    dispenseAndWait(QStringLiteral("Nothing in the store room can be dispensed — every batch is empty or expired."));

    // One item has an empty batch and must not be offered. The other lists the expired batch ahead
    // of the good one, so choosing simply the first batch would give the wrong answer.
    stock->setItems({Item{QStringLiteral("item-2"), QStringLiteral("Cetirizine 10 mg"), QString(), 0,
                          {Batch{QStringLiteral("b-empty"), QString(), 0, std::nullopt}}},
                     Item{QStringLiteral("item-1"), QStringLiteral("Paracetamol 500 mg"), QStringLiteral("tablet"), 30,
                          {Batch{QStringLiteral("b-old"), QStringLiteral("PX1"), 20, QDate(2028, 3, 14)},
                           Batch{QStringLiteral("b-good"), QStringLiteral("PX2"), 30, QDate(2028, 6, 1)}}}});
    // Goes from the button through the list of items to the question about the quantity, and
    // returns that field, or null if it did not appear. The second dialog takes the place of the
    // first, so the field is looked up afresh on each turn of the wait. The field belongs to the
    // dialog and is used before the dialog closes.
    const auto chooseParacetamol = [&]() -> ClinicalTextField* {
        dispense->activate();
        press(QStringLiteral("Paracetamol 500 mg — 30 left"));
        ClinicalTextField* quantity = nullptr;
        waitUntil([&] {
            quantity = topDialog() ? topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-stock-quantity"))
                                   : nullptr;
            return quantity != nullptr;
        });
        return quantity;
    };
    dispense->activate();
    waitUntil([&] { return topDialog() && buttonIn(topDialog(), QStringLiteral("Cancel")); });
    EXPECT_NE(buttonIn(topDialog(), QStringLiteral("Paracetamol 500 mg — 30 left")), nullptr);
    EXPECT_EQ(buttonIn(topDialog(), QStringLiteral("Cetirizine 10 mg — 0 left")), nullptr) << "nothing to issue, not offered";
    // While one dispensing is open the button stays off, so the same stock cannot be given out
    // from two dialogs at once. Cancelling has to bring it back and record nothing.
    EXPECT_FALSE(dispense->isEnabled()) << "one dispensing at a time";
    press(QStringLiteral("Cancel"));
    waitUntil([&] { return !note->isDispensing(); });
    EXPECT_TRUE(dispense->isEnabled());
    EXPECT_TRUE(stock->issues().isEmpty());

    ClinicalTextField* quantity = chooseParacetamol();
    ASSERT_NE(quantity, nullptr);
    // The unit is put in the plural for the label, "tablet" becoming "tablets", and the field
    // starts at 1.
    EXPECT_EQ(quantity->label(), QStringLiteral("Quantity (tablets)"));
    EXPECT_EQ(quantity->text(), QStringLiteral("1"));
    EXPECT_EQ(labels(topDialog(), QString()).filter(QStringLiteral(" left")),
              QStringList{QStringLiteral("30 left in batch PX2, expires 01 Jun 2028.")});
    // The spaces around the number are ignored: " 2 " is recorded as 2.
    quantity->setText(QStringLiteral(" 2 "));
    press(QStringLiteral("Dispense"));
    waitForSnack(QStringLiteral("2 Paracetamol 500 mg recorded against this visit."));
    // The parts are batch, visit, item, patient and quantity, as joined in dispense(). The batch
    // shows that the expired one listed first was passed over.
    EXPECT_EQ(stock->issues(), QStringList{QStringLiteral("b-good|") + kVisit + QStringLiteral("|item-1|P1234|2")});

    // Letters are no quantity: the store room's refusal is shown as it stands.
    quantity = chooseParacetamol();
    ASSERT_NE(quantity, nullptr);
    // The word reaches the store room as a number below one, because the message that follows is
    // the one its dispense() returns. The number of issues stays at 1.
    quantity->setText(QStringLiteral("two"));
    press(QStringLiteral("Dispense"));
    waitForSnack(QStringLiteral("The quantity has to be at least one."));
    EXPECT_EQ(stock->issues().size(), 1);

    // The allergy answer is cleared on another screen while the quantity is asked.
    quantity = chooseParacetamol();
    ASSERT_NE(quantity, nullptr);
    // The same patient is saved again with an empty allergy list while the dialog is open. The
    // answer was good when the dispensing began, so reading it once more just before the write is
    // the step that can catch the change.
    addPatient(QStringLiteral("9876543210"), QStringLiteral("[]"));
    press(QStringLiteral("Dispense"));
    waitForSnack(QStringLiteral("Cannot dispense until the allergy answer is recorded as known or no known. Verify before "
                                "dispensing."));
    waitUntil([&] { return !note->isDispensing(); });
    EXPECT_EQ(stock->issues().size(), 1) << "nothing is written after the answer changed";
    // The screen takes over the new answer as well, and both actions are disabled until an answer
    // is recorded again.
    EXPECT_FALSE(dispense->isEnabled());
    EXPECT_FALSE(note->button(QStringLiteral("prescribe"))->isEnabled());
}

// The program's store room behind the note: the first-expiring batch that can go is offered,
// the issue is a stock_issue document tied to the visit and the patient, and what is left drops.
TEST_F(EncounterNoteScreen_, DispensingFromTheClinicStoreRoomRecordsTheIssueAgainstTheVisit)
{
    addPatient(QStringLiteral("9876543210"));
    book(kVisit, ClinicDateTime::local(2028, 3, 14, 9, 30));
    // Works on the same service as the screen, so the test's deliveries show up in the note and
    // the note's issue can be read back here.
    StockStore store(*service);
    const std::optional<StockItem> para = store.saveItem(QStringLiteral("Paracetamol 500 mg"), 0, QStringLiteral("tablet"));
    ASSERT_TRUE(para);
    ASSERT_TRUE(store.receive(QStringLiteral("PX1"), ClinicDateTime::local(2028, 3, 14), para->id, 20));  // expires today
    // A batch with no expiry date, received before the one that should be offered. The choice must
    // follow the expiry and put dated stock ahead of undated, not follow the order of receipt.
    ASSERT_TRUE(store.receive(QStringLiteral("PX3"), std::nullopt, para->id, 50));
    const std::optional<StockBatch> good = store.receive(QStringLiteral("PX2"), ClinicDateTime::local(2028, 6, 1), para->id, 30);
    ASSERT_TRUE(good);
    auto* note = open();
    ClinicalButton* dispense = note->button(QStringLiteral("dispense"));
    ASSERT_TRUE(dispense->isEnabled());
    dispense->activate();
    // The count is the usable stock over the batches: 50 without a date and 30 with a later one
    // make 80. The 20 that expire today are left out.
    waitUntil([&] { return topDialog() && buttonIn(topDialog(), QStringLiteral("Paracetamol 500 mg — 80 left")); });
    press(QStringLiteral("Paracetamol 500 mg — 80 left"));
    ClinicalTextField* quantity = nullptr;
    waitUntil([&] {
        quantity = topDialog() ? topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-stock-quantity")) : nullptr;
        return quantity != nullptr;
    });
    EXPECT_EQ(labels(topDialog(), QString()).filter(QStringLiteral(" left")),
              QStringList{QStringLiteral("30 left in batch PX2, expires 01 Jun 2028.")});
    // One more than the offered batch holds, though 80 are left in total. An issue comes from a
    // single batch, so it is refused and not split over two.
    quantity->setText(QStringLiteral("31"));
    press(QStringLiteral("Dispense"));
    waitForSnack(QStringLiteral("Only 30 left in that batch."));
    waitUntil([&] { return !note->isDispensing(); });
    EXPECT_TRUE(store.issues().isEmpty());

    dispense->activate();
    waitUntil([&] { return topDialog() && buttonIn(topDialog(), QStringLiteral("Paracetamol 500 mg — 80 left")); });
    press(QStringLiteral("Paracetamol 500 mg — 80 left"));
    waitUntil([&] {
        quantity = topDialog() ? topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-stock-quantity")) : nullptr;
        return quantity != nullptr;
    });
    quantity->setText(QStringLiteral("2"));
    press(QStringLiteral("Dispense"));
    waitForSnack(QStringLiteral("2 Paracetamol 500 mg recorded against this visit."));
    const QList<StockIssue> issues = store.issues();
    ASSERT_EQ(issues.size(), 1);
    // Compared with the id returned at delivery, so the stock went out of the batch that the
    // dialog named.
    EXPECT_EQ(issues[0].batchId, good->id);
    EXPECT_EQ(issues[0].encounterId, kVisit);
    EXPECT_EQ(issues[0].patientId, kPatient);
    EXPECT_EQ(issues[0].quantity, 2);
    const QList<ItemStanding> overview = store.overview();
    ASSERT_EQ(overview.size(), 1);
    // The 80 usable tablets less the 2 just issued.
    EXPECT_EQ(overview[0].usable(), 78);
    // The issue is also looked for as a stored document under the patient's number, which ties it
    // to the patient's record and not just to the store room's own list.
    EXPECT_EQ(service->database()
                  ->queryValue(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = 'stock_issue' AND patient_id = ?1"),
                               {kPatient})
                  .toInteger(),
              1);
}

namespace {

// Every page's text of a PDF, and the file kept for a look when HALVYRA_SCREENSHOT_DIR is set.
QStringList pdfPages(const QByteArray& bytes, const QString& keepAs)
{
    // The copy is for looking at and does not affect the result: if the file cannot be opened, the
    // pages are still read from memory below.
    if (const QString keep = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !keep.isEmpty()) {
        QDir().mkpath(keep);
        QFile out(keep + u'/' + keepAs + QStringLiteral(".pdf"));
        if (out.open(QIODevice::WriteOnly))
            out.write(bytes);
    }
    // Declared before the document, so that it is destroyed after it: the document reads from this
    // buffer. It also has to be open before it is loaded.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    QStringList pages;
    // A document that could not be loaded has no pages and gives an empty list, so callers check
    // the list before they use its first or last page.
    for (int i = 0; i < document.pageCount(); ++i)
        pages << document.getAllText(i).text();
    return pages;
}

// Two tests on a text. The first looks for pieces of a file name: a known extension, an underscore
// with six or more digits, or the start of a UUID. The second matches a text made up wholly of
// lower-case words joined by underscores. "digital_prescription_v2" is caught by the second, while
// "Digital prescription" passes both.
bool readsAsFileOrCode(const QString& text)
{
    static const QRegularExpression file(QStringLiteral("\\.(json|pdf|jpe?g|png|txt)\\b|_[0-9]{6,}|[0-9a-f]{8}-[0-9a-f]{4}-"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression code(QStringLiteral("^[a-z][a-z0-9]*(_[a-z0-9]+)+$"));
    return file.match(text).hasMatch() || code.match(text.trimmed()).hasMatch();
}

}  // namespace

// A clinic's day on paper. The doctor profile names the clinic; a patient with a tagged chart
// number is seen at a booked 10:00, the note is typed (Back asks before dropping it), saved,
// signed and added to; then the summary, a certificate, a signed consent and a prescription are
// made as their screens make them. Every page carries the clinic and the one chart number the
// hub shows; no row of the hub or the timeline reads as a file name or a stored type; and the
// patient's copy of the record holds the addendum, the street address and the history.
TEST_F(EncounterNoteScreen_, ADoctorsDayPutsTheClinicAndOneNumberOnEveryPaper)
{
    using F = DoctorProfile::Field;
    // Unlike the shorter profiles above, this one names the clinic, its address and phone, and the
    // Hindi names, because each of them is looked for on a paper below.
    const DoctorProfile profile = DoctorProfile()
                                      .with(F::doctorName, QStringLiteral("Dr. Meera Iyer"))
                                      .with(F::doctorNameHindi, QStringLiteral("डॉ. मीरा अय्यर"))
                                      .with(F::clinicName, QStringLiteral("Shanti Clinic"))
                                      .with(F::clinicNameHindi, QStringLiteral("शांति क्लिनिक"))
                                      .with(F::clinicFullAddress, QStringLiteral("12 MG Road, Pune 411001"))
                                      .with(F::clinicPhone, QStringLiteral("+91 98200 11111"))
                                      .with(F::qualification, QStringLiteral("MBBS, MD"))
                                      .with(F::registrationNumber, QStringLiteral("MMC 48213"))
                                      .with(F::registrationCouncil, QStringLiteral("Maharashtra Medical Council"));
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    service->saveSetting(QStringLiteral("doctor_profile"), profile.toJson());
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Consulting room"));
    // The full number, while the row also holds the shorter display number "P1". A page that
    // printed the short one would fail the checks, since they look for the full text.
    const QString number = QStringLiteral("P1-WHTFGCHG");
    const QString name = QStringLiteral("Asha Rao");
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
    fields.insert(QStringLiteral("display_number"), SyncStoredValue(QStringLiteral("P1")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
    fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9876543210")));
    fields.insert(QStringLiteral("address"), SyncStoredValue(QStringLiteral("221 Baker Lane, Kothrud")));
    fields.insert(QStringLiteral("medical_history"), SyncStoredValue(QStringLiteral("Asthma since childhood")));
    fields.insert(QStringLiteral("allergies"), SyncStoredValue(QStringLiteral("[]")));
    // An empty list together with this mark is a recorded answer of no known allergies. Without
    // the mark, the empty list would count as not answered.
    fields.insert(QStringLiteral("no_known_drug_allergies"), SyncStoredValue(1));
    ASSERT_TRUE(patientEnv.records()->upsertPatient(fields));
    AppointmentRecords::NewAppointment visit;
    visit.id = kVisit;
    // The date is stored at midnight and the hour in its own field. The summary has to join the
    // two; taking the date alone would print 12:00 AM in place of the booked 10:00.
    visit.date = ClinicDateTime::local(2028, 3, 14, 0, 0);
    visit.appointmentTime = QStringLiteral("10:00");
    visit.patientId = number;
    visit.patientName = name;
    visit.patientMobile = QStringLiteral("9876543210");
    service->records().appointments().insertAppointment(visit, *service->records().captureBinding());

    // The note: Back with unsaved text asks, and "Keep writing" keeps the text and the page.
    EncounterNoteScreen* note = open();
    // The page speaks to a desktop: no touch gestures, no phone, no other system's keys.
    static const QRegularExpression notHere(QStringLiteral("\\bTap\\b|swipe|recent apps|this phone|Windows key"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Set by the loop when a label mentions voice typing, so one pass checks both that unsuitable
    // wording is absent and that this advice is there.
    bool dictation = false;
    for (ClinicalTextLabel* l : note->findChildren<ClinicalTextLabel*>()) {
        EXPECT_FALSE(notHere.match(l->text()).hasMatch()) << l->text().toStdString();
        dictation |= l->text().contains(QStringLiteral("voice typing"));
    }
    EXPECT_TRUE(dictation) << "the page names the desktop's own dictation";
    note->box(0)->setText(QStringLiteral("Wheeze for two days"));
    // The call returns false because the page stays: the unsaved text brings up a question instead
    // of letting the page go.
    EXPECT_FALSE(nav->maybePop());
    waitUntil([&] { return topDialog() != nullptr; });
    press(QStringLiteral("Keep writing"));
    waitUntil([&] { return nav->topRoute() == note; });
    EXPECT_EQ(note->box(0)->text(), QStringLiteral("Wheeze for two days"));
    note->box(2)->setText(QStringLiteral("Acute asthma, mild"));
    note->box(3)->setText(QStringLiteral("Salbutamol inhaler as needed"));
    andReload(note, [&] { note->button(QStringLiteral("save"))->activate(); });
    // The save clears the mark, so leaving the page later does not raise the question again.
    EXPECT_FALSE(note->hasUnsavedText());
    note->button(QStringLiteral("sign"))->activate();
    andReload(note, [&] { press(QStringLiteral("Sign")); });
    note->button(QStringLiteral("addendum"))->activate();
    waitUntil([&] { return topDialog() != nullptr; });
    topDialog()->findChild<ClinicalTextField*>(QStringLiteral("encounter-note-addendum-text"))
        ->setText(QStringLiteral("Peak flow rechecked: 380"));
    andReload(note, [&] { press(QStringLiteral("Add")); });

    // The summary: the clinic and its address, the chart number, and the booked 10:00.
    note->button(QStringLiteral("summary"))->activate();
    waitUntil([&] { return qobject_cast<AfterVisitSummaryScreen*>(nav->topRoute()) != nullptr; });
    auto* summaryScreen = qobject_cast<AfterVisitSummaryScreen*>(nav->topRoute());
    // Built from the summary that the open screen holds, so the page is made of what the user
    // would print or share, with the sections chosen by default.
    const QStringList summary =
        pdfPages(AfterVisitDocument::pdf(summaryScreen->summary(), AfterVisitSummary::defaultChoice()), QStringLiteral("summary"));
    ASSERT_FALSE(summary.isEmpty());
    EXPECT_TRUE(summary.first().contains(QStringLiteral("Shanti Clinic"))) << summary.first().toStdString();
    EXPECT_TRUE(summary.first().contains(QStringLiteral("12 MG Road, Pune 411001")));
    EXPECT_TRUE(summary.first().contains(QStringLiteral("Phone: +91 98200 11111")));
    EXPECT_TRUE(summary.first().contains(QStringLiteral("No. ") + number));
    EXPECT_TRUE(summary.first().contains(QStringLiteral("14 Mar 2028, 10:00 AM"))) << summary.first().toStdString();
    // The clinic has a name of its own here, so the program's name, which fills in for an unnamed
    // clinic, must not be on a page.
    EXPECT_FALSE(summary.join(u' ').contains(QStringLiteral("Halvyra")));
    nav->maybePop();

    // A certificate, as its screen sets it up: the doctor's qualification and council too.
    CertificateFiling::Dependencies certificateDeps;
    // The readers go to the same service that holds the profile, so the names on the certificate
    // come from the stored settings and not from the test.
    certificateDeps.doctorProfile = [this] { return service->getDoctorProfile(); };
    certificateDeps.getSetting = [this](const QString& key) { return service->getSetting(key); };
    certificateDeps.clock = clock;
    const CertificateFiling::Setup setup = CertificateFiling(certificateDeps).setup(number, name);
    CertificateTemplate sickLeave;
    sickLeave.id = QStringLiteral("sick_leave");
    sickLeave.title = QStringLiteral("Medical certificate");
    const QStringList certificate = pdfPages(
        CertificateDocument::pdf(QStringLiteral("Ms Asha Rao (") + number + QStringLiteral(") needs rest for three days."),
                                 setup.identity, sickLeave),
        QStringLiteral("certificate"));
    ASSERT_FALSE(certificate.isEmpty());
    for (const QString& expected : {QStringLiteral("Shanti Clinic"), QStringLiteral("12 MG Road"), number,
                                    QStringLiteral("MBBS, MD"), QStringLiteral("Reg. No. MMC 48213, Maharashtra Medical Council")})
        EXPECT_TRUE(certificate.last().contains(expected)) << expected.toStdString() << "\n" << certificate.last().toStdString();

    // A signed consent whose notice runs past the first page: the signed page repeats what was
    // agreed, so the signature never stands apart from the words.
    LocalPatientConsentFormPersistence::Dependencies consentDeps;
    consentDeps.doctorProfile = [this] { return service->getDoctorProfile(); };
    const LocalPatientConsentFormPersistence consentFiling(consentDeps);
    PrivacyNotice notice = PrivacyNotice::builtIn();
    // Twelve sections with the sentence repeated twelve times in each make the notice long enough
    // to need another page. The check for at least two pages below depends on it.
    for (int i = 0; i < 12; ++i)
        notice.items.append({QStringLiteral("Section %1").arg(i), QStringLiteral("Every word of this notice. ").repeated(12),
                             QString()});
    // One stroke through four points, which lie inside the 260 by 90 canvas given with it.
    const CapturedSignature signature = CapturedSignature::fromCanvas(
        {CapturedSignature::Stroke{QPointF(10, 10), QPointF(60, 40), QPointF(120, 20), QPointF(200, 70)}}, 260, 90);
    const QStringList consent = pdfPages(
        ConsentFormPdf::buildConsentFormPdf(QString(),
                                            {consentFiling.clinicName(), name, number, QStringLiteral("14 Mar 2028"),
                                             consentFiling.clinicLines()},
                                            notice, {ConsentPurpose::treatment, ConsentPurpose::photography}, signature),
        QStringLiteral("consent"));
    ASSERT_GE(consent.size(), 2);
    EXPECT_TRUE(consent.first().contains(QStringLiteral("Shanti Clinic")));
    EXPECT_TRUE(consent.first().contains(QStringLiteral("12 MG Road, Pune 411001")));
    EXPECT_TRUE(consent.first().contains(number));
    EXPECT_TRUE(consent.last().contains(QStringLiteral("Signed")));
    EXPECT_TRUE(consent.last().contains(QStringLiteral("I agree to the following:")));
    // The sentence is asked for from the same function that words the consent, so a change in
    // wording does not break this check as long as the page uses it too.
    EXPECT_TRUE(consent.last().contains(consentSentence(ConsentPurpose::photography, QString())));
    EXPECT_TRUE(consent.last().contains(number));

    // A prescription as filed.
    const JsonObject rx{{"patient_name", name},
                        {"patient_id", number},
                        {"date", "2028-03-14T10:20:00"},
                        {"diagnosis", "Acute asthma"},
                        {"medicines", JsonArray{JsonObject{{"name", "Salbutamol inhaler"}, {"dosage", "2 puffs"}}}}};
    // The prescription's own data carries no clinic, so its name on the page has to come from the
    // profile passed beside it.
    const QStringList prescription = pdfPages(PrescriptionPdf::pdf(rx, service->getDoctorProfile(), QStringLiteral("Rx")),
                                              QStringLiteral("prescription"));
    ASSERT_FALSE(prescription.isEmpty());
    EXPECT_TRUE(prescription.first().contains(QStringLiteral("Shanti Clinic")));
    EXPECT_TRUE(prescription.first().contains(number));
    // The Hindi names the profile gives stand beside the English ones on the papers that print
    // the clinic's name. (The text read back from a PDF loses conjuncts and the pre-base vowel
    // sign, so each name is looked for by a part that reads back whole.)
    const QString doctorHindi = QStringLiteral("डॉ. मीरा"), clinicHindi = QStringLiteral("शां");
    // Pairs a paper with the names expected on it. The page is a reference into a list that lives
    // until the end of the test. The doctor's Hindi name is looked for on the prescription and the
    // clinic's on all four papers.
    const struct {
        const char* paper;
        const QString& page;
        QStringList names;
    } hindi[] = {
        {"prescription", prescription.first(), {doctorHindi, clinicHindi}},
        {"summary", summary.first(), {clinicHindi}},
        {"certificate", certificate.first(), {clinicHindi}},
        {"consent", consent.first(), {clinicHindi}},
    };
    for (const auto& h : hindi)
        for (const QString& expected : h.names)
            EXPECT_TRUE(h.page.contains(expected)) << h.paper << ": " << expected.toStdString() << "\n" << h.page.toStdString();

    // What the day filed, as the stores name it.
    LocalDocumentStore& documents = service->localDocuments();
    LocalDocumentSaveOptions rxOptions;
    rxOptions.fileContent = QString::fromUtf8(JsonWriter::write(JsonValue(rx)));
    // Filed under a stored type and a numbered file name on purpose. Both would be caught by
    // readsAsFileOrCode(), so the hub and the timeline have to turn them into words before they
    // show them.
    ASSERT_TRUE(documents.saveLocalDocument(QStringLiteral("digital_prescription_v2"), QStringLiteral("digital_1836881400000.json"),
                                            LocalDocumentStore::kTextPayload, QStringLiteral("rx-1"), number,
                                            QStringLiteral("prescription"), rxOptions));
    // The purpose is given as a value and as text, and the whole event becomes the document's
    // content. The event's id is used again in the file name and as the document's own reference.
    ConsentEvent agreed;
    agreed.id = QStringLiteral("5b0c1a7e-8e0d-4f51-9a43-1f2e3d4c5b6a");
    agreed.patientId = number;
    agreed.purpose = ConsentPurpose::photography;
    agreed.purposeText = QStringLiteral("photography");
    agreed.granted = true;
    agreed.at = clock->now();
    agreed.noticeVersion = notice.version;
    LocalDocumentSaveOptions consentOptions;
    consentOptions.fileContent = agreed.encode();
    ASSERT_TRUE(documents.saveLocalDocument(QStringLiteral("consent"),
                                            QStringLiteral("consent_1836881400000_") + agreed.id + QStringLiteral(".json"),
                                            LocalDocumentStore::kTextPayload, agreed.id, number,
                                            QStringLiteral("consent photography"), consentOptions));

    // The hub: the number the papers print, and rows that read as sentences.
    PatientRoutes::openPatient(nav->topRoute(), number, patientEnv);
    waitUntil([&] { return qobject_cast<PatientDetailScreen*>(nav->topRoute()) != nullptr; });
    auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
    waitUntil([&] { return !hub->isLoading() && hub->shownView() != QLatin1String("loading"); });
    ASSERT_EQ(hub->shownView(), QStringLiteral("record"));
    auto* header = hub->findChild<ClinicalPageHeader*>(QStringLiteral("patient-header"));
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->subtitle().startsWith(QStringLiteral("Patient ID ") + number)) << header->subtitle().toStdString();
    // Waits for the prescription and the consent filed above, which the hub loads apart from the
    // record's header.
    waitUntil([&] { return hub->documents().size() >= 2; });
    QStringList rows;
    for (const JsonObject& row : hub->documents())
        rows << PatientHubRules::documentTitle(row);
    EXPECT_TRUE(rows.contains(QStringLiteral("Digital prescription"))) << rows.join(u'|').toStdString();
    EXPECT_TRUE(rows.contains(QStringLiteral("Agreed: Clinical photographs"))) << rows.join(u'|').toStdString();
    // Checks the titles worked out from the rows together with those the labels really show, so a
    // page that did not use the common rule would be noticed.
    for (const QString& shown : labels(hub, QStringLiteral("document-title")) + rows)
        EXPECT_FALSE(readsAsFileOrCode(shown)) << shown.toStdString();
    hub->launch(PatientHubScreen::timeline);
    auto* timeline = qobject_cast<PatientTimelineScreen*>(nav->topRoute());
    ASSERT_NE(timeline, nullptr);
    waitUntil([&] { return timeline->shownState() == QLatin1String("rows"); });
    QStringList timelineRows;
    waitUntil([&] { return !timeline->findChildren<ClinicalTextLabel*>(QStringLiteral("timeline-title")).isEmpty(); });
    // Titles and subtitles are both taken, with no filter for visibility, so rows out of sight
    // further down the page count too.
    for (const QString& key : {QStringLiteral("timeline-title"), QStringLiteral("timeline-subtitle")})
        for (ClinicalTextLabel* l : timeline->findChildren<ClinicalTextLabel*>(key))
            timelineRows << l->text();
    EXPECT_FALSE(timelineRows.isEmpty());
    for (const QString& shown : timelineRows)
        EXPECT_FALSE(readsAsFileOrCode(shown)) << shown.toStdString();
    EXPECT_TRUE(timelineRows.contains(QStringLiteral("Digital prescription"))) << timelineRows.join(u'|').toStdString();
    EXPECT_TRUE(timelineRows.contains(QStringLiteral("Agreed: Clinical photographs"))) << timelineRows.join(u'|').toStdString();

    // The same patient walks in again later: the hub starts a visit now and opens its note.
    nav->maybePop();
    waitUntil([&] { return nav->topRoute() == hub; });
    // Moved before the press, since the new visit takes its time from the clock: 17:45 is expected
    // on its row.
    clock->setLocal(2028, 3, 14, 17, 45);
    hub->findChild<ClinicalButton*>(QStringLiteral("quick-start-visit"))->activate();
    waitUntil([&] {
        auto* next = qobject_cast<EncounterNoteScreen*>(nav->topRoute());
        return next && next->loads() > 0;
    });
    auto* walkIn = qobject_cast<EncounterNoteScreen*>(nav->topRoute());
    // A different id shows that a new visit was made and that the signed one from the morning was
    // not opened again.
    EXPECT_NE(ValueText::of(walkIn->row().value(QStringLiteral("id"))), kVisit);
    EXPECT_EQ(ValueText::of(walkIn->row().value(QStringLiteral("appointment_time"))), QStringLiteral("17:45"));
    EXPECT_EQ(ValueText::of(walkIn->row().value(QStringLiteral("patient_id"))), number);
    EXPECT_EQ(walkIn->statusText(), QStringLiteral("Draft"));
    // Nothing was typed in the new note, so the page can be left without the question about
    // unsaved text.
    nav->maybePop();

    // The patient's copy: the addendum, the street address and the history are in it, and a
    // clinic without dental records gets no empty dental tables.
    const QString copy = dir.path() + QStringLiteral("/record.zip");
    auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(*service);
    (void)ClinicPlainExport::writePatientArchiveToPath(*service, number,
                                                       {QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40")}, *filings,
                                                       SensitiveMemoryCacheRegistry::generation(), copy);
    // The archive is opened again from the finished file, so the checks below read what the
    // patient would receive.
    const ZipContents zip = ZipContents::read(copy);
    ASSERT_TRUE(zip.readable);
    const QString patients = QString::fromUtf8(zip.bytes(QStringLiteral("patients.csv")));
    EXPECT_TRUE(patients.contains(QStringLiteral("221 Baker Lane, Kothrud"))) << patients.toStdString();
    EXPECT_TRUE(patients.contains(QStringLiteral("Asthma since childhood")));
    // The addendum lives in the addenda column and not in the signed boxes, so finding it here
    // shows that this column is exported as well.
    EXPECT_TRUE(QString::fromUtf8(zip.bytes(QStringLiteral("appointments.csv"))).contains(QStringLiteral("Peak flow rechecked: 380")));
    // Goes through the names in the archive and not its contents: an empty dental table would be a
    // file without rows, and its name alone is enough to fail.
    for (const QString& entry : zip.names())
        EXPECT_FALSE(entry.startsWith(QLatin1String("dental")) && entry.endsWith(QLatin1String(".csv"))) << entry.toStdString();
    EXPECT_TRUE(QString::fromUtf8(zip.bytes(QStringLiteral("README.txt"))).contains(QStringLiteral("LEFT OUT")));
}
