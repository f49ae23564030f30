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
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <array>
#include <cstdio>

namespace {

const QDate kToday(2026, 2, 5);

// Reads the number a rendering of the board shows largest, from its pixels alone: the tallest
// band of rows holding ink is the serving token's line (the row of next tokens while a dash
// stands for the token); each run of inked columns in it is a glyph, matched against the digits
// 0-9 drawn alone in the display's face at the glyph's height. Empty when a glyph of the band is
// not a digit.
class BoardReader {
public:
    BoardReader()
    {
        QFont font(QStringLiteral("Manrope"));
        font.setPixelSize(240);
        font.setWeight(QFont::Bold);
        for (int d = 0; d <= 9; ++d) {
            QImage glyph(240, 300, QImage::Format_Grayscale8);
            glyph.fill(0);
            QPainter p(&glyph);
            p.setRenderHint(QPainter::TextAntialiasing);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(QRect(0, 0, glyph.width(), glyph.height()), Qt::AlignCenter, QString::number(d));
            p.end();
            const auto ink = [&](int x, int y) { return qGray(glyph.pixel(x, y)) > 128; };
            _digits[d] = cells(inkBox(glyph.width(), glyph.height(), ink), ink);
        }
    }

    QString read(const QImage& rendering) const
    {
        const QImage image = rendering.convertToFormat(QImage::Format_RGB32);
        const int background = qGray(image.pixel(image.width() - 2, image.height() - 2));
        const auto ink = [&](int x, int y) { return std::abs(qGray(image.pixel(x, y)) - background) > 96; };
        // The tallest band of inked rows.
        int bestTop = 0, bestHeight = 0;
        for (int y = 0; y < image.height();) {
            const auto inked = [&](int row) {
                for (int x = 0; x < image.width(); ++x)
                    if (ink(x, row))
                        return true;
                return false;
            };
            if (!inked(y)) {
                ++y;
                continue;
            }
            const int top = y;
            while (y < image.height() && inked(y))
                ++y;
            if (y - top > bestHeight) {
                bestTop = top;
                bestHeight = y - top;
            }
        }
        QString text;
        for (int x = 0; x < image.width();) {
            const auto inkedColumn = [&](int column) {
                for (int y = bestTop; y < bestTop + bestHeight; ++y)
                    if (ink(column, y))
                        return true;
                return false;
            };
            if (!inkedColumn(x)) {
                ++x;
                continue;
            }
            const int left = x;
            while (x < image.width() && inkedColumn(x))
                ++x;
            const QRect box = inkBox(image.width(), image.height(), ink, QRect(left, bestTop, x - left, bestHeight));
            // A glyph much shorter than the band (a dash) is no digit.
            if (box.height() < bestHeight * 3 / 4)
                return QString();
            const Cells glyph = cells(box, ink);
            int best = -1;
            double bestDistance = 1e9;
            for (int d = 0; d <= 9; ++d) {
                double distance = 0;
                for (size_t i = 0; i < glyph.size(); ++i)
                    distance += std::abs(glyph[i] - _digits[d][i]);
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = d;
                }
            }
            text += QString::number(best);
        }
        return text;
    }

private:
    static constexpr int kColumns = 12;
    static constexpr int kRows = 18;
    using Cells = std::array<double, kColumns * kRows>;

    template <typename Ink>
    static QRect inkBox(int width, int height, const Ink& ink, QRect within = QRect())
    {
        if (within.isNull())
            within = QRect(0, 0, width, height);
        int left = within.right() + 1, right = within.left() - 1, top = within.bottom() + 1, bottom = within.top() - 1;
        for (int y = within.top(); y <= within.bottom(); ++y)
            for (int x = within.left(); x <= within.right(); ++x)
                if (ink(x, y)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        return right < left ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
    }
    // The share of inked pixels in each cell of a grid laid over the box; the grid keeps the
    // box's width to height ratio against the glyph's height, so a narrow "1" stays narrow.
    template <typename Ink>
    static Cells cells(const QRect& box, const Ink& ink)
    {
        Cells out{};
        std::array<int, kColumns * kRows> counts{};
        const double cell = double(box.height()) / kRows;
        const double left = box.center().x() - cell * kColumns / 2.0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const int r = std::min(kRows - 1, int((y - box.top()) / cell));
                const int c = int((x - left) / cell);
                if (c < 0 || c >= kColumns)
                    continue;
                ++counts[size_t(r * kColumns + c)];
                if (ink(x, y))
                    out[size_t(r * kColumns + c)] += 1;
            }
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = counts[i] ? out[i] / (cell * cell) : 0;
        return out;
    }

    std::array<Cells, 10> _digits{};
};

class QueueDisplayScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock->setLocal(2026, 2, 5, 9, 0, 0);
        clinic = std::make_unique<OpdQueueTestClinic>(clock);
        env.db = clinic->db.get();
        env.bus = clinic->db->eventBus();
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

    // A call made at the desk reaches the display through "appointment_updated": the window,
    // rendered to a PNG file and read back from its pixels, shows token 1 within 3 seconds.
    QTemporaryDir pngs;
    const QString png = pngs.filePath(QStringLiteral("display.png"));
    const BoardReader reader;
    const auto shownOnBoard = [&] {
        EXPECT_TRUE(shownWindow->grab().save(png, "PNG"));
        return reader.read(QImage(png));
    };
    // Nobody in consult: the dash, and the largest number on the board is the row of next tokens.
    EXPECT_EQ(shownOnBoard(), QStringLiteral("1234"));
    clock->set(clock->now().plusSeconds(60));
    QElapsedTimer sinceCall;
    sinceCall.start();
    queue->callNext();
    const bool inTime = QTest::qWaitFor([&] { return shownOnBoard() == QLatin1String("1"); }, 3000);
    const qint64 took = sinceCall.elapsed();
    EXPECT_TRUE(inTime) << "the board read " << shownOnBoard().toStdString() << " after " << took << " ms";
    std::printf("[ display ] token 1 read from the rendered PNG %lld ms after the call at the desk\n", static_cast<long long>(took));
    EXPECT_EQ(display->servingText(), QStringLiteral("1"));
    EXPECT_EQ(display->servingName(), QStringLiteral("Asha Rao"));
    EXPECT_EQ(display->nextTokens(), (QStringList{"2", "3", "4", "5"}));
    EXPECT_EQ(display->accessibleName(), QStringLiteral("Now serving 1, Asha Rao. Next: 2, 3, 4, 5"));
    shot(shownWindow, QStringLiteral("queue-display"));

    // A call written by another device arrives without an event here: the timer picks it up.
    const std::uint64_t ticks = display->timerReloads();
    clock->set(clock->now().plusSeconds(60));
    clinic->db->database()->execute(QStringLiteral("UPDATE appointments SET called_at = ? WHERE id = 'appt-3'"),
                                    {SqlValue(QStringLiteral("2026-02-05T03:40:00.000Z"))});
    waitUntil([&] { return display->servingText() == QLatin1String("3"); });
    EXPECT_GT(display->timerReloads(), ticks);
    EXPECT_EQ(shownOnBoard(), QStringLiteral("3"));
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
