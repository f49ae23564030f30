// The birthday and review queues and the two WhatsApp recall campaigns over the database
// service's encrypted clinic database and the program's own messaging composition, with a
// recording URL launcher and the clock set by hand (TZ=Asia/Kolkata).

#include "screens/messaging/messaging_screens_fixture.h"

#include "screens/messaging/admin_birthday_screen.h"
#include "screens/messaging/five_star_dashboard_screen.h"
#include "screens/messaging/low_rating_followup_screen.h"
#include "screens/messaging/recall_booking_reply.h"
#include "screens/messaging/whatsapp_recall_all_patients_screen.h"
#include "screens/messaging/whatsapp_recall_five_star_screen.h"
#include "services/appointments/appointment_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/outreach/whatsapp_recall_service.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_record_reader.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_sent_morph.h"

#include <QAbstractButton>

namespace {

// Adds a working booking service to the messaging fixture, plus helpers that read the database and
// drive the sheets and dialogs. The tests act through the screens and then check three traces of a
// message: the rows in message_logs, the URLs handed to the launcher, and the notice or label
// shown.
class CampaignScreensTest : public MessagingScreensFixture {
protected:
    // The base set-up has to run first, because the lines below use its service, clock and env.
    void SetUp() override
    {
        MessagingScreensFixture::SetUp();
        // The booking the program's composition configures, over this database.
        AppointmentService::Dependencies d;
        // The database is looked up on each call and not captured here, so a closed one gives null
        // instead of a stale pointer.
        d.records = [this]() -> AppointmentRecords* { return service->database() ? &service->records().appointments() : nullptr; };
        d.captureBinding = [this] { return service->records().captureBinding(); };
        d.getPatient = [this](const QString& id) { return service->patients().reader().getPatient(id); };
        // Does nothing with what it is handed, so a booking has no effect here beyond the
        // database.
        d.handOff = [](const JsonObject&) {};
        d.clock = clock;
        booking = std::make_shared<AppointmentService>(std::move(d));
        // The lambda holds its own shared_ptr to this service. A test that later puts another
        // service in booking still gets the working one from env.appointments().
        env.appointments = [b = booking]() -> AppointmentService& { return *b; };
    }

    // Reads a single value, so the query should select one number, such as COUNT(*).
    qint64 count(const QString& sql, const QList<SqlValue>& args = {})
    {
        return service->database()->queryValue(sql, args).toInteger();
    }
    // Ordered by id, so the list shows the order in which the rows were written, and comparing
    // whole lists also catches an extra row.
    QStringList logTypes(const QString& target)
    {
        QStringList out;
        for (const SqlRow& r : service->database()->query(
                 QStringLiteral("SELECT message_type FROM message_logs WHERE target_id = ? ORDER BY id"), {target}))
            out << r.at(0).toText();
        return out;
    }
    // Null while no sheet is in the window, which is why callers wait for it before using it.
    ClinicalActionSheet* sheet() { return window->findChild<ClinicalActionSheet*>(); }
    ClinicalDialog* dialog() { return window->findChild<ClinicalDialog*>(); }
    void press(QWidget* root, const QString& label)
    {
        // Only a visible button with exactly this label counts. The helper returns straight after
        // the click, since the click may close a dialog and delete the other buttons in the list.
        for (auto* b : root->findChildren<ClinicalButton*>())
            if (b->label() == label && b->isVisible()) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
    }
    // The quick reply's choice `index` (0: the campaign's message, then the four days).
    void choose(RecallCampaignScreen* screen, const QString& number, int index)
    {
        screen->showQuickReply(number);
        ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
        // index counts from 0, so choice 1 needs at least two rows. A failed ASSERT leaves this
        // helper only; the calling test goes on.
        ASSERT_GT(sheet()->rows().size(), index);
        sheet()->rows()[index]->click();
    }
    // Opens the screen behind a hub tile and returns once its first load is over, so that rows can
    // be read at once. The result can be null, and the wait is skipped then.
    template <class Screen>
    Screen* openLoaded(const QString& tile)
    {
        auto* screen = openTile<Screen>(tile);
        if (screen)
            waitUntil([screen] { return !screen->isLoading(); });
        return screen;
    }
    std::shared_ptr<AppointmentService> booking;
};

}  // namespace

