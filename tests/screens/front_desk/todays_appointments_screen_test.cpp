// Today's appointments and the waitlist screen driven over the database service's encrypted
// clinic database and the program's composition, with a recording URL launcher in place of the
// desktop's, a file dialog that answers a path of the test, the clock set by hand and
// TZ=Asia/Kolkata. With HALVYRA_SCREENSHOT_DIR set, the screens are also rendered there.

#include "screens/front_desk/todays_appointments_fixture.h"
#include "support/accessibility_probe.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"

#include "screens/front_desk/todays_appointments_screen.h"
#include "screens/front_desk/waitlist_screen.h"
#include "screens/meltaris_app.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "services/appointments/calendar_check.h"
#include "services/appointments/waitlist_store.h"
#include "services/clinical_file_save.h"
#include "services/outreach/messaging_consent_service.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_semantic_action.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/patient_avatar.h"

#include <QThreadPool>
#include <atomic>
#include <future>
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using front_desk_test::FrontDeskClinic;

namespace {

// Answers at once with a fixed path and keeps the title and the suggested file name, joined by a
// bar, so a test can check both the question and the file written.
class AnsweringDialog final : public ClinicalFileSaveDialog {
public:
    explicit AnsweringDialog(QString path) : _path(std::move(path)) {}
    std::optional<QString> pickSavePath(const QString& title, const QString& suggested, FileType, const QStringList&,
                                        const QByteArray*) override
    {
        asked = title + u'|' + suggested;
        return _path;
    }
    QString asked;

private:
    QString _path;
};

// Adds one known day of bookings to the clinic, with helpers that find cards, press their actions
// and wait for the screen's loads.
class TodaysAppointments : public FrontDeskClinic {
protected:
    // Gives four patients five visits today, two of them without a time, and is called before the
    // screen opens. Asha's next visit is her 17:00 today, Bala's is on 19 March, Dev's on 21
    // March, and carol has none. The bookings are made out of display order, so a correct list
    // cannot come from insertion order alone.
    void bookTheDay()
    {
        asha = patient(QStringLiteral("Asha"), QStringLiteral("98765 43210"));
        bala = patient(QStringLiteral("Bala"), QStringLiteral("91234 56780"));
        carol = patient(QStringLiteral("carol"), QStringLiteral("99887 76655"));
        dev = patient(QStringLiteral("Dev"), QStringLiteral("90000 11111"));
        const QDate today(2025, 3, 14);
        book(QStringLiteral("carol-today"), carol, today);
        book(QStringLiteral("bala-today"), bala, today, 10, 30);
        book(QStringLiteral("dev-today"), dev, today);
        book(QStringLiteral("asha-today"), asha, today, 9);
        book(QStringLiteral("asha-later"), asha, today, 17);
        book(QStringLiteral("bala-next"), bala, QDate(2025, 3, 19), 10, 30);
        book(QStringLiteral("dev-next"), dev, QDate(2025, 3, 21));
        holiday(today, QStringLiteral("Holi"));
    }
    TodaysAppointmentsScreen* open()
    {
        auto* screen = new TodaysAppointmentsScreen(env);
        nav->push(screen);
        // A finished load is not enough: the second wait holds until the card widgets under the
        // screen are as many as the screen lists, so a later lookup meets the current cards.
        waitUntil([&] { return !screen->isLoading(); });
        waitUntil([&] { return screen->findChildren<ClinicalAppointmentQueueCard*>().size() == screen->cards().size(); });
        QCoreApplication::processEvents();
        return screen;
    }
    // Waits for the next load of the screen to publish.
    void reloaded(TodaysAppointmentsScreen* screen, QSignalSpy& spy, int before)
    {
        // The count in "before" must be taken before the action that starts the load, otherwise a
        // quick load would already be included and the wait would look for another one. More than
        // one load is accepted.
        waitUntil([&] { return spy.count() > before && !screen->isLoading(); });
    }
    static ClinicalAppointmentQueueCard* cardOf(TodaysAppointmentsScreen* screen, const QString& id)
    {
        // Gives null when no card carries the id at this moment, so code that polls during a
        // reload has to check the result.
        for (auto* card : screen->cards())
            if (card->objectName() == QStringLiteral("todays-appointment-") + id)
                return card;
        return nullptr;
    }
    static QStringList texts(ClinicalAppointmentQueueCard* card)
    {
        QStringList out;
        out << card->identity()->chip()->label();
        return out;
    }
    static void act(ClinicalAppointmentQueueCard* card, const QString& label)
    {
        // Labels and controls share their order, so the label's index picks the control. It is
        // activated by method name and not by a mouse click, so its place on the screen does not
        // matter. A failed assertion here leaves this helper, not the calling test.
        const qsizetype i = card->actionLabels().indexOf(label);
        ASSERT_GE(i, 0) << label.toStdString();
        QMetaObject::invokeMethod(card->actionControls().at(i), "activate");
    }
    static JsonObject rowOf(TodaysAppointmentsScreen* screen, const QString& id)
    {
        // An unknown id gives an empty object.
        for (const JsonObject& row : screen->rows())
            if (TodaysAppointmentsDay::id(row) == id)
                return row;
        return {};
    }
    void waitForSnack(const QString& text)
    {
        waitUntil([&] { return snackShown(text); });
        if (auto* shown = ClinicalSnackbar::current(window.get()))
            shown->dismiss();  // the next action's text cannot be mistaken for this one
    }
    qint64 logs(const QString& type, const QString& target)
    {
        // Counts rows with the status "opened"; an attempt logged under another status would not
        // show here.
        return count(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE message_type = ? AND target_id = ? AND status = 'opened'"),
                     {type, target});
    }
    void shot(const QString& name)
    {
        // Without the variable nothing is written, so an ordinary run leaves no pictures.
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Lets queued events run once before the window is grabbed.
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }
    // Moves the clock past the hand-off's spacing between two sends.
    void later() { clock->set(clock->now().plusMillis(5000)); }

