// Two copies of one clinic, each with its own visit note screen (wired as the program wires it)
// over its own encrypted database, sign the same visit; their sync events then cross over the
// LAN path. Both screens end with the signature made first and the other note beside it as a
// concurrent-note addendum, and the screen whose signing comes after the other copy's
// signature arrived says whose signature stands.

#include "app/note_template_services.h"
#include "services/clinic_users/clinic_user_store.h"
#include "screens/patients/patient_screens_wiring.h"
#include "screens/visits/encounter_note_screen.h"
#include "screens/visits/visit_screens_wiring.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "models/doctor_profile.h"
#include "services/visits/encounter_note.h"
#include "services/visits/visit_note_records.h"
#include "services/visits/visit_row_sql.h"
#include "services/visits/note_template_devices.h"
#include "services/visits/teleconsult_launcher.h"
#include "support/snackbar_recorder.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <QTemporaryDir>

using namespace note_template_test;

namespace {

// Fixed ids let both databases hold each visit under the same key. The first visit is signed on
// both desks before their events cross, and the second gets a signature from the other copy before
// its own desk signs. Keeping the visits apart lets deliver() send one visit's events without the
// other's.
const QString kApart = QStringLiteral("4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e11");
const QString kArrived = QStringLiteral("4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e12");
const QString kPatient = QStringLiteral("P1234");
// The expected signature lines. Each joins the doctor's name, "Reg. No." and the registration
// number, which SetUp gives to the desks as separate profile fields, so a change here needs the
// same change there.
const QString kMeera = QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213");
const QString kSalim = QStringLiteral("Dr. Salim Khan, Reg. No. 7731");

// Returns the first button with exactly this label that is not hidden within its window, or null.
// Callers wait for a non-null result before they activate it.
ClinicalButton* buttonIn(QWidget* root, const QString& label)
{
    for (ClinicalButton* b : root->findChildren<ClinicalButton*>())
        if (b->label() == label && b->isVisibleTo(root->window()))
            return b;
    return nullptr;
}

// One device's desk: its window, navigator and snackbar record, and the visit screens wired to
// its own database service.
struct Desk {
    Desk(Device& device, const QString& doctor, const QString& number) : device(device)
    {
        LocalDbService& db = *device.service;
        // The profile goes into this device's own database, so the two desks sign under different
        // names although they run in one process.
        db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        db.saveSetting(QStringLiteral("doctor_profile"), DoctorProfile()
                                                             .with(DoctorProfile::Field::doctorName, doctor)
                                                             .with(DoctorProfile::Field::registrationNumber, number)
                                                             .toJson());
        patients = PatientScreensWiring::forLocalDb(db);
        patients.clock = device.clock;
        visits = VisitScreensWiring::forLocalDb(
            db, {NoteTemplateServices::forLocalDb(db), std::make_shared<TeleconsultLauncher>(TeleconsultLauncher::Dependencies{}),
                 &ClinicUserStore::shared()});
        window = std::make_unique<QWidget>();
        snacks = new SnackbarRecorder(window.get());
        window->resize(1100, 850);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(nav);
        new AppThemeScope(window.get(), 0, false);
        // An empty page is the bottom route, so a note or a dialog is always pushed above
        // something.
        nav->push(new QWidget);
        window->show();
    }

    // Pushes a new screen on each call, which reads the visit as the database holds it at that
    // moment. The test opens the visit again after the events cross for this reason; the screens
    // opened earlier stay below it in the navigator.
    EncounterNoteScreen* open(const QString& visit)
    {
        auto* screen = new EncounterNoteScreen(visits, visit, QStringLiteral("Asha Rao"), patients);
        nav->push(screen);
        waitUntil([screen] { return screen->loads() > 0 && !screen->isBusy(); });
        QCoreApplication::processEvents();
        return screen;
    }
    ClinicalDialog* topDialog() { return qobject_cast<ClinicalDialog*>(nav->topRoute()); }
    // Sign through the confirmation and wait for the reload that follows.
    void sign(EncounterNoteScreen* screen)
    {
        // Counted before the press, because a reload that finished before the count was taken
        // would go unnoticed. With one load so far, the last wait ends at the second load, once
        // the screen is no longer busy.
        const int before = screen->loads();
        screen->button(QStringLiteral("sign"))->activate();
        waitUntil([&] { return topDialog() && buttonIn(topDialog(), QStringLiteral("Sign")); });
        buttonIn(topDialog(), QStringLiteral("Sign"))->activate();
        waitUntil([&] { return screen->loads() > before && !screen->isBusy(); });
        QCoreApplication::processEvents();
    }
    QString lastSnack() const { return snacks->last(); }
    // Keeps the first line of each visible signed card. The signing time stands on the line below
    // it, so the comparison is with the signer alone.
    QStringList signedCard(EncounterNoteScreen* screen) const
    {
        QStringList out;
        for (ClinicalTextLabel* l : screen->findChildren<ClinicalTextLabel*>(QStringLiteral("encounter-note-signed-text")))
            if (l->isVisibleTo(window.get()))
                out << l->text().section(u'\n', 0, 0);
        return out;
    }
    // The texts of the addendum cards shown, one line per card.
    QStringList addenda(EncounterNoteScreen* screen) const
    {
        QStringList out;
        // Joins a card's non-empty labels with " | ". The test can then match the author at the
        // start of the string and the note's text at its end without spelling out the time between
        // them.
        for (ClinicalCard* card : screen->findChildren<ClinicalCard*>(QStringLiteral("encounter-note-addendum"))) {
            QStringList texts;
            for (ClinicalTextLabel* l : card->findChildren<ClinicalTextLabel*>())
                if (!l->text().isEmpty())
                    texts << l->text();
            out << texts.join(QStringLiteral(" | "));
        }
        return out;
    }

