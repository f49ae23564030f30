// A patient erased through the screens of three encrypted devices of one clinic; the clinic's
// dental chair-side PC has charted findings on the patient on every device. On A the
// receptionist cannot erase; the doctor, signed in with her PIN, uses the hub's "Erase this
// record", confirms, gives the presence PIN and reads the receipt, and the hub closes. B, its
// search and the patient's hub open, replays A's events through applySyncEvent: its rows equal
// A's and neither its search nor its hub shows the patient. C, offline, edits the patient through
// its edit page and reconnects: the edit is held back everywhere and written in erased form, and
// a registration on C's registration page never gets the erased number back.

#include "app/clinic_user_composition.h"
#include "services/privacy/patient_erasure.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_erasure_section.h"
#include "screens/patients/clinical_search_screen.h"
#include "screens/patients/edit_patient_screen.h"
#include "screens/patients/patient_registration_screen.h"
#include "runtime/halvyra_error.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/media/media_test_environment.h"
#include "services/patient_number.h"
#include "services/privacy/erasable_patient.h"
#include "services/security/privileged_guard_rig.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "support/media_clinic_device.h"
#include "support/snackbar_recorder.h"
#include "support/test_hub_window.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace patient_erasure_walk_test {
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::Peers;

const QString kNumber = QStringLiteral("P123");
const QString kName = QStringLiteral("Asha Rao");
// The dental chair-side PC, and the findings it charts on the patient: one stays, the other
// it deletes again.
const QString kChair = QStringLiteral("DEVD3456");
const QString kFinding = QStringLiteral("CR-P123-36");
const QString kWithdrawnFinding = QStringLiteral("CR-P123-46");

// Runs the event loop until the condition holds or a minute has passed (a generous bound for a
// loaded machine; the wait ends as soon as the condition holds).
template <typename Condition>
bool within(Condition condition)
{
    return QTest::qWaitFor(std::move(condition), 60000);
}