    // Patient numbers as the clinic returned them; empty until bookTheDay has run.
    QString asha, bala, carol, dev;
};

}  // namespace

TEST_F(TodaysAppointments, TheDayListsTimedVisitsFirstWithTheHolidayAndOneHeroTagPerPatient)
{
    EXPECT_TRUE(MeltarisApp::routeNames().contains(QStringLiteral("/todays-appointments")))
        << "the home hero's \"todays-appointments\" opens the route";
    bookTheDay();
    TodaysAppointmentsScreen* screen = open();
    ASSERT_EQ(screen->shownView(), QStringLiteral("rows"));
    QStringList names;
    for (const JsonObject& row : screen->rows())
        names.append(TodaysAppointmentsDay::patientName(row));
    // Timed visits come in time order, 09:00, 10:30 and 17:00, followed by the untimed ones. carol
    // stands before Dev although plain character order would put the capital D first.
    EXPECT_EQ(names, (QStringList{"Asha", "Bala", "Asha", "carol", "Dev"}));
    // The number follows the visits on the list, so Asha's two both count.
    EXPECT_EQ(screen->chip()->label(), QStringLiteral("14 Mar · Holi · 5 patients"));
    EXPECT_EQ(screen->chip()->tone(), ClinicalStatusTone::warning);

    const QList<ClinicalAppointmentQueueCard*> cards = screen->cards();
    ASSERT_EQ(cards.size(), 5);
    QStringList tagged;
    // A card without the tag is skipped. Asha's 17:00 card is the one missing from the expected
    // list, so her tag occurs once on the page.
    for (auto* card : cards)
        if (card->findChild<PatientAvatar*>()->property("heroTag").isValid())
            tagged.append(card->objectName());
    EXPECT_EQ(tagged, (QStringList{"todays-appointment-asha-today", "todays-appointment-bala-today",
                                   "todays-appointment-carol-today", "todays-appointment-dev-today"}));
    // Both of Asha's cards show her later visit today as the next visit.
    EXPECT_EQ(TodaysAppointmentsDay::id(*screen->nextVisits().value(asha)), QStringLiteral("asha-later"));
    // A later visit on the same day is enough for a next visit: Asha's 09:00 card is ready because
    // of 17:00, while carol has nothing to announce.
    EXPECT_EQ(cardOf(screen, QStringLiteral("asha-today"))->identity()->chip()->label(), QStringLiteral("Message ready"));
    EXPECT_EQ(cardOf(screen, QStringLiteral("carol-today"))->identity()->chip()->label(), QStringLiteral("Next visit missing"));
    EXPECT_EQ(cardOf(screen, QStringLiteral("carol-today"))->actionLabels(),
              (QStringList{"Open patient carol", "Write visit note for carol", "Record outcome for carol"}))
        << "no send or copy without a next visit";
    EXPECT_EQ(cardOf(screen, QStringLiteral("bala-today"))->actionLabels(),
              (QStringList{"Send next appointment message to Bala", "Copy next appointment message for Bala", "Open patient Bala",
                           "Write visit note for Bala", "Record outcome for Bala"}));
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("todays-appointments-toolbar")), nullptr);
    shot(QStringLiteral("todays-appointments"));

    // Open patient by keyboard: Enter on the focused action pushes the patient's record hub.
    auto* openBala = cardOf(screen, QStringLiteral("bala-today"))->actionControls().at(2);
    // The control at index 2 is "Open patient Bala", as the labels checked above show. It needs
    // the focus before the key press, as if reached with Tab.
    openBala->setFocus(Qt::TabFocusReason);
    QTest::keyClick(openBala, Qt::Key_Return);
    waitUntil([&] { return qobject_cast<PatientDetailScreen*>(nav->topRoute()) != nullptr; });
    // Escape must bring back the same screen object, not a newly built one.
    QTest::keyClick(nav->topRoute(), Qt::Key_Escape);
    waitUntil([&] { return nav->topRoute() == screen; });

    // The visit note opens through the hub's table (its "not part of this build" page while the
    // note screen has no opener here) and the day is read again when it closes.
    PatientHubLauncher::Opener before = PatientHubLaunchers::entry(PatientHubScreen::visitNote).open;
    // The plugged opener refers to this local, and the launcher table is reached through static
    // calls and outlasts the test. The opener saved above therefore has to be plugged back before
    // the test returns.
    PatientHubLaunch handed;
    PatientHubLaunchers::plug(PatientHubScreen::visitNote, [&handed](const PatientHubLaunch& l) {
        handed = l;
        return new QWidget;
    });
    QSignalSpy settled(screen, &TodaysAppointmentsScreen::settled);
    act(cardOf(screen, QStringLiteral("asha-today")), QStringLiteral("Write visit note for Asha"));
    // The note is tied to the visit's id, while the patient travels separately by number and name.
    EXPECT_EQ(handed.entityId, QStringLiteral("asha-today"));
    EXPECT_EQ(handed.patientNumber, asha);
    EXPECT_EQ(handed.patientName, QStringLiteral("Asha"));
    // Counted just before the pop, so the wait is met by a load that settles after the note
    // closes.
    const int loads = settled.count();
    nav->pop();
    reloaded(screen, settled, loads);
    PatientHubLaunchers::plug(PatientHubScreen::visitNote, before);
}