    // Held by reference: the fixture owns the device, which has to outlive the desk.
    Device& device;
    PatientScreensEnvironment patients;
    VisitScreensEnvironment visits;
    // Declared after the two environments, so it is destroyed before them and takes the screens
    // that were built from them along.
    std::unique_ptr<QWidget> window;
    SnackbarRecorder* snacks = nullptr;
    ClinicalNavigator* nav = nullptr;
};

class EncounterNoteConcurrentSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Both devices share one clock and one set of peers but have their own directory and
        // device id. Signing times can therefore be compared across the copies, while their rows
        // meet only through receive().
        a = std::make_unique<Device>(dir.filePath(QStringLiteral("a")), QStringLiteral("DEVA1234"), clock, peers);
        b = std::make_unique<Device>(dir.filePath(QStringLiteral("b")), QStringLiteral("DEVB5678"), clock, peers);
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(kPatient));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9876543210")));
        fields.insert(QStringLiteral("allergies"), SyncStoredValue(QStringLiteral("[\"Penicillin\"]")));
        ASSERT_TRUE(a->service->patients().upsertPatient(fields));
        // The patient and the visits are created on A and reach B as events, so both copies start
        // from the same rows.
        ASSERT_EQ(b->receive(a->outboxEvents(kPatient).last(), a->id, peers), SyncApplyOutcome::applied);
        for (const QString& visit : {kApart, kArrived}) {
            AppointmentRecords::NewAppointment booked;
            booked.id = visit;
            booked.date = ClinicDateTime::local(2028, 3, 14, 10, 0);
            booked.patientId = kPatient;
            booked.patientName = QStringLiteral("Asha Rao");
            a->service->records().appointments().insertAppointment(booked, *a->service->records().captureBinding());
            ASSERT_EQ(b->receive(a->outboxEvents(visit).last(), a->id, peers), SyncApplyOutcome::applied);
        }
        deskA = std::make_unique<Desk>(*a, QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 48213"));
        deskB = std::make_unique<Desk>(*b, QStringLiteral("Dr. Salim Khan"), QStringLiteral("7731"));
    }
    void TearDown() override
    {
        // The desks go before the devices because their screens use the device services. Work
        // still running on the thread pool is then waited for, as it may hold a database that the
        // last two lines close. A failed assertion in SetUp also leads here, where resetting an
        // empty pointer does nothing.
        deskA.reset();
        deskB.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();
        b.reset();
        a.reset();
    }
    // Every event of `visit` that `from` committed after the first `skip`, applied on `to`.
    void deliver(Device& from, Device& to, const QString& visit, qsizetype skip)
    {
        // The skip leaves out what the outbox held at booking. If it held 1 event then and holds 3
        // now, mid(1) sends the 2 later ones. The results of receive() are not checked here; the
        // screens and rows show what was applied.
        for (const SyncEventRecord& e : from.outboxEvents(visit).mid(skip))
            to.receive(e, from.id, peers);
    }
    void tick(int seconds) { clock->set(clock->now().plusMillis(qint64(seconds) * 1000)); }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(Instant::fromUtc(2028, 3, 14, 4, 30, 0));
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{QStringLiteral("DEVA1234"), QStringLiteral("DEVB5678")});
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
    std::unique_ptr<Desk> deskA;
    std::unique_ptr<Desk> deskB;
};

