/*
 * Exercises the clinical search screen from keystroke to hit cards: the typing pause, one query at
 * a time, filters, a rebound database, a failing index, and the reuse, filling and painting of
 * cards. The fixture's ScriptedSearch answers the queries and can hold them until released, which
 * lets a test change the text while an answer is pending. Tests read the screen's state by name
 * and wait for it, since answers arrive later. Long answers come in two parts, the cards in view
 * first and the rest afterwards, so several checks run inside queryFinished, between the two.
 */
#include "screens/patients/clinical_search_screen.h"

#include "screens/patients/clinical_search_hit_card.h"
#include "theme/clinical_colors.h"

#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>

#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

// A search whose answers the test releases one at a time.
struct ScriptedSearch {
    std::mutex mutex;
    std::condition_variable cv;
    QStringList asked;
    // A running total of releases, not a flag: query number n may answer once this has reached n.
    int released = 0;
    bool gated = false;
    int hits = 1;

    ClinicalSearchResults answer(const QString& text, const QSet<ClinicalSearchEntity>& kinds)
    {
        std::unique_lock lock(mutex);
        // Filters are logged as a count, so "ram" with two kinds chosen is recorded as "ram [2]"
        // and without a filter as plain "ram".
        asked << text + (kinds.isEmpty() ? QString() : QStringLiteral(" [") + QString::number(kinds.size()) + u']');
        // The query's place in the order asked, taken under the same lock as the append, so each
        // waiting query has its own number. The first needs one release, the second two.
        const int mine = asked.size();
        cv.wait(lock, [&] { return !gated || released >= mine; });
        ClinicalSearchResults r;
        // The list stops at 60 while total keeps the full number: 75 hits give 60 cards and a
        // total of 75.
        for (int i = 0; i < std::min(hits, 60); ++i)
            r.hits << ClinicalSearchHit{ClinicalSearchEntity::patient, QStringLiteral("P%1").arg(i), QStringLiteral("P%1").arg(i),
                                        text + QStringLiteral(" patient"), QStringLiteral("9812012345"), QString()};
        r.total = hits;
        return r;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        ++released;
        // Wakes the waiting queries to test their own numbers again; one whose number is above
        // released goes back to waiting.
        cv.notify_all();
    }
    int askedCount()
    {
        std::lock_guard lock(mutex);
        return asked.size();
    }
};

class ClinicalSearchScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.search = [this](const QString& t, const QSet<ClinicalSearchEntity>& k) { return search.answer(t, k); };
        // The second value is the generation a test can raise to stand for a database that was
        // bound again.
        env.binding = [this] { return PatientScreensEnvironment::Binding{1, generation.load()}; };
        env.rebinding = [] { return false; };
        screen = std::make_unique<ClinicalSearchScreen>(env);
        scope = new AppThemeScope(screen.get(), 0, false);
        screen->resize(1000, 800);
        screen->show();
        // The window's first expose and activation repaint the whole page; on a busy machine
        // they can arrive late, so the tests start once they have been handled.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        screen->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        {
            // A query still held at the gate would keep queryInFlight true, so the gate opens
            // under the lock, the waiters are woken, and the screen is destroyed only after the
            // query has come back.
            std::lock_guard lock(search.mutex);
            search.gated = false;
        }
        search.cv.notify_all();
        waitUntil([this] { return !screen->queryInFlight(); });
        screen.reset();
    }
    // Real key events to the editor, so the text passes through the typing pause; runNow skips
    // that pause.
    void type(const QString& text) { QTest::keyClicks(screen->searchField()->lineEditor(), text); }
    // The field holds the text and its search runs now (the field's search action).
    void runNow(const QString& text)
    {
        screen->searchField()->setText(text);
        screen->run(text);
    }

    // Declared before the screen, so it is destroyed after it; the search lambda given to the
    // environment refers to it.
    ScriptedSearch search;
    std::atomic<std::uint64_t> generation{1};
    PatientScreensEnvironment env;
    std::unique_ptr<ClinicalSearchScreen> screen;
    AppThemeScope* scope = nullptr;
};