QByteArray jpeg()
{
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

void press(QWidget* button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

void keyText(QWidget* widget, const QString& text)
{
    for (const QChar ch : text)
        QTest::keyClick(widget, char(ch.unicode()));
}

QStringList labels(QWidget* root)
{
    QStringList out;
    for (auto* l : root->findChildren<ClinicalTextLabel*>())
        out.append(l->text());
    return out;
}

class PatientErasureWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->set(Instant::fromUtc(2020, 3, 1, 4, 30, 0));
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers, nullptr);
        b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"), QStringLiteral("DEVB5678"), clock, peers, nullptr);
        c = std::make_unique<Device>(dir.path() + QStringLiteral("/c"), QStringLiteral("DEVC9012"), clock, peers, nullptr);
        for (Device* d : {a.get(), b.get(), c.get()}) {
            // The program's erasure seams, with its scheduler's timer and wakes left out.
            LocalDbPatientErasure::Seams seams = LocalDbComposition::patientErasureSeams(*d->service);
            seams.timerFactory = {};
            seams.runWake = [](std::function<void()> wake) { wake(); };
            d->service->patientErasure().configure(std::move(seams));
        }
        // The clinic's staff, on A: a receptionist and a doctor, each with a PIN.
        ClinicUserStore::shared().configure(ClinicUserComposition::backend(*a->service, PrivilegedActionGuard::instance()));
        ClinicUserStore::shared().resetForTests();
        const auto doctor = ClinicUserStore::shared().save(std::nullopt, QStringLiteral("Dr. Meera"), QStringLiteral("2580"),
                                                           ClinicRole::doctor);
        const auto receptionist = ClinicUserStore::shared().save(std::nullopt, QStringLiteral("Ravi"),
                                                                 QStringLiteral("4821"), ClinicRole::assistant);
        ASSERT_TRUE(doctor && receptionist);
        doctorId = doctor->id;
        receptionistId = receptionist->id;
    }
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        ClinicUserStore::shared().signOut();
        ClinicUserStore::shared().configure({});
        screensC.reset();
        screensB.reset();
        screensA.reset();
        QThreadPool::globalInstance()->waitForDone();
        c.reset();
        b.reset();
        a.reset();
    }
    void exchange(Device& from, Device& to)
    {
        deliver(from, to, peers, clock);
        to.settle();
        // As the program's apply hook does once a batch of events is in.
        to.service->patientErasure().drainPatientErasureMediaQueue();
    }
    // The patient under the clinic's old chart number, with a photo, a scanned document, a
    // visit, a bill, a rating and a sent message filed on A.
    void fileThePatientOnA()
    {
        const PatientScreensEnvironment env = PatientScreensWiring::forLocalDb(*a->service);
        SyncStoredRow row{{QStringLiteral("patient_number"), kNumber},
                          {QStringLiteral("patient_name"), kName},
                          {QStringLiteral("mobile_number"), erasable_patient::kMobile}};
        ASSERT_TRUE(env.records()->upsertPatient(row));
        const PatientPhotoStore::Stored stored =
            env.storePhoto(kNumber, PatientPhotoStore::registrationFileName(kNumber), jpeg());
        SyncStoredRow photo;
        photo.insert(QStringLiteral("patient_number"), SyncStoredValue(kNumber));
        photo.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(stored.relativePath));
        ASSERT_TRUE(env.saveVerifiedPhoto(photo, stored.contentHash));
        env.fileDocument(kNumber, jpeg(), QStringLiteral("x-ray of 36"));
        erasable_patient::fileVisitRows(*a->service, kNumber, kName);
    }
    // The chair-side PC charts two findings on the patient's teeth and deletes the second; its
    // events reach every device through applySyncEvent, as LAN delivers them.
    void chartFindingsFromTheChair()
    {
        const QString at = ClinicalResourceCodec::formatTimestamp(clock->now());
        const auto finding = [&](const QString& id, int tooth) {
            return ClinicalResourceStorageCodec::storageRow(JsonObject{
                {QStringLiteral("id"), id},
                {QStringLiteral("tenant_namespace"), media_clinic::kTenant},
                {QStringLiteral("module_id"), QStringLiteral("dental.core")},
                {QStringLiteral("schema_name"), QStringLiteral("dental.finding_event.v1")},
                {QStringLiteral("schema_version"), 1},
                {QStringLiteral("scope_type"), QStringLiteral("patient")},
                {QStringLiteral("scope_id"), kNumber},
                {QStringLiteral("patient_id"), kNumber},
                {QStringLiteral("event_kind"), QStringLiteral("added")},
                {QStringLiteral("payload"), JsonObject{{QStringLiteral("event_id"), id},
                                                       {QStringLiteral("patient_id"), kNumber},
                                                       {QStringLiteral("event_kind"), QStringLiteral("added")},
                                                       {QStringLiteral("tooth_fdi"), tooth},
                                                       {QStringLiteral("finding_kind"), QStringLiteral("caries")},
                                                       {QStringLiteral("surfaces"), JsonArray{QStringLiteral("occlusal")}}}},
                {QStringLiteral("created_at"), at},
                {QStringLiteral("recorded_at"), at},
                {QStringLiteral("actor_user_id"), QStringLiteral("dr-meera")},
                {QStringLiteral("actor_device_id"), kChair},
            });
        };
        std::int64_t logical = 0;
        const auto event = [&](SyncAction action, const QString& id, const JsonObject& payload) {
            const SyncVersion v(clock->now().micros(), logical++, kChair);
            return SyncEventRecord(
                SyncEventStore::eventIdFor(action, kChair, id, SyncEntityType::clinicalResource, media_clinic::kTenant, v),
                SyncEntityType::clinicalResource, id, action, v, kChair, 3, payload);
        };
        const SyncStoredRow kept = finding(kFinding, 36);
        const SyncStoredRow withdrawn = finding(kWithdrawnFinding, 46);
        const QList<SyncEventRecord> events{
            event(SyncAction::upsert, kFinding, SyncPayloadContracts::encodeUpsert(SyncEntityType::clinicalResource, kept)),
            event(SyncAction::upsert, kWithdrawnFinding,
                  SyncPayloadContracts::encodeUpsert(SyncEntityType::clinicalResource, withdrawn)),
            event(SyncAction::delete_, kWithdrawnFinding,
                  SyncPayloadContracts::encodeDelete(at, kWithdrawnFinding, SyncEntityType::clinicalResource, withdrawn)),
        };
        for (Device* d : {a.get(), b.get(), c.get()}) {
            SCOPED_TRACE(d->id.toStdString());
            media_clinic::deliverEvents(kChair, events, *d, peers, clock);
            d->settle();
            ASSERT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE patient_id = ?1 AND id = ?2 "
                                              "AND deleted_at IS NULL AND payload_json LIKE '%occlusal%'"),
                               {kNumber, kFinding}),
                      1);
            ASSERT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE patient_id = ?1 AND id = ?2 "
                                              "AND deleted_at IS NOT NULL AND payload_json = '{}'"),
                               {kNumber, kWithdrawnFinding}),
                      1);
        }
    }
    // The patient's clinical resources on a device that hold more than a tombstone's identity.
    qint64 liveResources(Device& d)
    {
        return d.count(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE patient_id = ?1 AND (deleted_at IS "
                                      "NULL OR payload_json <> '{}')"),
                       {kNumber});
    }
    // A message each device logged before messages carried a sync id.
    void fileALegacyMessage(Device& d)
    {
        d.db()->execute(QStringLiteral("INSERT INTO message_logs (target_id, message_type, message_text, sent_at, sync_id) "
                                       "VALUES (?1, 'birthday', 'Legacy hello Asha', '2010-01-03', NULL)"),
                        {kNumber});
    }
    qint64 traces(Device& d) { return erasable_patient::liveTraces(*d.db(), kNumber, QStringLiteral("Asha")); }
    void search(ClinicalSearchScreen* screen, const QString& text)
    {
        auto* line = screen->searchField()->lineEditor();
        line->clear();
        keyText(line, text);
        // The keystrokes start the debounce at once; the answer to the whole text is in once no
        // query waits or runs.
        ASSERT_TRUE(within([&] {
            return !screen->debounceTimer()->isActive() && !screen->queryInFlight() && !screen->isLoading()
                && (screen->shownState() == QLatin1String("results") || screen->shownState() == QLatin1String("no-results"));
        })) << text.toStdString();
    }
    bool showsPatient(ClinicalSearchScreen* screen)
    {
        if (!screen->results())
            return false;
        for (const auto& hit : screen->results()->hits)
            if (PatientNumber::canonical(hit.patientId) == kNumber)
                return true;
        return false;
    }

    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678", "DEVC9012", kChair});
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
    std::unique_ptr<Device> c;
    std::unique_ptr<TestScreensWindow> screensA;
    std::unique_ptr<TestScreensWindow> screensB;
    std::unique_ptr<TestScreensWindow> screensC;
    QString doctorId;
    QString receptionistId;
};

