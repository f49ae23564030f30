// The desk's OPD queue screen and the waiting-room display over the database service's
// encrypted clinic database, the clock set by hand and TZ=Asia/Kolkata. With
// HALVYRA_SCREENSHOT_DIR set, the screens are also rendered there.

#include "opd_queue_test_clinic.h"

#include "screens/front_desk/opd_queue_screen.h"
#include "screens/front_desk/queue_display_screen.h"
#include "screens/front_desk/queue_display_window.h"
#include "services/app_event_bus.h"
#include "services/appointments/opd_queue.h"
#include "services/sync/sync_stored_row.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QThreadPool>
#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

const QDate kToday(2026, 2, 5);

class OpdQueueScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock->setLocal(2026, 2, 5, 9, 0, 0);  // Thursday 5 February 2026, 09:00 in Kolkata
        clinic = std::make_unique<OpdQueueTestClinic>(clock);
        env.db = clinic->db.get();
        env.bus = clinic->db->eventBus();
        env.clock = clock;
        window = std::make_unique<QWidget>();
        window->resize(1000, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        if (QueueDisplayWindow* open = QueueDisplayWindow::current())
            delete open;
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();  // the page's reads end before the clinic goes
        clinic.reset();
    }

    OpdQueueScreen* openQueue()
    {
        auto* screen = new OpdQueueScreen(env);
        nav->push(screen);
        waitUntil([screen] { return screen->isLoaded(); });
        return screen;
    }
    // Runs one queue action and waits for its end; the clock moves on a minute first, so that
    // every mark carries its own instant.
    void run(OpdQueueScreen* screen, const std::function<void()>& action)
    {
        clock->set(clock->now().plusSeconds(60));
        QSignalSpy settled(screen, &OpdQueueScreen::settled);
        action();
        waitUntil([&] { return settled.count() > 0 && !screen->isBusy(); });
    }
    static QueueEntry entryOf(OpdQueueScreen* screen, const QString& id)
    {
        for (const QueueEntry& e : OpdQueue::order(screen->rows()))
            if (e.id == id)
                return e;
        ADD_FAILURE() << "no entry " << id.toStdString();
        return {};
    }
    // The chips of the "In the queue" cards in the order shown: "Token N name: chip".
    static std::vector<std::string> shownQueue(OpdQueueScreen* screen)
    {
        std::vector<std::string> shown;
        auto* section = screen->findChild<ClinicalSection*>(QStringLiteral("in-the-queue"));
        if (!section)
            return shown;
        QList<ClinicalCard*> cards = section->findChildren<ClinicalCard*>();
        std::sort(cards.begin(), cards.end(), [section](ClinicalCard* a, ClinicalCard* b) {
            return a->mapTo(section, QPoint()).y() < b->mapTo(section, QPoint()).y();
        });
        for (ClinicalCard* card : cards) {
            if (!card->objectName().startsWith(QLatin1String("queue-entry-")))
                continue;
            auto* chip = card->findChild<ClinicalStatusChip*>(QStringLiteral("queue-chip"));
            QStringList buttons;
            for (ClinicalButton* b : card->findChildren<ClinicalButton*>())
                buttons.append(b->label());
            shown.push_back((card->accessibleName() + QStringLiteral(" [") + buttons.join(u'|') + u']'
                             + (chip ? QString() : QStringLiteral(" (no chip)")))
                                .toStdString());
        }
        return shown;
    }
    static std::vector<std::string> arrivals(OpdQueueScreen* screen)
    {
        std::vector<std::string> names;
        for (const JsonObject& row : OpdQueueScreen::bookedNotArrived(screen->rows()))
            names.push_back(row.value(QStringLiteral("patient_name")).toString().toStdString());
        const bool shown = screen->findChild<ClinicalSection*>(QStringLiteral("booked-not-arrived")) != nullptr;
        EXPECT_EQ(shown, !names.empty());
        return names;
    }
    static QStringList textsIn(QWidget* w)
    {
        QStringList texts;
        for (ClinicalTextLabel* label : w->findChildren<ClinicalTextLabel*>())
            texts.append(label->text());
        return texts;
    }
    ClinicalButton* button(QWidget* in, const QString& objectName)
    {
        return in->findChild<ClinicalButton*>(objectName);
    }
    void shot(QWidget* w, const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Let the page's deferred layout settle before the picture.
        for (int i = 0; i < 5; ++i)
            QTest::qWait(20);
        w->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }
    void bookThree()
    {
        const QString asha = clinic->patient(QStringLiteral("Asha Rao"));
        const QString ravi = clinic->patient(QStringLiteral("Ravi Kumar"));
        const QString meera = clinic->patient(QStringLiteral("Meera Iyer"));
        clinic->book(QStringLiteral("appt-1"), asha, kToday, 9);
        clinic->book(QStringLiteral("appt-2"), ravi, kToday, 10);
        clinic->book(QStringLiteral("appt-3"), meera, kToday, 11);
    }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<OpdQueueTestClinic> clinic;
    OpdQueueScreensEnvironment env;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

}  // namespace