TEST_F(ClinicalSearchScreenTest, TypingDebouncesToOneQueryAndEnterRunsAtOnce)
{
    EXPECT_EQ(screen->shownState(), QStringLiteral("start"));
    // The field takes the focus once the page is up, so typing starts the search.
    waitUntil([this] { return screen->focusWidget() == screen->searchField()->lineEditor(); });
    EXPECT_EQ(screen->debounceTimer()->interval(), 140);
    type(QStringLiteral("Anay"));
    EXPECT_TRUE(screen->debounceTimer()->isActive()) << "each keystroke restarts the pause";
    EXPECT_EQ(screen->shownState(), QStringLiteral("searching"));
    // The state already says searching while nothing has been asked: the pause is part of what the
    // user sees as the search.
    EXPECT_EQ(search.askedCount(), 0);
    waitUntil([this] { return screen->shownState() == QLatin1String("results"); });
    EXPECT_EQ(search.asked, QStringList({"Anay"})) << "four quick keystrokes, one query";

    // Adds one letter, making "Anaya", and puts the state back to searching, so the wait below
    // cannot be satisfied by the earlier results.
    QTest::keyClick(screen->searchField()->lineEditor(), Qt::Key_A);
    QTest::keyClick(screen->searchField()->lineEditor(), Qt::Key_Return);
    EXPECT_FALSE(screen->debounceTimer()->isActive()) << "the search action does not wait";
    waitUntil([this] { return screen->shownState() == QLatin1String("results"); });
    EXPECT_EQ(search.asked, QStringList({"Anay", "Anaya"}));
}

TEST_F(ClinicalSearchScreenTest, OneQueryInFlightLateAnswersDroppedOnlyTheLastTextSearched)
{
    // With the gate closed, "sha" becomes query 1 and stays open while three more texts are run.
    // After the first release "sharma" is asked as query 2, and "shar" and "sharm" never reach the
    // search.
    search.gated = true;
    runNow(QStringLiteral("sha"));
    waitUntil([this] { return search.askedCount() == 1; });
    ASSERT_TRUE(screen->queryInFlight());
    runNow(QStringLiteral("shar"));
    runNow(QStringLiteral("sharm"));
    runNow(QStringLiteral("sharma"));
    search.release();  // "sha" answers: superseded, dropped; "sharma" runs next
    waitUntil([this] { return search.askedCount() == 2; });
    // The answer to "sha" has come back by now, yet the screen must not show it.
    EXPECT_EQ(screen->shownState(), QStringLiteral("searching"));
    search.release();
    waitUntil([this] { return screen->shownState() == QLatin1String("results"); });
    EXPECT_EQ(search.asked, QStringList({"sha", "sharma"}));
    EXPECT_TRUE(screen->results()->hits.first().title.startsWith(QStringLiteral("sharma")));

    // The same text again while its query runs adopts that query.
    runNow(QStringLiteral("priya"));
    waitUntil([this] { return search.askedCount() == 3; });
    // The surrounding spaces do not make it a new text. One release is enough for both runs, and
    // the count stays at 3.
    runNow(QStringLiteral(" priya "));
    search.release();
    waitUntil([this] { return screen->shownState() == QLatin1String("results"); });
    EXPECT_EQ(search.askedCount(), 3);
}