// A fixed Saturday: the patient last seen seven months ago is listed, the one seen five months
// ago is not; "Confirm" offers Monday to Thursday and books before the confirmation opens; an
// opted-out patient gets neither an appointment nor a log row.
TEST_F(CampaignScreensTest, MassRecallListsTheLapsedAndBooksBeforeTheConfirmationOpens)
{
    clock->setLocal(2026, 2, 7, 10, 0, 0);  // Saturday
    const QString asha = patient(QStringLiteral("Asha Rao"), QStringLiteral("9876500031"));
    const QString ravi = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("9876500032"));
    const QString opted = patient(QStringLiteral("Neel Das"), QStringLiteral("9876500033"));
    book(QStringLiteral("old-asha"), asha, QDate(2025, 7, 5), 10);
    book(QStringLiteral("old-ravi"), ravi, QDate(2025, 9, 5), 10);
    book(QStringLiteral("old-neel"), opted, QDate(2025, 7, 1), 10);
    // Opting out does not take the patient off the list. It is checked when a message is about to
    // go out, as the end of this test shows.
    installed.consent->optOut(QStringLiteral("9876500033"));

    auto* screen = openLoaded<WhatsAppRecallAllPatientsScreen>(QStringLiteral("recall"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->objectName(), QStringLiteral("recall-all-screen"));
    QStringList listed;
    for (const auto& r : screen->rows())
        listed << r.patientNumber;
    EXPECT_TRUE(listed.contains(asha));
    EXPECT_TRUE(listed.contains(opted));
    EXPECT_FALSE(listed.contains(ravi));
    // Counts the opted-out patient too: Asha and Neel are due, Ravi is not.
    EXPECT_EQ(screen->chipText(), QStringLiteral("2 due"));
    EXPECT_EQ(screen->displayPatients().first().statusLabel, QStringLiteral("Due"));
    EXPECT_TRUE(screen->messageFor(QStringLiteral("Asha Rao")).contains(QStringLiteral("Asha Rao")));
    shot(QStringLiteral("recall_all_queue"));

    // The days offered skip Sunday.
    screen->showQuickReply(asha);
    ASSERT_TRUE(waitUntil([&] { return sheet() != nullptr; }));
    // One row for the campaign's message and four for the days. From Saturday, February 7, Sunday
    // the 8th is passed over, so the days are the 9th to the 12th and row 1 is Monday.
    ASSERT_EQ(sheet()->rows().size(), 5);
    shot(QStringLiteral("recall_all_options"));
    // Set up before the click, so that a signal sent during the click is counted as well.
    QSignalSpy settled(screen, &RecallCampaignScreen::settled);
    sheet()->rows()[1]->click();  // Confirm Monday, Feb 9
    // The signal alone is not enough: the labels read below come from the reloaded list, so the
    // reload and the patient's busy state must be over too.
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isLoading() && !screen->isBusy(asha); }));
    EXPECT_EQ(screen->notice(), QStringLiteral("Appointment saved for Asha Rao"));
    // The LIKE pattern fixes the day and leaves open whatever follows it in the stored value.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE patient_id = ? AND notes = ? AND deleted_at IS NULL "
                                   "AND appointment_date LIKE '2026-02-09%'"),
                    {asha, QStringLiteral("Confirmed via WhatsApp recall reply")}),
              1);
    // One reply writes two rows: the confirmation first, then the campaign's own type.
    EXPECT_EQ(logTypes(asha), (QStringList{QStringLiteral("appointment_confirmation"), QStringLiteral("whatsapp_recall_all")}));
    // The logged text is compared with what the service generates for the same day, so a change to
    // the template does not break this check.
    EXPECT_EQ(service->database()
                  ->queryValue(QStringLiteral("SELECT message_text FROM message_logs WHERE target_id = ? AND message_type = ?"),
                               {asha, QStringLiteral("appointment_confirmation")})
                  .toText(),
              WhatsAppRecallService::generateBookingConfirmation(service->getDoctorProfile(), QDate(2026, 2, 9)));
    ASSERT_EQ(urls->urls().size(), 1);
    // The message travels inside the URL and is percent-encoded, so the space in "Feb 9" appears
    // as %20.
    EXPECT_TRUE(urls->urls().first().contains(QStringLiteral("Monday")) && urls->urls().first().contains(QStringLiteral("Feb%209")));
    // Although the reply wrote two log rows, the label must count one.
    for (const auto& shown : screen->displayPatients())
        if (shown.patientId == asha)
            EXPECT_EQ(shown.statusLabel, QStringLiteral("Attempts 1"));  // a quick reply is one attempt

    // The opted-out patient: the verdict refuses before anything is booked.
    clock->setLocal(2026, 2, 7, 10, 0, 10);
    settled.clear();
    // Choice 1 is a day, so this would book if the refusal came after the booking step.
    choose(screen, opted, 1);
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isBusy(opted); }));
    EXPECT_EQ(screen->notice(), QStringLiteral("Messaging is blocked: this patient opted out."));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE patient_id = ? AND notes = ?"),
                    {opted, QStringLiteral("Confirmed via WhatsApp recall reply")}),
              0);
    EXPECT_TRUE(logTypes(opted).isEmpty());
    // Still the one URL opened for Asha.
    EXPECT_EQ(urls->urls().size(), 1);
}