TEST_F(TodaysAppointments, AScreenLeftOpenPastMidnightKeepsItsDayAndAStaleBindingShowsTheRefresh)
{
    bookTheDay();
    TodaysAppointmentsScreen* screen = open();
    QSignalSpy settled(screen, &TodaysAppointmentsScreen::settled);

    rebinding(true);
    // Read before the reload starts, as reloaded() needs it.
    int n = settled.count();
    screen->reload();
    reloaded(screen, settled, n);
    // A load that meets the rebind replaces the list with the error view; the five cards from
    // before must not stay on screen.
    EXPECT_EQ(screen->shownView(), QStringLiteral("error"));
    EXPECT_EQ(*screen->error(), QStringLiteral("Today’s appointments could not be loaded."));
    EXPECT_TRUE(screen->cards().isEmpty());
    rebinding(false);
    n = settled.count();
    // Pressed after the flag is cleared: the retry on the same screen has to bring back all five
    // visits.
    screen->findChild<QAbstractButton*>(QStringLiteral("todays-appointments-retry"))->click();
    reloaded(screen, settled, n);
    EXPECT_EQ(screen->rows().size(), 5);

    // The single row waited for below is Eve's visit on the 15th, while the chip keeps the date
    // and holiday of the day on which the screen was opened.
    clock->setLocal(2025, 3, 15, 9, 0);
    book(QStringLiteral("eve-tomorrow"), patient(QStringLiteral("Eve"), QStringLiteral("98220 11111")), QDate(2025, 3, 15), 9);
    waitUntil([&] { return screen->rows().size() == 1 && !screen->isLoading(); });  // the booking's event reloads
    EXPECT_EQ(screen->chip()->label(), QStringLiteral("14 Mar · Holi · 1 patient"));
}