TEST_F(ClinicalSearchScreenTest, FiltersCountLineAndARebindingStopsTheScreen)
{
    search.hits = 75;
    type(QStringLiteral("ram"));
    screen->filterChips()[1]->click();  // Bills
    screen->filterChips()[3]->click();  // Documents
    // The chips are clicked right after typing, so earlier queries may come first; the last one
    // asked must carry both filters.
    waitUntil([this] { return screen->shownState() == QLatin1String("results") && !screen->queryInFlight(); });
    EXPECT_EQ(search.asked.last(), QStringLiteral("ram [2]"));
    EXPECT_EQ(screen->filterChips()[1]->accessibleName(), QStringLiteral("Stop filtering by Bills"));
    auto* count = screen->resultArea()->findChild<ClinicalTextLabel*>(QStringLiteral("search-count"));
    ASSERT_NE(count, nullptr);
    // The first number is the hits received and the second the total, here 60 and 75.
    EXPECT_EQ(count->text(), QStringLiteral("Showing 60 of 75 matches"));
    waitUntil([this] { return !screen->isFilling(); });
    EXPECT_EQ(screen->resultArea()->findChildren<QWidget*>(QStringLiteral("search-hit")).size(), 60);

    screen->filterChips()[1]->click();
    screen->filterChips()[3]->click();
    // The order of the test matters: the log is read without its lock, so it is looked at only
    // once no query is in flight.
    waitUntil([this] { return !screen->queryInFlight() && search.asked.last() == QLatin1String("ram"); });

    QSignalSpy opened(screen.get(), &ClinicalSearchScreen::patientOpened);
    // A copy, so that the hit outlives whatever the screen does with its results when the binding
    // changes.
    const ClinicalSearchHit hit = screen->results()->hits.first();
    // The results were read under generation 1, so opening one of them now must be refused.
    generation = 2;  // a restore rebinds the database
    screen->open(hit);
    EXPECT_EQ(opened.count(), 0) << "an old hit opens nothing";
    EXPECT_EQ(screen->shownState(), QStringLiteral("unavailable-context"));
    const int before = search.askedCount();
    type(QStringLiteral("a"));
    EXPECT_EQ(screen->shownState(), QStringLiteral("unavailable-context"));
    // Typing is stopped by the state, and running the search directly must be stopped as well.
    screen->run(screen->searchField()->text());
    EXPECT_EQ(search.askedCount(), before) << "no query against the new database";
}

TEST_F(ClinicalSearchScreenTest, AFailingIndexSaysSoAndClosingDuringThePauseStartsNothing)
{
    env.search = [](const QString&, const QSet<ClinicalSearchEntity>&) -> ClinicalSearchResults {
        throw std::runtime_error("index unreadable");
    };
    auto failing = std::make_unique<ClinicalSearchScreen>(env);
    failing->searchField()->setText(QStringLiteral("x"));
    // The exception is thrown inside the query and has to end as a state of the screen, with no
    // query left in flight.
    failing->run(QStringLiteral("x"));
    waitUntil([&] { return !failing->queryInFlight(); });
    EXPECT_EQ(failing->shownState(), QStringLiteral("unavailable"));

    type(QStringLiteral("pending"));
    ASSERT_TRUE(screen->debounceTimer()->isActive());
    // Destroyed while the pause is running, so its timer must not start a search afterwards; the
    // next line gives the event loop a turn to show it.
    screen.reset();
    QTest::qWait(0);
    EXPECT_EQ(search.askedCount(), 0);
    screen = std::make_unique<ClinicalSearchScreen>(env);  // for TearDown
}

// Whether the widget's own drawing shows a solid pixel of `ink`.
bool paintsInk(QWidget* widget, const QColor& ink)
{
    // Renders the widget afresh, so the answer reflects its present palette and not what was last
    // on the display.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may differ by up to 11, so an ink value of 100 accepts 89 to 111. One
            // such pixel is enough, as the edges of letters blend into the background.
            if (c.alpha() > 250 && std::abs(c.red() - ink.red()) < 12 && std::abs(c.green() - ink.green()) < 12 &&
                std::abs(c.blue() - ink.blue()) < 12)
                return true;
        }
    }
    return false;
}

QList<ClinicalSearchHitCard*> shownCards(ClinicalSearchScreen* screen)
{
    QList<ClinicalSearchHitCard*> out;
    for (ClinicalSearchHitCard* card : screen->resultArea()->findChildren<ClinicalSearchHitCard*>()) {
        // Cards left over from a longer answer stay as hidden children, so finding them is not
        // enough. isVisibleTo asks about the card within the screen, whatever the state of the
        // window itself.
        if (card->isVisibleTo(screen))
            out << card;
    }
    return out;
}