TEST_F(OpdQueueScreenTest, CheckInCallNextAndNotHereMoveTheSectionsAndChips)
{
    bookThree();
    clinic->book(QStringLiteral("appt-done"), clinic->patient(QStringLiteral("Done Patient")), kToday, 12);
    clinic->appointments().updateAppointmentStatus(QStringLiteral("appt-done"), QStringLiteral("done"));
    OpdQueueScreen* screen = openQueue();
    EXPECT_EQ(screen->objectName(), QStringLiteral("opd-queue-screen"));
    EXPECT_EQ(screen->subtitle().toStdString(), "Nobody has been called in yet.");
    EXPECT_TRUE(shownQueue(screen).empty());
    EXPECT_NE(screen->findChild<ClinicalStateView*>(), nullptr) << "the empty queue's state view";
    // A done row without a token is in neither section.
    EXPECT_EQ(arrivals(screen), (std::vector<std::string>{"Asha Rao", "Ravi Kumar", "Meera Iyer"}));
    shot(window.get(), QStringLiteral("opd-queue-booked"));

    // Nobody has a token: calling next says so and writes nothing.
    screen->callNext();
    ASSERT_NE(ClinicalSnackbar::current(window.get()), nullptr);
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->message(), QStringLiteral("Nobody is waiting."));
    EXPECT_TRUE(clinic->row(QStringLiteral("appt-1")).value(QStringLiteral("called_at")).isNull()
                || clinic->row(QStringLiteral("appt-1")).value(QStringLiteral("called_at")).toString().isEmpty());

    // Check in the three in the order they reach the desk: Ravi, Asha, Meera get 1, 2, 3.
    for (const QString id : {QStringLiteral("appt-2"), QStringLiteral("appt-1"), QStringLiteral("appt-3")}) {
        JsonObject row;
        for (const JsonObject& r : OpdQueueScreen::bookedNotArrived(screen->rows()))
            if (r.value(QStringLiteral("id")).toString() == id)
                row = r;
        run(screen, [&] { screen->checkIn(row); });
    }
    EXPECT_EQ(clinic->row(QStringLiteral("appt-2")).value(QStringLiteral("status")).toString(), QStringLiteral("arrived"));
    EXPECT_TRUE(arrivals(screen).empty());
    EXPECT_EQ(shownQueue(screen), (std::vector<std::string>{"Token 1, Ravi Kumar, Waiting [Call in|Not here]",
                                               "Token 2, Asha Rao, Waiting [Call in|Not here]",
                                               "Token 3, Meera Iyer, Waiting [Call in|Not here]"}));

    // Call next twice: 1, then 2; the first is then done (seen), not back in the waiting line.
    run(screen, [&] { screen->callNext(); });
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->message(), QStringLiteral("Token 1 \u2014 Ravi Kumar."));
    EXPECT_EQ(screen->subtitle(), QStringLiteral("Now seeing token 1 \u2014 Ravi Kumar.")) << screen->subtitle().toStdString();
    run(screen, [&] { screen->callNext(); });
    EXPECT_EQ(screen->subtitle(), QStringLiteral("Now seeing token 2 \u2014 Asha Rao."));
    EXPECT_EQ(shownQueue(screen), (std::vector<std::string>{"Token 2, Asha Rao, In consult [Done|Not here]",
                                               "Token 3, Meera Iyer, Waiting [Call in|Not here]",
                                               "Token 1, Ravi Kumar, Done []"}));
    shot(window.get(), QStringLiteral("opd-queue-serving"));

    // Meera is not here: skipped, after the waiting ones, with "Call again".
    run(screen, [&] { screen->markNotHere(entryOf(screen, QStringLiteral("appt-3"))); });
    EXPECT_EQ(shownQueue(screen), (std::vector<std::string>{"Token 2, Asha Rao, In consult [Done|Not here]",
                                               "Token 3, Meera Iyer, Skipped [Call again]",
                                               "Token 1, Ravi Kumar, Done []"}));
    // The patient in consult (Asha) marked not here leaves nobody in consult.
    run(screen, [&] { screen->markNotHere(*OpdQueue::nowServing(screen->rows())); });
    EXPECT_EQ(screen->subtitle().toStdString(), "Nobody has been called in yet.");
    // Next comes the earliest skip: Meera, skipped before Asha.
    run(screen, [&] { screen->callNext(); });
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->message(), QStringLiteral("Token 3 \u2014 Meera Iyer."));
    EXPECT_EQ(shownQueue(screen), (std::vector<std::string>{"Token 3, Meera Iyer, In consult [Done|Not here]",
                                               "Token 2, Asha Rao, Skipped [Call again]", "Token 1, Ravi Kumar, Done []"}));
    shot(window.get(), QStringLiteral("opd-queue-skipped"));
}