TEST_F(TodaysAppointments, SendingTheNextVisitLogsEachOpenedChatAndRefusalsLogNothing)
{
    bookTheDay();
    TodaysAppointmentsScreen* screen = open();
    // Looks the card up again on each poll and gives an empty label while there is none, so a wait
    // can run across a reload of the list.
    const auto chipOf = [&](const char* id) {
        auto* card = cardOf(screen, QString::fromLatin1(id));
        return card ? card->identity()->chip()->label() : QString();
    };

    act(cardOf(screen, QStringLiteral("bala-today")), QStringLiteral("Send next appointment message to Bala"));
    waitUntil([&] { return chipOf("bala-today") == QLatin1String("1 attempt recorded"); });
    ASSERT_EQ(urls->urls().size(), 1);
    // The launcher recorded the fully encoded form, so it is decoded before the text is searched.
    const QString url = QUrl::fromPercentEncoding(urls->urls().first().toUtf8());
    // The number was entered as "91234 56780"; it goes out without the space and with 91 in front.
    EXPECT_TRUE(url.contains(QStringLiteral("919123456780"))) << url.toStdString();
    // The message speaks of Bala's next visit on 19 March at 10:30, not of today's visit at the
    // same hour.
    EXPECT_TRUE(url.contains(QString::fromUtf8("19 मार्च 2025 (बुधवार), 10:30 पूर्वाह्न"))) << url.toStdString();
    EXPECT_TRUE(url.contains(QStringLiteral("Bala"))) << url.toStdString();
    // The log's target is the visit on today's list, although the text is about the next one. The
    // card's count of attempts is found under the same id.
    EXPECT_EQ(logs(QStringLiteral("next_appointment"), QStringLiteral("bala-today")), 1);

    // The clock does not move by itself, so without this step the second send would fall inside
    // the spacing after the first.
    later();
    screen->sendNextVisit(rowOf(screen, QStringLiteral("bala-today")));
    waitUntil([&] { return chipOf("bala-today") == QLatin1String("2 attempts recorded"); });
    EXPECT_EQ(logs(QStringLiteral("next_appointment"), QStringLiteral("bala-today")), 2);

    // An opted-out patient: the refusal's text, nothing logged, nothing opened.
    later();
    MessagingConsentService::instance().optOut(QStringLiteral("90000 11111"));
    // The row was loaded before the opt-out, so the refusal has to come from a check made when
    // sending, not from what the list knew.
    screen->sendNextVisit(rowOf(screen, QStringLiteral("dev-today")));
    waitForSnack(QStringLiteral("Messaging is blocked: this patient opted out."));
    EXPECT_EQ(logs(QStringLiteral("next_appointment"), QStringLiteral("dev-today")), 0);
    // Still the two chats opened for Bala.
    EXPECT_EQ(urls->urls().size(), 2);

    // Rebound between the capture and the hand-off: nothing is sent.
    later();
    beforeHandOff = [this] { rebinding(true); };
    screen->sendNextVisit(rowOf(screen, QStringLiteral("asha-today")));
    waitForSnack(QStringLiteral("The message could not be prepared. Refresh this screen and try again."));
    // The hook is removed before the flag is cleared; otherwise the next request for the templates
    // would start another rebind.
    beforeHandOff = nullptr;
    rebinding(false);
    EXPECT_EQ(urls->urls().size(), 2);
    EXPECT_EQ(logs(QStringLiteral("next_appointment"), QStringLiteral("asha-today")), 0);

    // Rebound after WhatsApp opened: the attempt cannot be logged, and the desk is told.
    later();
    urls->duringOpen = [this] { rebinding(true); };
    screen->sendNextVisit(rowOf(screen, QStringLiteral("asha-today")));
    waitForSnack(QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again."));
    urls->duringOpen = nullptr;
    rebinding(false);
    // The count goes from 2 to 3 while Asha's log stays at 0: the chat did open, and what failed
    // is the record of it.
    EXPECT_EQ(urls->urls().size(), 3);
    EXPECT_EQ(logs(QStringLiteral("next_appointment"), QStringLiteral("asha-today")), 0);
    // Loads the day again with the flag cleared, so that the steps below start from a list of
    // rows.
    screen->reload();
    waitUntil([&] { return screen->shownView() == QLatin1String("rows"); });

    // The test goes to the clinic's own number with the first row's text and is never logged.
    later();
    // Takes the whole table, so a message logged under whatever type or target would change the
    // number. The test send, the copy and the preview are all held against it.
    const qint64 all = count(QStringLiteral("SELECT COUNT(*) FROM message_logs"));
    screen->sendTest();
    waitForSnack(QStringLiteral("WhatsApp opened with the test message."));
    ASSERT_EQ(urls->urls().size(), 4);
    const QString test = QUrl::fromPercentEncoding(urls->urls().last().toUtf8());
    // This is the WhatsApp number of the profile saved in SetUp, with 91 in front.
    EXPECT_TRUE(test.contains(QStringLiteral("919822012345"))) << test.toStdString();
    // The first row is Asha's 09:00 visit, and her next visit is today at 17:00, written here as
    // 05:00 in the afternoon.
    EXPECT_TRUE(test.contains(QString::fromUtf8("14 मार्च 2025 (शुक्रवार), 05:00 अपराह्न"))) << "Asha's next visit: " << test.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM message_logs")), all);

    // Copy and preview build the same text and log nothing.
    screen->copyFirstMessage();
    waitForSnack(QStringLiteral("Next appointment message copied."));
    EXPECT_TRUE(copied.contains(QString::fromUtf8("14 मार्च 2025 (शुक्रवार), 05:00 अपराह्न"))) << copied.toStdString();
    screen->previewMessage();
    waitUntil([&] { return window->findChild<ClinicalDialog*>() != nullptr; });
    shot(QStringLiteral("todays-appointments-preview"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM message_logs")), all);

    // A doctor profile saved without the clinic's WhatsApp number is read again before the day.
    QSignalSpy settled(screen, &TodaysAppointmentsScreen::settled);
    // The new profile carries a clinic name and no WhatsApp number. No reload is called here:
    // saving the setting must itself lead the screen to load again, and the spy made just before
    // catches that load.
    service->saveSetting(QStringLiteral("doctor_profile"),
                         DoctorProfile().with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic")).toJson());
    waitUntil([&] { return settled.count() > 0 && !screen->isLoading(); });
    screen->sendTest();
    waitForSnack(QStringLiteral("Complete Doctor Setup before sending appointment messages."));
    // The refused test opened nothing, so the count stays at the four chats from before.
    EXPECT_EQ(urls->urls().size(), 4);
}

TEST_F(TodaysAppointments, ACancelledVisitOffersItsSlotToTheWaitlistOneCandidateAtATime)
{
    bookTheDay();
    const auto binding = service->records().captureBinding();
    WaitlistStore& waitlist = service->records().waitlist();
    // Both candidates suit the slot that comes free, Friday 14 March at 10:30: Esha asks for
    // Friday mornings, and Farid, added below, sets no day or time.
    const auto esha = waitlist.add(binding, QStringLiteral("P-ESHA"), QStringLiteral("Esha"), QStringLiteral("98220 22222"),
                                   QStringLiteral("Any Friday"), {5}, TimeBand::morning);
    // Moves the clock between the two additions so that they do not share one time.
    clock->set(clock->now().plusMillis(1000));
    const auto farid = waitlist.add(binding, QStringLiteral("P-FARID"), QStringLiteral("Farid"), QStringLiteral("98220 33333"),
                                    QString(), {}, TimeBand::any);
    ASSERT_TRUE(esha && farid);
    TodaysAppointmentsScreen* screen = open();

    act(cardOf(screen, QStringLiteral("bala-today")), QStringLiteral("Record outcome for Bala"));
    // The sheet is a route of its own, so it is on top of the navigator as soon as the action has
    // run.
    auto* sheet = qobject_cast<ClinicalActionSheet*>(nav->topRoute());
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rows().size(), 4);
    // Rows are picked by position, so a change in the order of the outcomes changes what this
    // click records.
    sheet->rows().at(2)->click();  // "Cancelled"
    waitUntil([&] { return qobject_cast<WaitlistScreen*>(nav->topRoute()) != nullptr; });
    waitForSnack(QStringLiteral("Bala — Cancelled."));
    EXPECT_EQ(service->records().appointments().getAppointment(QStringLiteral("bala-today"))->value(QStringLiteral("status")).toString(),
              QStringLiteral("cancelled"));
    auto* slot = qobject_cast<WaitlistScreen*>(nav->topRoute());
    // The slot is the cancelled visit's own date and time, and that visit's id becomes the key for
    // the offers made on it.
    EXPECT_EQ(slot->slot(), ClinicDateTime::local(2025, 3, 14, 10, 30));
    EXPECT_TRUE(slot->slotHasTime());
    EXPECT_EQ(slot->slotKey(), QStringLiteral("bala-today"));
    EXPECT_EQ(slot->subtitle(), QStringLiteral("Friday 14 March, 10:30 AM. Offered one at a time — nothing goes out to everybody."));
    // The matches have no value until the list has loaded, which differs from a loaded list with
    // nobody in it.
    waitUntil([&] { return slot->matches().has_value(); });
    ASSERT_EQ(slot->matches()->size(), 2);
    EXPECT_EQ(slot->matches()->first().entry.patientName, QStringLiteral("Esha"));
    shot(QStringLiteral("waitlist"));

    QSignalSpy settled(slot, &WaitlistScreen::settled);
    // The offer buttons on screen when a reload has drawn its list: the new page's only.
    QList<int> offerButtonsShown;
    // Counts inside the signal, at the moment the list settles, because a later look could miss a
    // page that was still showing. Buttons of the old page may still be children of the screen;
    // isVisibleTo leaves out those that are hidden.
    QObject::connect(slot, &WaitlistScreen::settled, slot, [&offerButtonsShown, slot] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);  // the new page's queued show, no deletion
        int shown = 0;
        for (auto* button : slot->findChildren<QAbstractButton*>(QStringLiteral("waitlist-offer")))
            shown += button->isVisibleTo(slot) ? 1 : 0;
        offerButtonsShown << shown;
    });
    int n = settled.count();
    // The click starts the offer to Esha. The direct call after it takes the same path as a second
    // press, without depending on the button's state.
    slot->findChild<QAbstractButton*>(QStringLiteral("waitlist-offer"))->click();
    slot->offer(slot->matches()->first());  // a second tap while the offer runs does nothing
    // Esha drops out of this slot's list once she has been offered it, which leaves one candidate.
    waitUntil([&] { return settled.count() > n && slot->matches()->size() == 1; });
    // Entry 0 belongs to the first load that settled after the connection was made; the one
    // visible button is Farid's.
    EXPECT_EQ(offerButtonsShown.value(0), 1) << "the page before the reload is gone from the screen";
    // The slot's key is part of the message type, so offers are counted per freed visit and one
    // patient can be offered another slot later.
    EXPECT_EQ(logs(QStringLiteral("waitlist_offer:bala-today"), QStringLiteral("P-ESHA")), 1);
    // Matches offers for whatever slot and patient, so a message sent by the second tap would make
    // it 2.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE message_type LIKE 'waitlist_offer:%'")), 1);
    EXPECT_TRUE(QUrl::fromPercentEncoding(urls->urls().last().toUtf8())
                    .contains(QStringLiteral("A slot has come free on Friday 14 March, 10:30 AM. Reply if you would like it")));
    EXPECT_EQ(slot->matches()->first().entry.patientName, QStringLiteral("Farid"));
    // Esha is still a candidate for any other slot.
    EXPECT_EQ(waitlist.forSlot(waitlist.offeredFor(QStringLiteral("other")), ClinicDateTime::local(2025, 3, 21, 10), true).size(), 2);

    // Farid's number joined the opt-out list after the list was loaded: refused, nothing recorded.
    later();
    MessagingConsentService::instance().optOut(QStringLiteral("98220 33333"));
    slot->offer(slot->matches()->first());
    waitForSnack(QStringLiteral("Messaging is blocked: this patient opted out."));
    EXPECT_EQ(logs(QStringLiteral("waitlist_offer:bala-today"), QStringLiteral("P-FARID")), 0);
    // Lifts the opt-out again, so that the refusals below come from the rebind and the failing
    // store and not from Farid's consent.
    MessagingConsentService::instance().allowAgain(QStringLiteral("98220 33333"));
    // The database being rebound when the offer is pressed: nothing opens.
    later();
    rebinding(true);
    // Compared after the refused offer, to show that no further chat was opened.
    const qsizetype opened = urls->urls().size();
    slot->offer(slot->matches()->first());
    waitForSnack(QStringLiteral("The message could not be prepared. Refresh this screen and try again."));
    rebinding(false);
    EXPECT_EQ(urls->urls().size(), opened);
    // A refused offer has to clear the busy state, or later presses would be ignored like the
    // second tap above.
    EXPECT_FALSE(slot->isBusy());

    // A store that fails while marking the candidate taken: busy is cleared, nothing changed.
    service->database()->execute(QStringLiteral("CREATE TEMP TRIGGER test_waitlist_refused BEFORE UPDATE ON local_documents "
                                                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    // Together the two triggers stop the save whether it arrives as an update or as an insert.
    // ABORT undoes the statement that fired the trigger. Temporary triggers belong to this
    // connection and are not stored in the clinic's file.
    service->database()->execute(QStringLiteral("CREATE TEMP TRIGGER test_waitlist_refused_insert BEFORE INSERT ON local_documents "
                                                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
    slot->markTaken(slot->matches()->first());
    waitForSnack(QStringLiteral("That was not saved. They are still on the waitlist."));
    // Both triggers have to go before the next attempt, which is expected to succeed.
    service->database()->execute(QStringLiteral("DROP TRIGGER test_waitlist_refused"));
    service->database()->execute(QStringLiteral("DROP TRIGGER test_waitlist_refused_insert"));
    EXPECT_FALSE(slot->isBusy());
    waitUntil([&] { return !slot->matches()->isEmpty(); });
    // Esha still counts although she was offered the slot: an offer takes nobody off the waitlist,
    // and the failed save left Farid on it.
    EXPECT_EQ(waitlist.waiting().size(), 2);
    ASSERT_TRUE(slot->findChild<QAbstractButton*>(QStringLiteral("waitlist-taken"))->isEnabled());

    // The same call as before, now with a working store. The slot's list becomes empty because
    // Esha has already been offered it, yet she remains on the waitlist, so one person is still
    // waiting below.
    n = settled.count();
    slot->markTaken(slot->matches()->first());
    waitUntil([&] { return settled.count() > n && slot->matches()->isEmpty(); });
    waitForSnack(QStringLiteral("Farid is off the waitlist. Book them into the slot from their record."));
    EXPECT_EQ(waitlist.waiting().size(), 1);

    // A no-show without a booked time offers the day alone.
    nav->pop();
    // Waits for the day to be on top again with its load finished, so that carol's row is taken
    // from the current list.
    waitUntil([&] { return nav->topRoute() == screen && !screen->isLoading(); });
    // carol's visit was booked without an hour, so its date stands at midnight and the slot must
    // not present that as a time.
    screen->recordOutcome(rowOf(screen, QStringLiteral("carol-today")));
    qobject_cast<ClinicalActionSheet*>(nav->topRoute())->rows().at(3)->click();  // "Did not come"
    waitUntil([&] { return qobject_cast<WaitlistScreen*>(nav->topRoute()) != nullptr; });
    auto* untimed = qobject_cast<WaitlistScreen*>(nav->topRoute());
    EXPECT_FALSE(untimed->slotHasTime());
    EXPECT_EQ(untimed->subtitle(), QStringLiteral("Friday 14 March. Offered one at a time — nothing goes out to everybody."));
    waitForSnack(QStringLiteral("carol — No show."));
}

TEST_F(TodaysAppointments, TheDayIsSavedAsACalendarOfItsLiveVisits)
{
    bookTheDay();
    // Changed before the screen opens, so the first load already sees the cancellation.
    service->records().appointments().updateAppointmentStatus(QStringLiteral("dev-today"), QStringLiteral("cancelled"));
    const QString path = dir.filePath(QStringLiteral("saved.ics"));
    auto dialog = std::make_shared<AnsweringDialog>(path);
    // The dialog is set through a static call and stays in place for later saves, so it is reset
    // to null once the file has been written.
    ClinicalFileSave::setDialog(dialog);
    TodaysAppointmentsScreen* screen = open();
    screen->findChild<QAbstractButton*>(QStringLiteral("todays-appointments-calendar"))->click();
    waitForSnack(QStringLiteral("Saved. Open it in any calendar."));
    ClinicalFileSave::setDialog(nullptr);
    // Title and suggested name arrive joined by the bar; the name carries the day as 2025-03-14.
    EXPECT_EQ(dialog->asked, QStringLiteral("Save the day as a calendar file|clinic-2025-03-14.ics"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // A calendar file begins with its BEGIN:VCALENDAR line, and a byte order mark would stand in
    // front of it.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    const QStringList events = calendarcheck::parsedByDebian(QString::fromUtf8(bytes));
    EXPECT_EQ(events.size(), 4) << "Asha twice, Bala and carol; Dev's cancelled visit is left out";
    QStringList summaries;
    for (const QString& e : events) {
        // Bala's visit on the 19th and Dev's on the 21st are in the database too; the start date
        // shows that neither slipped into the file.
        EXPECT_TRUE(e.contains(QStringLiteral("\"start\": \"2025-03-14"))) << e.toStdString();
        EXPECT_TRUE(e.contains(QStringLiteral("12 MG Road, Pune"))) << e.toStdString();
        // An event whose summary has another form adds no name, so the list comes out short and
        // the comparison below fails.
        for (const char* name : {"Asha", "Bala", "carol"})
            if (e.contains(QString::fromUtf8(name) + QStringLiteral(" \u00B7 Appointment \u00B7 Sunrise Clinic")))
                summaries.append(QString::fromUtf8(name));
    }
    // Sorting takes the order of the events out of the comparison but keeps duplicates, so Asha
    // must appear twice.
    summaries.sort();
    // The desk's calendar says who comes when.
    EXPECT_EQ(summaries, (QStringList{"Asha", "Asha", "Bala", "carol"})) << events.join(u'\n').toStdString();
}

TEST_F(TodaysAppointments, AnEmptyDaySavesAValidEmptyCalendar)
{
    // Nothing is booked and no holiday is stored in this test, so the chip below has no holiday
    // name and a neutral tone.
    const QString path = dir.filePath(QStringLiteral("empty.ics"));
    ClinicalFileSave::setDialog(std::make_shared<AnsweringDialog>(path));
    TodaysAppointmentsScreen* screen = open();
    EXPECT_EQ(screen->shownView(), QStringLiteral("empty"));
    EXPECT_EQ(screen->chip()->label(), QStringLiteral("14 Mar · 0 patients"));
    EXPECT_EQ(screen->chip()->tone(), ClinicalStatusTone::neutral);
    // Saving is not refused on an empty day: the file is written, and reading it back gives no
    // events.
    screen->saveCalendar();
    waitForSnack(QStringLiteral("Saved. Open it in any calendar."));
    ClinicalFileSave::setDialog(nullptr);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(calendarcheck::parsedByDebian(QString::fromUtf8(file.readAll())).isEmpty());
}

// Two presses of "Send next visit" while the first hand-off is still on its way open one chat
// and record one attempt; a patient who opted out is never shown as ready to message, and no
// send or copy is offered for them.
TEST_F(TodaysAppointments, OnePressOneHandOffAndAnOptedOutPatientIsNeverOfferedAMessage)
{
    bookTheDay();
    TodaysAppointmentsScreen* screen = open();
    const auto chipOf = [&](const char* id) {
        auto* card = cardOf(screen, QString::fromLatin1(id));
        return card ? card->identity()->chip()->label() : QString();
    };
    EXPECT_EQ(chipOf("bala-today"), QStringLiteral("Message ready"));
    // Holds the first hand-off inside the launcher until the test lets go. This works because the
    // opening runs on a thread other than the test's; on the same thread the wait would never end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> opening{0};
    urls->duringOpen = [&] {
        ++opening;
        released.wait();
    };
    ClinicalAppointmentQueueCard* bala = cardOf(screen, QStringLiteral("bala-today"));
    act(bala, QStringLiteral("Send next appointment message to Bala"));
    // The second press proves something only while the first is held, so the test goes on once the
    // hook has been entered.
    ASSERT_TRUE(waitUntil([&] { return opening.load() == 1; }));
    screen->sendNextVisit(rowOf(screen, QStringLiteral("bala-today")));  // pressed again while it opens
    QCoreApplication::processEvents();
    // Released after the second press has been handled, so the two did overlap.
    release.set_value();
    waitUntil([&] { return chipOf("bala-today") == QLatin1String("1 attempt recorded"); });
    urls->duringOpen = nullptr;
    // Drains the pool before counting, so a second hand-off that was merely slow would still be
    // seen.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(urls->urls().size(), 1);
    EXPECT_EQ(logs(QStringLiteral("next_appointment"), QStringLiteral("bala-today")), 1);

    MessagingConsentService::instance().optOut(QStringLiteral("90000 11111"));
    QSignalSpy settled(screen, &TodaysAppointmentsScreen::settled);
    screen->reload();
    // The spy was created just before the reload, so it starts from a count of 0.
    reloaded(screen, settled, 0);
    // Dev has a next visit on 21 March and would otherwise be ready to message; the opt-out takes
    // precedence on the chip and removes both message actions.
    EXPECT_EQ(chipOf("dev-today"), QStringLiteral("Opted out of messages"));
    const QStringList actions = cardOf(screen, QStringLiteral("dev-today"))->actionLabels();
    EXPECT_FALSE(actions.contains(QStringLiteral("Send next appointment message to Dev"))) << actions.join(u'|').toStdString();
    EXPECT_FALSE(actions.contains(QStringLiteral("Copy next appointment message for Dev"))) << actions.join(u'|').toStdString();
    // The attempt is still shown after a fresh load, and Dev's opt-out leaves Bala's card as it
    // was.
    EXPECT_EQ(chipOf("bala-today"), QStringLiteral("1 attempt recorded"));
}

// In the dark palette the "Next visit" strip of a card takes the dark ground (it kept the light
// one, with pale text on it), and the day's screen passes the keyboard and contrast checks.
TEST_F(TodaysAppointments, TheDayReadsInTheDarkPalette)
{
    // Set before the screen is built, so the cards are created under the dark palette.
    scope->setTheme(AppTheme::darkTheme());
    bookTheDay();
    TodaysAppointmentsScreen* screen = open();
    ClinicalAppointmentQueueCard* bala = cardOf(screen, QStringLiteral("bala-today"));
    ASSERT_TRUE(bala);
    QWidget* strip = bala->findChild<QWidget*>(QStringLiteral("queue-follow-up"));
    ASSERT_TRUE(strip);
    const QImage image = strip->grab().toImage();
    // Samples a point half way across and three pixels below the top edge, to meet the strip's
    // ground and not its text.
    const QColor ground = image.pixelColor(image.width() / 2, 3);
    // Lightness runs from 0 for black to 1 for white, so a strip that kept a light ground lies far
    // above this limit.
    EXPECT_LT(ground.lightnessF(), 0.35) << ground.name().toStdString();
    shot(QStringLiteral("todays-appointments-dark"));
    // The probe is given the whole window, not just the strip, and its findings are printed if the
    // check fails.
    AccessibilityProbe probe(window.get());
    const QStringList findings = probe.findings();
    EXPECT_TRUE(findings.isEmpty()) << findings.join(u'\n').toStdString();
}