TEST_F(ClinicalSearchScreenTest, CardsKeptBetweenAnswersShowTheNewHitsInOrderAndTheNewInk)
{
    const ClinicalSearchHit anaya{ClinicalSearchEntity::patient, QStringLiteral("P1"), QStringLiteral("P1"), QStringLiteral("Anaya Rao"),
                                  QStringLiteral("98120 12345 \u00b7 Pune"), QString()};
    // The third field is the patient's id. It is empty here, which is why this card cannot be
    // opened.
    const ClinicalSearchHit bill{ClinicalSearchEntity::bill, QStringLiteral("INV-2026-7"), QString(), QStringLiteral("INV-2026-7"),
                                 QString(), QString()};
    const ClinicalSearchHit untitled{ClinicalSearchEntity::document, QStringLiteral("doc-9"), QStringLiteral("P2"), QString(),
                                     QStringLiteral("Root canal notes"), QString()};
    const ClinicalSearchHit ravi{ClinicalSearchEntity::appointment, QStringLiteral("A4"), QStringLiteral("P3"), QStringLiteral("Ravi Kumar"),
                                 QString(), QString()};
    PatientScreensEnvironment local = env;
    local.search = [&](const QString& text, const QSet<ClinicalSearchEntity>&) {
        ClinicalSearchResults r;
        // "first" gives three hits and any other text two, with the patient moving from first
        // place to second.
        r.hits = text == QLatin1String("first") ? QList<ClinicalSearchHit>{anaya, bill, untitled} : QList<ClinicalSearchHit>{ravi, anaya};
        r.total = r.hits.size();
        return r;
    };
    auto page = std::make_unique<ClinicalSearchScreen>(local);
    auto* pageScope = new AppThemeScope(page.get(), 0, false);
    page->resize(1000, 800);
    page->show();
    // Sets the field and runs the text, then returns once its results are shown, so the card lists
    // taken afterwards belong to that answer.
    const auto answer = [&](const QString& text) {
        page->searchField()->setText(text);
        page->run(text);
        waitUntil([&] { return page->shownState() == QLatin1String("results") && !page->queryInFlight(); });
        QCoreApplication::processEvents();
    };
    answer(QStringLiteral("first"));
    QList<ClinicalSearchHitCard*> cards = shownCards(page.get());
    ASSERT_EQ(cards.size(), 3);
    EXPECT_EQ(cards[0]->accessibleName(), QStringLiteral("Patients: Anaya Rao, 98120 12345 \u00b7 Pune"));
    EXPECT_EQ(cards[1]->accessibleName(), QStringLiteral("Bills: INV-2026-7"));
    EXPECT_FALSE(cards[1]->isInteractive()) << "a bill of no patient cannot be opened";
    EXPECT_EQ(cards[2]->accessibleName(), QStringLiteral("Documents: Clinical document, Root canal notes"))
        << "no title: what it is, never its id";
    // A QPointer turns null if the card is deleted, so the comparison further down proves that the
    // same widget was kept and given a new hit.
    QPointer<ClinicalSearchHitCard> kept = cards[1];

    // Typing again shows the searching state and then the new answer in the same cards, the
    // third hidden, with nothing of the earlier hits left on them.
    page->onChanged(QStringLiteral("second"));
    EXPECT_EQ(page->shownState(), QStringLiteral("searching"));
    // The cards are hidden as soon as the text changes, so old hits are not shown under a new
    // text.
    EXPECT_TRUE(shownCards(page.get()).isEmpty());
    answer(QStringLiteral("second"));
    cards = shownCards(page.get());
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[1], kept.data());
    EXPECT_EQ(cards[0]->accessibleName(), QStringLiteral("Appointments: Ravi Kumar"));
    EXPECT_EQ(cards[1]->accessibleName(), QStringLiteral("Patients: Anaya Rao, 98120 12345 \u00b7 Pune"));
    EXPECT_TRUE(cards[1]->isInteractive()) << "the card that showed the bill now opens its patient";
    EXPECT_EQ(cards[1]->property("patientId").toString(), QStringLiteral("P1"));
    // This card showed the patient's number and town before. The appointment has no subtitle, so
    // the label must be hidden.
    EXPECT_FALSE(cards[0]->findChild<ClinicalTextLabel*>(QStringLiteral("search-hit-subtitle"))->isVisibleTo(cards[0]));
    EXPECT_EQ(page->resultArea()->findChild<ClinicalTextLabel*>(QStringLiteral("search-count"))->text(), QStringLiteral("2 matches"));
    QSignalSpy opened(page.get(), &ClinicalSearchScreen::patientOpened);
    cards[1]->activate();
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.first().first().toString(), QStringLiteral("P1"));

    // A palette switch while the cards are shown repaints them in the new ink, and back.
    auto* title = cards[0]->findChild<ClinicalTextLabel*>(QStringLiteral("search-hit-title"));
    ASSERT_TRUE(paintsInk(title, ClinicalColors::light().ink));
    pageScope->setDark(true, false);
    EXPECT_TRUE(paintsInk(title, ClinicalColors::dark().ink));
    // The old ink must be gone as well, which a title still drawn from the light palette would
    // fail.
    EXPECT_FALSE(paintsInk(title, ClinicalColors::light().ink));
    pageScope->setDark(false, false);
    EXPECT_TRUE(paintsInk(title, ClinicalColors::light().ink));
}