TEST_F(OpdQueueScreenTest, OneActionRunsAtATimeAndTheDisplayButtonStillWorks)
{
    bookThree();
    OpdQueueScreen* screen = openQueue();
    const QList<JsonObject> booked = OpdQueueScreen::bookedNotArrived(screen->rows());
    ASSERT_EQ(booked.size(), 3);
    clock->set(clock->now().plusSeconds(60));
    QSignalSpy settled(screen, &OpdQueueScreen::settled);
    screen->checkIn(booked[0]);
    ASSERT_TRUE(screen->isBusy());
    // While it runs every action button is disabled, and a second request is ignored.
    EXPECT_FALSE(button(screen, QStringLiteral("call-next"))->isEnabled());
    for (ClinicalButton* b : screen->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Arrived \u2014 give a number"))
            EXPECT_FALSE(b->isEnabled());
    screen->checkIn(booked[1]);
    screen->callNext();
    EXPECT_TRUE(button(screen, QStringLiteral("show-display"))->isEnabled());
    waitUntil([&] { return settled.count() > 0 && !screen->isBusy(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(OpdQueue::order(screen->rows()).size(), 1);
    EXPECT_EQ(OpdQueue::tokenOf(clinic->row(booked[1].value(QStringLiteral("id")).toString())), 0);
    EXPECT_TRUE(button(screen, QStringLiteral("call-next"))->isEnabled());

    // The display button works whatever runs: the display opens over the queue here (no window
    // of its own in this environment) and Escape brings the queue back.
    screen->showDisplay();
    auto* display = qobject_cast<QueueDisplayScreen*>(nav->topRoute());
    ASSERT_NE(display, nullptr);
    QTest::keyClick(display, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(nav->topRoute(), screen);
}

TEST_F(OpdQueueScreenTest, TokensIssuedTwiceWarnAndTheMergeRenumbers)
{
    bookThree();
    for (const QString id : {QStringLiteral("appt-1"), QStringLiteral("appt-2"), QStringLiteral("appt-3")})
        clinic->appointments().issueQueueToken(id);
    clinic->book(QStringLiteral("appt-4"), clinic->patient(QStringLiteral("Kiran Shah")), kToday, 12);
    EXPECT_EQ(clinic->appointments().issueQueueToken(QStringLiteral("appt-4")), 4);

    // The second device, apart: its own patient checked in as token 4.
    OpdQueueTestClinic other(clock);
    other.book(QStringLiteral("appt-x"), other.patient(QStringLiteral("Zoya Khan")), kToday, 12, 30, QStringLiteral("Zoya Khan"));
    clock->set(clock->now().plusSeconds(60));
    EXPECT_EQ(other.appointments().issueQueueToken(QStringLiteral("appt-x")), 1);
    other.db->database()->execute(QStringLiteral("UPDATE appointments SET token_number = 4 WHERE id = 'appt-x'"));
    // Two rows of the day holding 4 as they stand before a merge settles them: the warning.
    OpdQueueScreen* screen = openQueue();
    EXPECT_EQ(OpdQueueScreen::duplicateTitle({4}), QStringLiteral("Token 4 was issued twice"));
    EXPECT_EQ(OpdQueueScreen::duplicateTitle({3, 5}), QStringLiteral("Some tokens were issued twice"));
    EXPECT_EQ(OpdQueueScreen::duplicateTitle({}), std::nullopt);
    EXPECT_EQ(screen->findChild<ClinicalStateView*>(QStringLiteral("duplicate-token-warning")), nullptr);
    clinic->db->database()->execute(QStringLiteral("UPDATE appointments SET token_number = 4 WHERE id = 'appt-3'"));
    run(screen, [&] { screen->reload(); });
    auto* warning = screen->findChild<ClinicalStateView*>(QStringLiteral("duplicate-token-warning"));
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(textsIn(warning).contains(QStringLiteral("Token 4 was issued twice"))) << textsIn(warning).join(u'|').toStdString();
    EXPECT_EQ(OpdQueue::duplicateTokens(screen->rows()), (QList<std::int64_t>{4}));
    shot(window.get(), QStringLiteral("opd-queue-duplicate"));
    clinic->db->database()->execute(QStringLiteral("UPDATE appointments SET token_number = 3 WHERE id = 'appt-3'"));

    // The other device's row merged in: the lower id keeps 4, the other gets the day's next.
    clock->set(clock->now().plusSeconds(60));
    const auto shipped = other.db->database()->query(QStringLiteral("SELECT * FROM appointments WHERE id = 'appt-x'"));
    ASSERT_EQ(shipped.size(), 1);
    ASSERT_TRUE(clinic->appointments().applyInbound(SyncStoredRow::fromSql(shipped.first())));
    run(screen, [&] { screen->reload(); });
    EXPECT_EQ(screen->findChild<ClinicalStateView*>(QStringLiteral("duplicate-token-warning")), nullptr);
    EXPECT_EQ(OpdQueue::tokenOf(clinic->row(QStringLiteral("appt-4"))), 4);
    EXPECT_EQ(OpdQueue::tokenOf(clinic->row(QStringLiteral("appt-x"))), 5);
    EXPECT_EQ(shownQueue(screen).back(), "Token 5, Zoya Khan, Waiting [Call in|Not here]");
}

// The desk calls three patients in one after another with the mouse while the waiting-room
// display runs in a window of its own: each call finishes the consult before it, so the queue
// moves on (1, 2, 3) instead of bringing the first patient back, and the board shows the
// desk's queue. "Done" ends the last consult.
TEST_F(OpdQueueScreenTest, EachCallFinishesTheConsultBeforeItOnTheDeskAndTheDisplayAlike)
{
    bookThree();
    clinic->book(QStringLiteral("appt-4"), clinic->patient(QStringLiteral("Kiran Shah")), kToday, 12);
    clinic->book(QStringLiteral("appt-5"), clinic->patient(QStringLiteral("Zoya Khan")), kToday, 13);
    OpdQueueScreen* screen = openQueue();
    for (int i = 0; i < 5; ++i) {
        const QList<JsonObject> booked = OpdQueueScreen::bookedNotArrived(screen->rows());
        ASSERT_FALSE(booked.isEmpty());
        run(screen, [&] { screen->checkIn(booked.first()); });
    }
    auto display = std::make_unique<QueueDisplayScreen>(env);
    display->resize(1280, 720);
    display->show();
    waitUntil([&] { return display->loadShown() > 0; });

    const auto pressCallNext = [&] {
        run(screen, [&] { QTest::mouseClick(button(screen, QStringLiteral("call-next")), Qt::LeftButton); });
    };
    pressCallNext();
    EXPECT_EQ(screen->subtitle(), QStringLiteral("Now seeing token 1 \u2014 Asha Rao."));
    pressCallNext();
    pressCallNext();
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->message(), QStringLiteral("Token 3 \u2014 Meera Iyer."));
    EXPECT_EQ(shownQueue(screen), (std::vector<std::string>{"Token 3, Meera Iyer, In consult [Done|Not here]",
                                                            "Token 4, Kiran Shah, Waiting [Call in|Not here]",
                                                            "Token 5, Zoya Khan, Waiting [Call in|Not here]",
                                                            "Token 1, Asha Rao, Done []", "Token 2, Ravi Kumar, Done []"}));
    EXPECT_EQ(clinic->row(QStringLiteral("appt-1")).value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    waitUntil([&] { return display->servingText() == QStringLiteral("3"); });
    EXPECT_EQ(display->servingName(), QStringLiteral("Meera Iyer"));
    EXPECT_EQ(display->nextTokens(), (QStringList{"4", "5"}));
    shot(display.get(), QStringLiteral("queue-display-after-three-calls"));

    // Calling a chosen patient in finishes the consult too; "Done" ends one without a call.
    run(screen, [&] { screen->callIn(entryOf(screen, QStringLiteral("appt-5"))); });
    EXPECT_EQ(clinic->row(QStringLiteral("appt-3")).value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    ClinicalButton* done = nullptr;
    for (ClinicalButton* b : screen->findChild<ClinicalCard*>(QStringLiteral("queue-entry-appt-5"))->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Done"))
            done = b;
    ASSERT_NE(done, nullptr);
    run(screen, [&] { QTest::mouseClick(done, Qt::LeftButton); });
    EXPECT_EQ(screen->subtitle().toStdString(), "Nobody has been called in yet.");
    waitUntil([&] { return display->servingText() == QStringLiteral("\u2014"); });
    EXPECT_EQ(display->nextTokens(), (QStringList{"4"}));
}