// Covers the two ways a booking reply can fail by calling RecallBookingReply::run directly. If the
// booking fails, nothing may be opened or logged; if the chat fails afterwards, the appointment is
// kept and the notice says both things. The removal at the end goes through the screen again.
TEST_F(CampaignScreensTest, MassRecallBookingFailuresNeverAnnounceAnAppointment)
{
    clock->setLocal(2026, 2, 7, 10, 0, 0);
    const QString asha = patient(QStringLiteral("Asha Rao"), QStringLiteral("9876500041"));
    book(QStringLiteral("old-asha"), asha, QDate(2025, 7, 5), 10);
    auto* screen = openLoaded<WhatsAppRecallAllPatientsScreen>(QStringLiteral("recall"));
    ASSERT_EQ(screen->rows().size(), 1);

    // A booking that fails opens no chat and writes no row.
    booking = std::make_shared<AppointmentService>(AppointmentService::Dependencies{});
    QSignalSpy settled(screen, &RecallCampaignScreen::settled);
    {
        // The same request serves both runs below. The first one writes nothing, so the second can
        // still book that day and the count of 1 holds.
        RecallBookingReply::Request request{asha, QStringLiteral("Asha Rao"), QStringLiteral("9876500041"), QDate(2026, 2, 9),
                                            QStringLiteral("confirmed"), QStringLiteral("whatsapp_recall_all")};
        // Both runs take the binding by dereferencing it, so it has to be present before they
        // start.
        const auto binding = service->records().captureBinding();
        ASSERT_TRUE(binding.has_value());
        // This booking service was built with empty dependencies and has no records to write to,
        // so it refuses. Its reason ends up in brackets at the end of the notice.
        const RecallBookingReply::Result failed =
            RecallBookingReply::run(*service, *installed.launcher, *booking, *binding, request);
        EXPECT_EQ(failed.end, RecallBookingReply::End::bookingFailed);
        EXPECT_EQ(RecallBookingReply::notice(failed, QStringLiteral("Asha Rao")),
                  QStringLiteral("The appointment for Asha Rao could not be saved, so no confirmation was opened. (Clinic database is "
                                 "not ready.)"));
        EXPECT_TRUE(urls->urls().isEmpty());
        EXPECT_TRUE(logTypes(asha).isEmpty());

        // A chat that fails after the booking: the appointment stays, with its sync event.
        class Refusing final : public ExternalUrlLauncher {
        public:
            // Returning false stands for a device on which no application opens the link.
            bool openExternal(const QUrl&) override { return false; }
        };
        WhatsAppLauncher::Dependencies deps;
        // Shares the fixture's consent service, so the patient passes the consent check and the
        // opening of the URL is the one step that fails.
        deps.consent = [c = installed.consent]() -> MessagingConsentService& { return *c; };
        deps.urls = std::make_shared<Refusing>();
        WhatsAppLauncher refusing(deps);
        // Taken just before the run and compared as a difference, because earlier bookings may
        // have queued events of their own.
        const qint64 outboxBefore = count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'appointment'"));
        // env.appointments() is the service made in SetUp, which still works; booking now names
        // the one with empty dependencies.
        const RecallBookingReply::Result late =
            RecallBookingReply::run(*service, refusing, env.appointments(), *binding, request);
        EXPECT_EQ(late.end, RecallBookingReply::End::chatFailed);
        EXPECT_EQ(RecallBookingReply::notice(late, QStringLiteral("Asha Rao")),
                  QStringLiteral("Appointment saved for Asha Rao, but WhatsApp did not open: WhatsApp could not be opened on this "
                                 "device."));
        // Exactly one appointment also shows that the failed first run left none behind.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE patient_id = ? AND notes = ?"),
                        {asha, QStringLiteral("Confirmed via WhatsApp recall reply")}),
                  1);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'appointment'")), outboxBefore + 1);
        // A log row stands for a message whose chat was opened, so a refused opening leaves none.
        EXPECT_TRUE(logTypes(asha).isEmpty());
    }

    // "Remove" takes the patient off this queue for good; the record stays.
    screen->removePatient(asha);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    // Drops the signals counted so far, so that the wait below answers to the removal alone.
    settled.clear();
    press(dialog(), QStringLiteral("Remove"));
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isLoading(); }));
    EXPECT_TRUE(screen->rows().isEmpty());
    // The key is the queue's prefix followed by the patient number. The value is a word here,
    // where a dismissal for one day stores a date.
    EXPECT_EQ(service->getSetting(QStringLiteral("dismiss_MassRecall_") + asha), QStringLiteral("permanent"));
    EXPECT_TRUE(service->patients().reader().getPatient(asha).has_value());
}