// The hit cards shown, top to bottom.
QList<ClinicalSearchHitCard*> cardsTopDown(ClinicalSearchScreen* screen)
{
    QList<ClinicalSearchHitCard*> cards = shownCards(screen);
    // findChildren follows the widget tree, not the page. Mapping the corners into the screen
    // gives the cards one coordinate system to be sorted in.
    std::sort(cards.begin(), cards.end(), [screen](QWidget* a, QWidget* b) { return a->mapTo(screen, QPoint()).y() < b->mapTo(screen, QPoint()).y(); });
    return cards;
}

QStringList idsOf(const QList<ClinicalSearchHitCard*>& cards)
{
    QStringList ids;
    for (ClinicalSearchHitCard* card : cards)
        ids << card->hit().entityId;
    return ids;
}

// The ids ScriptedSearch hands out, in its order: 3 gives P0, P1, P2.
QStringList firstIds(int n)
{
    QStringList ids;
    for (int i = 0; i < n; ++i)
        ids << QStringLiteral("P%1").arg(i);
    return ids;
}

TEST_F(ClinicalSearchScreenTest, AnAnswerShowsTheCardsInViewAtOnceThenEveryHitInOrderAndTabReachesThemAll)
{
    search.hits = 60;
    // What the page shows when the answer is on it, before the event loop turns again.
    QStringList atAnswer;
    // Runs as the signal is emitted, so it records the cards before any later turn of the event
    // loop can add more.
    QObject::connect(screen.get(), &ClinicalSearchScreen::queryFinished, screen.get(), [&] { atAnswer = idsOf(cardsTopDown(screen.get())); });
    runNow(QStringLiteral("ram"));
    waitUntil([this] { return screen->shownState() == QLatin1String("results") && !screen->queryInFlight(); });
    ASSERT_GE(atAnswer.size(), 10) << "the cards that fill the view come with the answer";
    // Fewer than 60 proves that the answer really came in two parts; otherwise the check on the
    // rest would show nothing.
    ASSERT_LT(atAnswer.size(), 60);
    EXPECT_EQ(atAnswer, firstIds(int(atAnswer.size())));
    waitUntil([this] { return !screen->isFilling(); });
    EXPECT_EQ(idsOf(cardsTopDown(screen.get())), firstIds(60)) << "every hit, in the order given";

    // Tab reaching the last card that came with the answer brings the others at once, and
    // goes on to the next hit.
    QPointer<ClinicalSearchHitCard> last;
    // Stays connected for the later search too, where three hits leave nothing to fill and the
    // handler returns early.
    QObject::connect(screen.get(), &ClinicalSearchScreen::queryFinished, screen.get(), [&] {
        const QList<ClinicalSearchHitCard*> cards = cardsTopDown(screen.get());
        if (cards.isEmpty() || !screen->isFilling())
            return;
        last = cards.last();
        // Giving focus to the last card has to add the remaining cards before setFocus returns,
        // since the checks follow directly.
        last->setFocus(Qt::TabFocusReason);
        EXPECT_FALSE(screen->isFilling());
        EXPECT_EQ(cardsTopDown(screen.get()).size(), 60);
    });
    runNow(QStringLiteral("rama"));
    waitUntil([this] { return screen->shownState() == QLatin1String("results") && !screen->queryInFlight(); });
    ASSERT_TRUE(last);
    // The place of the last early card is not fixed, as it depends on how many fit the view. If it
    // is P11, Tab must land on P12.
    const int lastIndex = int(firstIds(60).indexOf(last->hit().entityId));
    QTest::keyClick(last, Qt::Key_Tab);
    auto* next = qobject_cast<ClinicalSearchHitCard*>(QApplication::focusWidget());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->hit().entityId, QStringLiteral("P%1").arg(lastIndex + 1));
    // The previous answer's titles began with "ram patient", so this prefix also shows that the
    // card carries the new hit.
    EXPECT_TRUE(next->hit().title.startsWith(QStringLiteral("rama")));

    // A shorter answer shows only its own hits, the head and the rest alike.
    search.hits = 3;
    runNow(QStringLiteral("ramana"));
    waitUntil([this] { return screen->shownState() == QLatin1String("results") && !screen->queryInFlight() && !screen->isFilling(); });
    const QList<ClinicalSearchHitCard*> cards = cardsTopDown(screen.get());
    EXPECT_EQ(idsOf(cards), firstIds(3));
    for (ClinicalSearchHitCard* card : cards)
        EXPECT_TRUE(card->hit().title.startsWith(QStringLiteral("ramana")));
}

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Counts and then returns false, so the watched widget still receives the event and paints
        // as usual.
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