TEST_F(PatientErasureWalk, ErasedFromTheHubOnAGoneFromBsScreensAndHeldBackFromC)
{
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    fileThePatientOnA();
    for (Device* d : {a.get(), b.get(), c.get()})
        fileALegacyMessage(*d);
    exchange(*a, *b);
    exchange(*a, *c);
    chartFindingsFromTheChair();
    ASSERT_EQ(traces(*b), traces(*a));
    ASSERT_EQ(traces(*c), traces(*a));
    ASSERT_EQ(liveResources(*a), 1);
    // The devices' dumps hold the patient's clinical resources, and hold them alike.
    const auto resourceRows = [&](Device& d) {
        return erasable_patient::erasureRows(*d.db(), kNumber)
            .filter(QRegularExpression(QStringLiteral("^resources\\||^state\\|entity_type=clinical_resource\\|")));
    };
    ASSERT_EQ(resourceRows(*a).size(), 4);
    ASSERT_EQ(erasable_patient::differences(resourceRows(*a), resourceRows(*b)), "");
    ASSERT_EQ(erasable_patient::differences(resourceRows(*a), resourceRows(*c)), "");

    // --- C, offline: its receptionist corrects the patient's name on the edit page.
    clock->set(Instant::fromUtc(2020, 3, 1, 5, 0, 0));
    screensC = std::make_unique<TestScreensWindow>(*c->service, clock);
    auto* saidOnC = new SnackbarRecorder(screensC->window.get());
    {
        PatientDetailScreen* hub = screensC->openHub(kNumber);
        ASSERT_EQ(hub->shownView(), QStringLiteral("record"));
        hub->findChild<ClinicalButton*>(QStringLiteral("hub-edit-patient"))->activate();
        ASSERT_TRUE(within([&] { return qobject_cast<EditPatientScreen*>(screensC->nav->topRoute()) != nullptr; }));
        QPointer<EditPatientScreen> edit = qobject_cast<EditPatientScreen*>(screensC->nav->topRoute());
        auto* name = edit->form()->field(QStringLiteral("patient_name"))->lineEditor();
        ASSERT_TRUE(within([&] { return name->text() == kName; }));
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Backspace);
        keyText(name, QStringLiteral("Asha R. Rao"));
        QTest::keyClick(name, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(within([&] { return !edit; }));
        EXPECT_EQ(saidOnC->last(), QStringLiteral("Patient updated successfully!"));
        ASSERT_EQ(c->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = 'Asha R. Rao'")), 1);
    }

    // --- B: the search finds the patient and the hub shows the record.
    screensB = std::make_unique<TestScreensWindow>(*b->service, clock);
    PatientDetailScreen* hubB = screensB->openHub(kNumber);
    ASSERT_EQ(hubB->shownView(), QStringLiteral("record"));
    QPointer<ClinicalSearchScreen> searchB =
        static_cast<ClinicalSearchScreen*>(PatientRoutes::build(QStringLiteral("/clinical-search"), screensB->env));
    screensB->nav->push(searchB);
    search(searchB, QStringLiteral("Asha"));
    ASSERT_TRUE(showsPatient(searchB));

    // --- A: the hub's erase action.
    clock->set(Instant::fromUtc(2020, 3, 1, 6, 0, 0));
    screensA = std::make_unique<TestScreensWindow>(*a->service, clock);
    PatientDetailScreen* hubA = screensA->openHub(kNumber);
    auto* saidOnA = new SnackbarRecorder(screensA->window.get());
    const auto dialogA = [&] { return qobject_cast<ClinicalDialog*>(screensA->nav->topRoute()); };
    const auto eraseButton = [&] { return hubA->findChild<ClinicalButton*>(QStringLiteral("patient-erase")); };
    auto* section = dynamic_cast<PatientErasureSection*>(
        hubA->findChild<QObject*>(QStringLiteral("patient-erasure-section"), Qt::FindDirectChildrenOnly));
    ASSERT_NE(section, nullptr);
    ASSERT_NE(eraseButton(), nullptr);

    // The receptionist finds the button disabled, with the reason beneath it; pressing it asks
    // and logs nothing. The erasure itself refuses her too, whoever calls it.
    const auto reasonShown = [&] {
        auto* reason = hubA->findChild<QWidget*>(QStringLiteral("patient-erase-reason"));
        return reason && reason->isVisibleTo(hubA);
    };
    ASSERT_TRUE(ClinicUserStore::shared().signIn(receptionistId, QStringLiteral("4821")));
    ASSERT_TRUE(within([&] { return !eraseButton()->isActionEnabled() && reasonShown(); }));
    press(eraseButton());
    QCoreApplication::processEvents();
    EXPECT_FALSE(section->isRunning());
    EXPECT_EQ(dialogA(), nullptr);
    EXPECT_EQ(rig.prompts(), 0);
    EXPECT_EQ(PatientErasure(*a->service).erase(kNumber).reason, PatientErasureSection::kOnlyDoctor);
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers")), 0);

    // The doctor, signed in with her PIN, presses it and confirms; the presence PIN is refused
    // once at the prompt: nothing is erased or logged.
    ClinicUserStore::shared().signOut();
    ASSERT_TRUE(ClinicUserStore::shared().signIn(doctorId, QStringLiteral("2580")));
    ASSERT_TRUE(within([&] { return eraseButton()->isActionEnabled() && !reasonShown(); }));
    rig.presenceAnswer = MethodReply::error("user_presence_cancelled");
    press(eraseButton());
    ASSERT_TRUE(within([&] { return dialogA() != nullptr; }));
    EXPECT_TRUE(labels(dialogA()).contains(QStringLiteral("Erase this patient for good?")));
    press(dialogA()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-confirm")));
    ASSERT_TRUE(within([&] { return !section->isRunning(); }));
    EXPECT_EQ(rig.prompts(), 1);
    EXPECT_TRUE(within([&] { return saidOnA->last().startsWith(QStringLiteral("The record was not erased")); }))
        << saidOnA->messages().join(u'\n').toStdString();
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers")), 0);
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM access_log WHERE entity_id = ?1"), {kNumber}), 0);
    EXPECT_EQ(traces(*a), traces(*b));

    // Again, with the PIN given: the receipt, then the hub closes. The scanned document still
    // waits in A's upload queue; four files are queued for removal: the photo and the scan, and
    // the older photo path of each of the patient's two aliases.
    ASSERT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM upload_queue WHERE patient_id = ?1"), {kNumber}), 1);
    rig.presenceAnswer.reset();
    press(eraseButton());
    ASSERT_TRUE(within([&] { return dialogA() != nullptr; }));
    press(dialogA()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-confirm")));
    ASSERT_TRUE(within([&] { return dialogA() && dialogA()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-receipt-close")); }));
    EXPECT_EQ(rig.prompts(), 2);
    const QString erasedAt =
        a->text(QStringLiteral("SELECT erased_at FROM patient_erasure_barriers WHERE patient_id = ?1"), {kNumber});
    ASSERT_EQ(erasedAt.size(), 27);
    const QStringList receipt = labels(dialogA());
    EXPECT_TRUE(receipt.contains(QStringLiteral("Erased")));
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM upload_queue WHERE patient_id = ?1"), {kNumber}), 0);
    EXPECT_TRUE(receipt.contains(
        QStringLiteral("Erased on ") + erasedAt
        + QStringLiteral(": 1 visits, 1 bills, 2 documents, 1 ratings, 1 synced messages, 1 legacy messages scrubbed, 1 "
                         "pending uploads, 1 live clinical resources, 1 previously deleted clinical resources re-scrubbed. "
                         "4 files removed from managed storage. Identifiers remain as a tombstone so the deletion reaches "
                         "your other devices.")))
        << receipt.join(u'\n').toStdString();
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM access_log WHERE entity_id = ?1 AND action IN "
                                      "('request_patient_erasure', 'erase_patient')"),
                       {kNumber}),
              2);
    press(dialogA()->findChild<ClinicalButton*>(QStringLiteral("patient-erase-receipt-close")));
    ASSERT_TRUE(within([&] { return qobject_cast<PatientDetailScreen*>(screensA->nav->topRoute()) == nullptr; }));
    EXPECT_EQ(traces(*a), 0);
    EXPECT_EQ(liveResources(*a), 0);

    // --- B replays A's events: the same rows, and its screens no longer show the patient.
    exchange(*a, *b);
    EXPECT_EQ(traces(*b), 0);
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), kNumber),
                                            erasable_patient::erasureRows(*b->db(), kNumber)),
              "");
    search(searchB, QStringLiteral("Asha"));
    EXPECT_FALSE(showsPatient(searchB));
    search(searchB, kNumber);
    EXPECT_FALSE(showsPatient(searchB));
    screensB->nav->pop();
    ASSERT_TRUE(within([&] { return screensB->nav->topRoute() == hubB; }));
    EXPECT_TRUE(within([&] { return hubB->shownView() != QLatin1String("record"); }))
        << "the hub open on B still shows the erased patient";
    PatientDetailScreen* reopened = screensB->openHub(kNumber);
    EXPECT_EQ(reopened->shownView(), QStringLiteral("not-found"));

    // --- C reconnects: it takes A's erasure, and A and B take C's offline edit.
    exchange(*a, *c);
    exchange(*c, *a);
    exchange(*c, *b);
    for (Device* d : {a.get(), b.get(), c.get()}) {
        SCOPED_TRACE(d->id.toStdString());
        EXPECT_EQ(traces(*d), 0);
        EXPECT_EQ(liveResources(*d), 0);
        // The findings stay as tombstones: their identities, with no content and no links.
        EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE patient_id = ?1 AND deleted_at IS "
                                          "NOT NULL AND payload_json = '{}' AND extensions_json = '{}' AND "
                                          "reference_ids_json IS NULL AND root_resource_id IS NULL"),
                           {kNumber}),
                  2);
        EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE payload_json LIKE '%occlusal%'")), 0);
        // The dumps compared below hold the two tombstones and their sync state.
        EXPECT_EQ(resourceRows(*d).size(), 4);
        EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name LIKE '%Asha%'")), 0);
        EXPECT_EQ(d->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = ?1"), {kNumber}), 1);
    }
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), kNumber),
                                            erasable_patient::erasureRows(*b->db(), kNumber)),
              "");
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), kNumber),
                                            erasable_patient::erasureRows(*c->db(), kNumber)),
              "");

    // --- On C the patient is registered again at the front desk: a new number, never P123.
    QPointer<PatientRegistrationScreen> reg = new PatientRegistrationScreen(screensC->env);
    screensC->nav->push(reg);
    keyText(reg->form()->field(QStringLiteral("patient_name"))->editor(), kName);
    keyText(reg->form()->field(QStringLiteral("mobile_number"))->editor(), erasable_patient::kMobile);
    QTest::keyClick(reg->form()->field(QStringLiteral("patient_name"))->editor(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(within([&] { return !reg; }));
    EXPECT_EQ(saidOnC->last(), QStringLiteral("Patient registered successfully!"));
    const QString again = c->text(QStringLiteral("SELECT patient_number FROM patients WHERE patient_name = ?1 AND deleted_at "
                                                 "IS NULL"),
                                  {kName});
    ASSERT_FALSE(again.isEmpty());
    EXPECT_FALSE(PatientNumber::identifierAliases(kNumber).contains(PatientNumber::canonical(again))) << again.toStdString();
    EXPECT_EQ(traces(*c), 0);
    EXPECT_EQ(erasable_patient::differences(erasable_patient::erasureRows(*a->db(), kNumber),
                                            erasable_patient::erasureRows(*c->db(), kNumber)),
              "");
    // A write naming the erased number is refused: the hub's own record store answers so.
    SyncStoredRow typed{{QStringLiteral("patient_number"), kNumber}, {QStringLiteral("patient_name"), kName}};
    QString refusal = QStringLiteral("<accepted>");
    try {
        if (!screensC->env.records()->upsertPatient(typed))
            refusal = QStringLiteral("<not saved>");
    } catch (const HalvyraError& e) {
        refusal = e.message();
    }
    EXPECT_EQ(refusal, QStringLiteral("patient_erased"));
}

}  // namespace patient_erasure_walk_test