// Ratings 5 and 2 of one patient: the five-star screens remove the five-star rating only, and
// the low-rating follow-up still lists the patient.
TEST_F(CampaignScreensTest, FiveStarRemovalKeepsTheLowRatingForTheFollowUp)
{
    const QString p = patient(QStringLiteral("Kiran Shah"), QStringLiteral("9876500051"));
    const QString only = patient(QStringLiteral("Meera Iyer"), QStringLiteral("9876500052"));
    service->patients().ratings().insertRating(p, QStringLiteral("Kiran Shah"), QStringLiteral("9876500051"), 2);
    // A second, five-star row of the same patient, as an older build kept one.
    service->database()->execute(QStringLiteral("INSERT INTO star_ratings (patient_id, patient_name, patient_phone, rating, "
                                                "rated_at, updated_at) VALUES (?, 'Kiran Shah', '9876500051', 5, "
                                                "'2026-02-04T09:00:00.000Z', '2026-02-04T09:00:00.000Z')"),
                                 {p});
    service->patients().ratings().insertRating(only, QStringLiteral("Meera Iyer"), QStringLiteral("9876500052"), 5);

    auto* screen = openLoaded<FiveStarDashboardScreen>(QStringLiteral("five_star"));
    ASSERT_NE(screen, nullptr);
    // One row each for Kiran's 5 and Meera's 5; Kiran's 2 does not count on this screen.
    ASSERT_EQ(screen->rows().size(), 2);
    EXPECT_EQ(screen->subtitleText(), QStringLiteral("2 five-star patients awaiting follow-up"));
    EXPECT_EQ(screen->chipText(), QStringLiteral("2 ready to send"));
    auto* card = screen->findChild<ClinicalPatientQueueCard*>(QStringLiteral("five-star-screen-card-") + p);
    ASSERT_NE(card, nullptr);
    // The order matters as well as the labels: the controls are picked by position below, and
    // position 3 is "Dismiss".
    EXPECT_EQ(card->actionLabels(), (QStringList{QStringLiteral("Send review request to Kiran Shah"),
                                                 QStringLiteral("Copy review request for Kiran Shah"),
                                                 QStringLiteral("Open patient Kiran Shah"), QStringLiteral("Dismiss Kiran Shah")}));
    shot(QStringLiteral("five_star_queue"));

    // "Dismiss" by keyboard asks first; "Remove" deletes the five-star row only.
    QWidget* dismiss = card->actionControls().value(3);
    ASSERT_NE(dismiss, nullptr);
    dismiss->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dismiss, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    // The action is a parameter, so one query counts both kinds of event. Both counts are taken
    // with the dialog already open, which leaves only the effect of "Remove" in the difference.
    const QString ratingEvents = QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'rating' AND action = ?");
    const qint64 upserts = count(ratingEvents, {QStringLiteral("upsert")});
    const qint64 deletes = count(ratingEvents, {QStringLiteral("delete")});
    QSignalSpy settled(screen, &PatientQueueScreen::settled);
    press(dialog(), QStringLiteral("Remove"));
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && screen->rows().size() == 1; }));
    // Only rows without deleted_at are counted, so these two checks hold whether a removed rating
    // is marked or erased.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE patient_id = ? AND rating = 2 AND deleted_at IS NULL"), {p}),
              1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE patient_id = ? AND rating = 5 AND deleted_at IS NULL"), {p}),
              0);
    // Peers learn the rating that is left, not a deletion.
    EXPECT_EQ(count(ratingEvents, {QStringLiteral("upsert")}), upserts + 1);
    // A delete event would tell other devices that the patient has no rating at all, though the 2
    // still stands.
    EXPECT_EQ(count(ratingEvents, {QStringLiteral("delete")}), deletes);

    // "Clear queue" removes the other five-star rating; the low one stays.
    press(screen, QStringLiteral("Clear queue"));
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    settled.clear();
    // The screen's button and the dialog's button have the same label. Searching the dialog alone
    // makes sure that the confirming one is pressed.
    press(dialog(), QStringLiteral("Clear queue"));
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && screen->rows().isEmpty(); }));
    EXPECT_EQ(screen->chipText(), QStringLiteral("Queue empty"));
    // Clearing leaves this setting unset; its effect shows in the rating rows alone.
    EXPECT_FALSE(service->getSetting(QStringLiteral("ratings_cleared_at")).has_value());

    auto* recovery = openTile<ServiceRecoveryScreen>(QStringLiteral("service_recovery"));
    // This screen has no ratings value until its load has finished, so the wait is for the value
    // itself.
    ASSERT_TRUE(waitUntil([&] { return recovery->ratings().has_value(); }));
    // Meera had nothing but a 5, so she does not appear; Kiran is listed for the 2 that survived
    // both removals.
    ASSERT_EQ(recovery->ratings()->size(), 1);
    EXPECT_EQ(recovery->ratings()->first().patientNumber, p);
}