TEST_F(ClinicalSearchScreenTest, TheRestOfTheListArrivingBelowTheViewRepaintsNothingAboveIt)
{
    search.hits = 60;
    PaintCounter above;
    QObject::connect(screen.get(), &ClinicalSearchScreen::queryFinished, screen.get(), [&] {
        // The answer as it is first painted; from here on the rest fills in below the view.
        ASSERT_TRUE(screen->isFilling());
        // Paints at once, before the filters are installed, so drawing the answer itself is not
        // counted and later paints are.
        screen->repaint();
        // Paint events go to the widget being painted, so the header's descendants are watched
        // along with the header.
        QList<QWidget*> watched{screen->findChild<ClinicalPageHeader*>()};
        watched += screen->findChild<ClinicalPageHeader*>()->findChildren<QWidget*>();
        for (ClinicalChoiceChip* chip : screen->filterChips())
            watched << chip;
        for (QWidget* w : watched)
            w->installEventFilter(&above);
    });
    runNow(QStringLiteral("ram"));
    waitUntil([this] { return screen->shownState() == QLatin1String("results") && !screen->queryInFlight() && !screen->isFilling(); });
    // A few more turns let paints that are still queued arrive before the count is read.
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // Makes sure the rest did arrive; with no cards added, a count of zero would mean nothing.
    EXPECT_EQ(shownCards(screen.get()).size(), 60);
    EXPECT_EQ(above.paints, 0) << "the header and the chips were painted again for cards below the view";
}

}  // namespace