// Two rounds on the same pair of desks. In the first, neither copy knows of the other's signature
// when it signs, so both signings succeed and the sync has to settle them. In the second, the
// other signature is already in the database, so the signing itself has to give way.
TEST_F(EncounterNoteConcurrentSignature, BothScreensShowTheFirstSignatureAndTheLaterSignerIsToldWhoSigned)
{
    // Apart: each copy signs the visit on its own screen; A signs first.
    const qsizetype bookedA = a->outboxEvents(kApart).size();
    const qsizetype bookedB = b->outboxEvents(kApart).size();
    EncounterNoteScreen* noteA = deskA->open(kApart);
    EncounterNoteScreen* noteB = deskB->open(kApart);
    noteA->box(0)->setText(QStringLiteral("Fever"));
    noteA->box(3)->setText(QStringLiteral("Rest"));
    noteB->box(0)->setText(QStringLiteral("Cough"));
    noteB->box(3)->setText(QStringLiteral("Syrup"));
    // Both notes are open and filled before the clock moves. A signs 60 seconds after the start
    // and B at 180, which makes A's signature the first one whatever order the events arrive in.
    tick(60);
    deskA->sign(noteA);
    EXPECT_EQ(deskA->lastSnack(), QStringLiteral("Note signed."));
    tick(120);
    deskB->sign(noteB);
    EXPECT_EQ(deskB->lastSnack(), QStringLiteral("Note signed."));

    // Each copy applies the other's events; each screen, reloaded, shows A's signature and B's
    // note as the concurrent-note addendum.
    deliver(*b, *a, kApart, bookedB);
    // The harder direction: B holds its own later signature when A's earlier one arrives, so the
    // signed text on B has to change to A's and B's note has to move into an addendum.
    deliver(*a, *b, kApart, bookedA);
    for (Desk* desk : {deskA.get(), deskB.get()}) {
        SCOPED_TRACE(desk->device.id.toStdString());
        EncounterNoteScreen* shown = desk->open(kApart);
        EXPECT_TRUE(shown->isSigned());
        EXPECT_EQ(desk->signedCard(shown), QStringList{kMeera});
        EXPECT_EQ(shown->box(0)->text(), QStringLiteral("Fever"));
        const QStringList addenda = desk->addenda(shown);
        ASSERT_EQ(addenda.size(), 1);
        EXPECT_TRUE(addenda.first().startsWith(kSalim + QStringLiteral(" · "))) << addenda.first().toStdString();
        // Boxes 0 and 3 were filled, and they appear as "S:" and "P:". The empty boxes 1 and 2
        // leave no label behind.
        EXPECT_TRUE(addenda.first().endsWith(QStringLiteral(" | Concurrent note from another device — S: Cough  P: Syrup")))
            << addenda.first().toStdString();
        // The stored hash has to match the boxes that now stand, also on B, where the sync
        // replaced them.
        EXPECT_TRUE(desk->device.service->records().visitNotes().verifySignedNote(kApart));
    }

    // Arrived: A signs the other visit while B's screen holds typed text; A's signature reaches
    // B before B signs. B's text is not signed, B's screen names A's signature, and the text
    // is kept for an addendum.
    const qsizetype beforeA = a->outboxEvents(kArrived).size();
    EncounterNoteScreen* secondA = deskA->open(kArrived);
    EncounterNoteScreen* secondB = deskB->open(kArrived);
    secondA->box(0)->setText(QStringLiteral("Headache"));
    secondB->box(0)->setText(QStringLiteral("Dizzy on standing"));
    tick(60);
    deskA->sign(secondA);
    EXPECT_EQ(deskA->lastSnack(), QStringLiteral("Note signed."));
    // Delivered after B's screen loaded the visit as a draft. The screen is not reloaded, so B's
    // signing has to find the other signature in the database.
    deliver(*a, *b, kArrived, beforeA);
    tick(60);
    deskB->sign(secondB);
    EXPECT_EQ(deskB->lastSnack(), QStringLiteral("This note was already signed by ") + kMeera
                                      + QStringLiteral(". Your text was not signed — add it as an addendum."));
    EXPECT_EQ(deskB->signedCard(secondB), QStringList{kMeera});
    // The reload after the refused signing fills the box with A's text, while B's typed text moves
    // to unsignedText() under its section letter.
    EXPECT_EQ(secondB->box(0)->text(), QStringLiteral("Headache"));
    EXPECT_EQ(secondB->unsignedText(), QStringLiteral("S: Dizzy on standing"));
    const JsonObject rowB = VisitRowSql::readJson(*b->db(), kArrived);
    EXPECT_EQ(ValueText::of(rowB.value(QStringLiteral("note_signed_by"))), kMeera);
    EXPECT_TRUE(b->service->records().visitNotes().verifySignedNote(kArrived));
    EXPECT_EQ(VisitRowSql::readJson(*a->db(), kArrived).value(QStringLiteral("note_content_hash")),
              rowB.value(QStringLiteral("note_content_hash")));
}

}  // namespace