// Without a usable review link no review request leaves, from either five-star screen; the
// booking confirmation does not depend on it.
TEST_F(CampaignScreensTest, NoReviewRequestLeavesWithAnEmptyReviewLink)
{
    const QString p = patient(QStringLiteral("Kiran Shah"), QStringLiteral("9876500061"));
    service->patients().ratings().insertRating(p, QStringLiteral("Kiran Shah"), QStringLiteral("9876500061"), 5);
    // The same sentence is expected in three places: the queue's snackbar, the campaign's message
    // text and the campaign's notice.
    const QString issue =
        QStringLiteral("Ask the clinic administrator to add a valid clinic review link in Doctor Setup before preparing this message.");

    auto* queue = openLoaded<FiveStarDashboardScreen>(QStringLiteral("five_star"));
    // The rows can be there before the profile, and the review link is part of the profile.
    // Waiting for it makes sure that the refusal is about the link.
    ASSERT_TRUE(waitUntil([&] { return queue->hasProfile(); }));
    QSignalSpy queueSettled(queue, &PatientQueueScreen::settled);
    queue->sendPatient(queue->rows().first());
    ASSERT_TRUE(waitUntil([&] { return queueSettled.count() > 0 && !queue->isSending(p); }));
    auto* bar = ClinicalSnackbar::current(window.get());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->widget()->message(), issue);
    EXPECT_TRUE(urls->urls().isEmpty());
    // Leaves this queue before the next tile is opened.
    nav->maybePop();

    auto* screen = openLoaded<WhatsAppRecallFiveStarScreen>(QStringLiteral("review_referral"));
    ASSERT_EQ(screen->rows().size(), 1);
    // The patient counts as ready even though no review message can be prepared; the chip does not
    // look at the link.
    EXPECT_EQ(screen->chipText(), QStringLiteral("1 ready"));
    // With no usable link, messageFor returns the explanation in place of a message.
    EXPECT_EQ(screen->messageFor(QStringLiteral("Kiran Shah")), issue);
    QSignalSpy settled(screen, &RecallCampaignScreen::settled);
    screen->openPatient(p);
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
    EXPECT_EQ(screen->notice(), issue);
    EXPECT_TRUE(urls->urls().isEmpty());
    // The referral template needs no review link.
    screen->selectMode(QStringLiteral("referral"));
    // Changing the mode clears the last notice, so the complaint about the link does not stay
    // above a template that needs none.
    EXPECT_FALSE(screen->notice().has_value());
    EXPECT_NE(screen->messageFor(QStringLiteral("Kiran Shah")), issue);
    settled.clear();
    choose(screen, p, 0);  // "Send current message"
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isLoading() && !screen->isBusy(p); }));
    EXPECT_EQ(screen->notice(), QStringLiteral("Message opened for Kiran Shah"));
    // One row, of the referral type: the refused review request before it left no trace in the
    // log.
    EXPECT_EQ(logTypes(p), QStringList{QStringLiteral("referral")});
    // Attempts are counted for each mode separately. The one referral shows as "Attempts 1" here,
    // and after the switch back to review the same patient is "Ready" again.
    EXPECT_EQ(screen->displayPatients().first().statusLabel, QStringLiteral("Attempts 1"));
    screen->selectMode(QStringLiteral("review"));
    EXPECT_EQ(screen->displayPatients().first().statusLabel, QStringLiteral("Ready"));
    shot(QStringLiteral("recall_five_star_review"));
}

