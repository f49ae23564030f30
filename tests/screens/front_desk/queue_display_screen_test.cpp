// The waiting-room display over the database service's encrypted clinic database: its own
// window opened from the queue screen, the serving token after a change made at the desk, the
// 3-second reload of changes that raise no event, numbered loads, and the board scaled to small
// windows. With HALVYRA_SCREENSHOT_DIR set, the display is rendered there.

#include "opd_queue_test_clinic.h"

#include "screens/front_desk/opd_queue_screen.h"
#include "screens/front_desk/queue_display_screen.h"
#include "screens/front_desk/queue_display_window.h"
#include "services/app_event_bus.h"
#include "services/appointments/opd_queue.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QThreadPool>
#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

const QDate kToday(2026, 2, 5);

class QueueDisplayScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock->setLocal(2026, 2, 5, 9, 0, 0);
        clinic = std::make_unique<OpdQueueTestClinic>(clock);
        env.db = clinic->db.get();
        env.bus = clinic->db->eventBus() ? clinic->db->eventBus() : &AppEventBus::instance();
        env.clock = clock;
        env.showDisplay = [base = env](QWidget* context) { QueueDisplayWindow::show(context, base); };
        window = std::make_unique<QWidget>();
        window->resize(900, 700);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        nav->push(new QWidget);
        window->show();
        const char* names[] = {"Asha Rao", "Ravi Kumar", "Meera Iyer", "Kiran Shah", "Zoya Khan", "Dev Patel"};
        for (int i = 0; i < 6; ++i) {
            const QString id = QStringLiteral("appt-%1").arg(i + 1);
            clinic->book(id, clinic->patient(QString::fromLatin1(names[i])), kToday, 9 + i);
            clinic->appointments().updateAppointmentStatus(id, QStringLiteral("arrived"));
            clinic->appointments().issueQueueToken(id);
        }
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
    void shot(QWidget* w, const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        w->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<OpdQueueTestClinic> clinic;
    OpdQueueScreensEnvironment env;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

}  // namespace

TEST_F(QueueDisplayScreenTest, TheDisplayWindowFollowsTheDeskAndItsOwnTimer)
{
    auto* queue = new OpdQueueScreen(env);
    nav->push(queue);
    waitUntil([queue] { return queue->isLoaded(); });
    queue->showDisplay();
    QPointer<QueueDisplayWindow> shownWindow = QueueDisplayWindow::current();
    ASSERT_FALSE(shownWindow.isNull());
    QueueDisplayScreen* display = shownWindow->display();
    EXPECT_EQ(display->objectName(), QStringLiteral("queue-display-screen"));
    EXPECT_TRUE(shownWindow->isVisible());
    EXPECT_EQ(nav->topRoute(), queue) << "the desk keeps its page";
    waitUntil([display] { return display->loadShown() >= 1; });
    EXPECT_EQ(display->servingText(), QStringLiteral("\u2014"));
    EXPECT_EQ(display->servingName(), QStringLiteral("Please wait"));
    // Six wait; the board lists four.
    EXPECT_EQ(display->nextTokens(), (QStringList{"1", "2", "3", "4"}));
    EXPECT_EQ(display->reloadTimer().interval(), 3000);
    EXPECT_TRUE(display->reloadTimer().isActive());

    // A call made at the desk reaches the display through "appointment_updated".
    QSignalSpy shown(display, &QueueDisplayScreen::shown);
    clock->set(clock->now().plusSeconds(60));
    queue->callNext();
    waitUntil([&] { return display->servingText() == QLatin1String("1"); });
    EXPECT_EQ(display->servingName(), QStringLiteral("Asha Rao"));
    EXPECT_EQ(display->nextTokens(), (QStringList{"2", "3", "4", "5"}));
    EXPECT_EQ(display->accessibleName(), QStringLiteral("Now serving 1, Asha Rao. Next: 2, 3, 4, 5"));
    shot(shownWindow, QStringLiteral("queue-display"));
    const QImage board = shownWindow->grab().toImage();
    EXPECT_FALSE(board.isNull());

    // A call written by another device arrives without an event here: the timer picks it up.
    const std::uint64_t ticks = display->timerReloads();
    clock->set(clock->now().plusSeconds(60));
    clinic->db->database()->execute(QStringLiteral("UPDATE appointments SET called_at = ? WHERE id = 'appt-3'"),
                                    {SqlValue(QStringLiteral("2026-02-05T03:40:00.000Z"))});
    waitUntil([&] { return display->servingText() == QLatin1String("3"); });
    EXPECT_GT(display->timerReloads(), ticks);
    EXPECT_EQ(display->servingName(), QStringLiteral("Meera Iyer"));

    // Escape closes the display's window alone; the desk's page stays.
    QTest::keyClick(display, Qt::Key_Escape);
    waitUntil([&] { return shownWindow.isNull(); });
    EXPECT_EQ(nav->topRoute(), queue);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(QueueDisplayScreenTest, ALoadFinishingAfterANewerOneIsDroppedAndTheBoardFitsSmallWindows)
{
    auto* display = new QueueDisplayScreen(env);
    nav->push(display);
    waitUntil([display] { return display->loadShown() >= 1; });
    const QList<JsonObject> before = display->rows();
    ASSERT_EQ(before.size(), 6);
    QList<JsonObject> called = before;
    called[4].insert(QStringLiteral("called_at"), QStringLiteral("2026-02-05T03:45:00.000Z"));
    const std::uint64_t older = display->loadShown() + 1;
    const std::uint64_t newer = display->loadShown() + 2;
    display->finishLoad(newer, called);
    EXPECT_EQ(display->servingText(), QStringLiteral("5"));
    display->finishLoad(older, before);  // finished late: dropped
    EXPECT_EQ(display->servingText(), QStringLiteral("5"));
    EXPECT_EQ(display->loadShown(), newer);

    // Tall enough, the token is drawn at its full 160 points; a small window scales the board down.
    window->resize(1600, 1400);
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(display->tokenPoints(), 160);
    window->resize(480, 360);
    QCoreApplication::processEvents();
    EXPECT_LT(display->tokenPoints(), 160);
    EXPECT_GT(display->tokenPoints(), 20);
    shot(window.get(), QStringLiteral("queue-display-small"));

    // Its close control takes it off the navigator.
    display->closeDisplay();
    QCoreApplication::processEvents();
    EXPECT_NE(nav->topRoute(), display);
}