// The clock is left as the fixture sets it, on February 5, 2026, so the patient born on 1986-02-05
// is due today and turns 40. One wish is sent despite repeated requests, and the patient is then
// dismissed for the day.
TEST_F(CampaignScreensTest, BirthdayWishesAreSentOnceAndCounted)
{
    EXPECT_EQ(AdminBirthdayScreen::calculateAge(QStringLiteral("1986-02-05"), QDate(2026, 2, 5)), 40);
    // A date in this form gives age 0 and no error, and ageLine turns 0 into a line without an
    // age.
    EXPECT_EQ(AdminBirthdayScreen::calculateAge(QStringLiteral("05/02/1986"), QDate(2026, 2, 5)), 0);
    EXPECT_EQ(AdminBirthdayScreen::ageLine(40), QStringLiteral("Turns 40 today"));
    EXPECT_EQ(AdminBirthdayScreen::ageLine(0), QStringLiteral("Birthday today"));

    const QString p = service->patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")},
                                                         {QStringLiteral("mobile_number"), QStringLiteral("9876500071")},
                                                         {QStringLiteral("date_of_birth"), QStringLiteral("1986-02-05")}});
    auto* screen = openLoaded<AdminBirthdayScreen>(QStringLiteral("birthdays"));
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->rows().size(), 1);
    EXPECT_EQ(screen->subtitleText(), QStringLiteral("5 February \u00b7 1 patient"));
    ASSERT_TRUE(waitUntil([&] { return screen->hasProfile(); }));
    auto* card = screen->findChild<ClinicalPatientQueueCard*>(QStringLiteral("birthday-screen-card-") + p);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->actionLabels().first(), QStringLiteral("Send birthday message to Asha Rao"));

    // Two quick presses of the send control, by keyboard: one chat, one row.
    QSignalSpy settled(screen, &PatientQueueScreen::settled);
    QWidget* send = card->actionControls().value(0);
    ASSERT_NE(send, nullptr);
    send->setFocus(Qt::TabFocusReason);
    QTest::keyClick(send, Qt::Key_Space);
    QTest::keyClick(send, Qt::Key_Space);
    // A third request that goes past the button. It follows the key presses without a wait, so the
    // sending itself has to refuse repeats; a disabled button would not stop this one.
    screen->sendPatient(screen->rows().first());
    // sentCount changes once the list has been read again, so this also waits for the reload after
    // the send.
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isSending(p) && screen->rows().first().sentCount == 1; }));
    EXPECT_EQ(urls->urls().size(), 1);
    EXPECT_EQ(logTypes(p), QStringList{QStringLiteral("birthday")});
    // The patient stays listed after the wish and is merely no longer counted as ready.
    EXPECT_EQ(screen->chipText(), QStringLiteral("0 ready to send"));
    shot(QStringLiteral("birthday_sent"));

    // Dismissed for today: gone at once.
    card = screen->findChild<ClinicalPatientQueueCard*>(QStringLiteral("birthday-screen-card-") + p);
    // The card is looked up again because the reload may have replaced it, and the earlier pointer
    // could then be dangling.
    ASSERT_NE(card, nullptr);
    settled.clear();
    // Position 3 is the dismiss control here too, but this screen acts at once and opens no dialog
    // to confirm.
    QTest::keyClick(card->actionControls().value(3), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && screen->rows().isEmpty(); }));
    EXPECT_EQ(screen->chipText(), QStringLiteral("No messages due"));
}

// The birthday wish and the review request are previewed for the first patient as text that can
// be selected (to copy it), with one primary "Close" that closes the preview.
TEST_F(CampaignScreensTest, QueuePreviewsShowTheFirstMessageSelectableWithAPrimaryClose)
{
    // The review request is refused without a valid link, so one is stored before the screens
    // open. It is added to the current profile, which keeps the other fields as they were.
    service->saveSetting(QStringLiteral("doctor_profile"),
                         service->getDoctorProfile()
                             .with(DoctorProfile::Field::googleReviewLink, QStringLiteral("https://g.page/r/sunrise-clinic/review"))
                             .toJson());
    (void)service->patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")},
                                             {QStringLiteral("mobile_number"), QStringLiteral("9876500081")},
                                             {QStringLiteral("date_of_birth"), QStringLiteral("1986-02-05")}});
    const QString kiran = patient(QStringLiteral("Kiran Shah"), QStringLiteral("9876500082"));
    // Puts Kiran in the five-star queue. Asha is there for her birthday only, so each queue holds
    // exactly one patient and its first row is known.
    service->patients().ratings().insertRating(kiran, QStringLiteral("Kiran Shah"), QStringLiteral("9876500082"), 5);

    // Both screens are used through their common base, PatientQueueScreen, so the same steps check
    // both.
    for (const char* tile : {"birthdays", "five_star"}) {
        // Names the tile in a failure message, which would otherwise not tell the two passes
        // apart.
        SCOPED_TRACE(tile);
        auto* screen = openLoaded<PatientQueueScreen>(QString::fromLatin1(tile));
        ASSERT_NE(screen, nullptr);
        ASSERT_EQ(screen->rows().size(), 1);
        ASSERT_TRUE(waitUntil([&] { return screen->hasProfile(); }));
        // The message the first patient gets, as "Copy" prepares it.
        copied.clear();
        QSignalSpy settled(screen, &PatientQueueScreen::settled);
        screen->copyPatient(screen->rows().first());
        ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
        // Checked before the comparison below, because two empty texts would be equal as well.
        ASSERT_FALSE(copied.isEmpty());

        settled.clear();
        screen->previewMessage();
        ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
        ShownPreview preview = shownPreview();
        ASSERT_NE(preview.dialog, nullptr);
        ASSERT_NE(preview.content, nullptr);
        // The preview must be the very text that "Copy" gives, so what staff read is what the
        // patient would receive.
        EXPECT_EQ(preview.content->text(), copied);
        EXPECT_TRUE(preview.content->isSelectable());
        // Makes a real selection over the whole text, in addition to asking for the flag above.
        EXPECT_EQ(selectAllOf(preview.content), copied);
        ASSERT_EQ(preview.buttons.size(), 1);
        EXPECT_EQ(preview.buttons[0]->label(), QStringLiteral("Close"));
        EXPECT_EQ(preview.buttons[0]->variant(), ClinicalButtonVariant::primary);
        preview.buttons[0]->click();
        // The dialog pointer turns null when the dialog is destroyed, so this waits for its real
        // end and not just for it to be hidden.
        ASSERT_TRUE(waitUntil([&] { return preview.dialog.isNull(); }));
        // Closing the preview must take away the preview alone and leave the queue on top.
        EXPECT_EQ(nav->topRoute(), screen);
    }
}

// A dismissal is stored under the canonical number ("P12"), while rows keep the number as it was
// stored ("12" from an older import, "x9" or "p7" typed by hand). The hub's queues, the birthday
// screen and the mass recall screen each leave such a patient out after the dismissal their own
// action writes, and keep listing a patient nobody dismissed.
TEST_F(CampaignScreensTest, DismissalsHidePatientsWhateverFormTheirStoredNumberHas)
{
    const QStringList numbers{QStringLiteral("12"), QStringLiteral("x9"), QStringLiteral("p7"), QStringLiteral("15")};
    // The control patient, never dismissed. It shows that the others vanish because of their
    // dismissals and not because a queue went empty.
    const QString kept = QStringLiteral("15");
    QStringList created;
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        // Each patient gets a different phone number: i + 10 fills the last two digits, so the
        // first is 9876500110 and the second 9876500111. The numbers that createPatient returns
        // are kept in the same order, so created[i] can be swapped for numbers[i] below.
        created << service->patients().createPatient({{QStringLiteral("patient_name"), QStringLiteral("Patient ") + numbers[i]},
                                                      {QStringLiteral("mobile_number"), QStringLiteral("98765001%1").arg(i + 10)},
                                                      {QStringLiteral("date_of_birth"), QStringLiteral("1986-02-05")}});
        // Booked under the old-style number although the patient row does not have it yet. The
        // direct update further down makes the two match.
        book(QStringLiteral("old-") + numbers[i], numbers[i], QDate(2025, 7, 5), 10);  // due for recall, born today
    }
    // The reminders of 7 February, under patient ids as older bookings stored them (no patient
    // row: a future booking would take the patients above out of the recall queue).
    const QStringList booked{QStringLiteral("34"), QStringLiteral("y5")};
    for (const QString& id : booked)
        book(QStringLiteral("remind-") + id, id, QDate(2026, 2, 7), 10);
    // The numbers as an older build stored them, written last: the bookings above go through the
    // store, which a direct write underneath would make stale.
    for (qsizetype i = 0; i < numbers.size(); ++i)
        service->database()->execute(QStringLiteral("UPDATE patients SET patient_number = ? WHERE patient_number = ?"),
                                     {numbers[i], created[i]});

    // The configs hold the functions that the screens use to read and to dismiss, so both can be
    // exercised here without opening a screen.
    const PatientQueueScreen::Config birthday = AdminBirthdayScreen::config(env);
    const RecallCampaignScreen::Config recall = WhatsAppRecallAllPatientsScreen::config();
    // Names each place that lists the number, in a fixed order. A place that listed it twice would
    // appear twice, so comparing with an exact list also catches duplicates.
    const auto listed = [&](const QString& number) {
        QStringList where;
        for (const QString& key : {QStringLiteral("Reminder"), QStringLiteral("Birthday"), QStringLiteral("MassRecall")})
            for (const JsonObject& entry : CentralMessagingDashboardScreen::readQueue(*service, key, *clock))
                if (CentralMessagingDashboardScreen::patientIdOf(entry) == number)
                    where << QStringLiteral("hub ") + key;
        for (const auto& row : birthday.read(*service))
            if (row.id == number)
                where << QStringLiteral("birthday");
        for (const auto& row : recall.read(*service))
            if (row.patientNumber == number)
                where << QStringLiteral("recall");
        return where;
    };
    // "hub Reminder" is absent because these patients have no coming appointment.
    const QStringList everywhere{QStringLiteral("hub Birthday"), QStringLiteral("hub MassRecall"), QStringLiteral("birthday"),
                                 QStringLiteral("recall")};
    // Checked before anything is dismissed; without this, the empty lists at the end could come
    // from patients who were never listed.
    for (const QString& number : numbers)
        EXPECT_EQ(listed(number), everywhere) << number.toStdString();
    for (const QString& id : booked)
        EXPECT_EQ(listed(id), QStringList{QStringLiteral("hub Reminder")}) << id.toStdString();

    // Each writer as its screen calls it, with the number as the row carries it: the hub's
    // "Hide for today" on the reminders, the birthday screen's dismiss (the hub's "Birthday"
    // clear writes the same setting) and the recall screen's "Remove".
    for (const QString& id : booked)
        service->records().outreachLists().dismissPatientFromDashboard(QStringLiteral("Reminder"), id, false);
    for (const QString& number : numbers)
        if (number != kept) {
            // Both calls get the number in its stored form, so turning it into the canonical one
            // is left to the code that writes the setting.
            birthday.dismiss(*service, number);
            recall.remove(*service, number);
        }
    // The stored "x9" becomes "PX9", in capitals and with a P in front, and "12" becomes "P12".
    // The birthday value is the fixture's day, so it hides the patient for that day, while the
    // recall value does not expire.
    EXPECT_EQ(service->getSetting(QStringLiteral("dismiss_Birthday_PX9")), QStringLiteral("2026-02-05"));
    EXPECT_EQ(service->getSetting(QStringLiteral("dismiss_MassRecall_P12")), QStringLiteral("permanent"));

    // The readers have to bring the stored "12" to the same form as the key "P12" before
    // comparing, or the dismissed patients would still be listed here.
    for (const QString& number : numbers)
        EXPECT_EQ(listed(number), number == kept ? everywhere : QStringList()) << number.toStdString();
    for (const QString& id : booked)
        EXPECT_TRUE(listed(id).isEmpty()) << id.toStdString();
}
