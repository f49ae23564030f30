/*
 * Covers the rendering tier from its stored override through the scope lookup to the automatic
 * demotion by slow frames. TierScope keeps a detected tier, which demotions lower, and an optional
 * fixed tier that hides it; widgets under an installed root see the result and others see gem.
 * ClinicalFrameWatch counts frame timings and demotes the detected tier once it has seen enough of
 * them. These parts are static, so the fixture resets them around each test and turns the watch's
 * own frame source off, which leaves the tests to feed in the timings.
 */
#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "theme/clinical_frame_watch.h"
#include "theme/clinical_tier_detector.h"
#include "theme/frame_timing_source.h"
#include "theme/tier_scope.h"

#include "support/memory_theme_preference_store.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class TierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TierScope::resetForTesting();
        ClinicalFrameWatch::stop();
        ClinicalFrameWatch::setUseFrameSource(false);
    }
    void TearDown() override
    {
        ClinicalFrameWatch::stop();
        ClinicalFrameWatch::setUseFrameSource(true);
        TierScope::resetForTesting();
        // Drops the sink that DemotionIsLogged sets, which writes to a list local to that test.
        DebugLog::setSink(nullptr);
        DebugLog::setEnabled(false);
    }
    // Makes count timings of which the first slow ones take slowUs and the rest fastUs. The time
    // is split between build and raster with a 100 us gap between them, so build plus raster
    // equals the requested total while start to finish is 100 us longer.
    static QList<FrameTiming> frames(int count, int slow, qint64 slowUs = 20000, qint64 fastUs = 8000)
    {
        QList<FrameTiming> out;
        for (int i = 0; i < count; ++i) {
            FrameTiming f;
            const qint64 total = i < slow ? slowUs : fastUs;
            f.buildStartUs = 1000 * i;
            f.buildFinishUs = f.buildStartUs + total / 2;
            f.rasterStartUs = f.buildFinishUs + 100;
            // Takes the remainder instead of another half, so an odd total keeps its last
            // microsecond: 16001 becomes 8000 + 8001.
            f.rasterFinishUs = f.rasterStartUs + (total - total / 2);
            out.append(f);
        }
        return out;
    }
    ScopedMemoryPreferences prefs;
};

} // namespace

TEST_F(TierTest, StoredAndPrintedForms)
{
    EXPECT_EQ(ClinicalTiers::name(ClinicalTier::balanced), QStringLiteral("balanced"));
    EXPECT_EQ(ClinicalTiers::printed(ClinicalTier::lite), QStringLiteral("ClinicalTier.lite"));
    EXPECT_EQ(ClinicalTiers::lower(ClinicalTier::gem), ClinicalTier::balanced);
    EXPECT_EQ(ClinicalTiers::lower(ClinicalTier::balanced), ClinicalTier::lite);
}

TEST_F(TierTest, ReadOverrideAcceptsOnlyExactStoredText)
{
    const struct {
        std::optional<QString> stored;
        std::optional<ClinicalTier> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("gem"), ClinicalTier::gem},
        {QStringLiteral("balanced"), ClinicalTier::balanced},
        {QStringLiteral("lite"), ClinicalTier::lite},
        {QStringLiteral("Lite"), std::nullopt},
        {QStringLiteral("fast"), std::nullopt},
        {QStringLiteral(" lite"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        prefs.store.values.clear();
        if (c.stored)
            prefs.store.values.insert(QStringLiteral("device_tier_override_v2"), *c.stored);
        EXPECT_EQ(ClinicalTierDetector::readOverride(), c.expected) << c.stored.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST_F(TierTest, InitializeOverrideAndDemote)
{
    // Must be stored before initialize, which reads it.
    prefs.store.values.insert(QStringLiteral("device_tier_override_v2"), QStringLiteral("balanced"));
    TierScope::initialize();
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
    // The override decides the current tier but leaves the detected one alone.
    EXPECT_EQ(TierScope::detected(), ClinicalTier::gem);
    // A fixed tier ignores demotion.
    TierScope::demote(ClinicalTier::lite);
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
    // The demotion was dropped altogether, not kept for later: clearing the override below still
    // gives gem.
    EXPECT_EQ(TierScope::detected(), ClinicalTier::gem);
    // Back to automatic: the detected tier, then a demotion takes effect and survives a later
    // fix-and-clear.
    TierScope::override(std::nullopt);
    EXPECT_FALSE(prefs.store.values.contains(QStringLiteral("device_tier_override_v2")));
    EXPECT_EQ(TierScope::current(), ClinicalTier::gem);
    TierScope::demote(ClinicalTier::balanced);
    TierScope::override(ClinicalTier::lite);
    EXPECT_EQ(prefs.store.values.value(QStringLiteral("device_tier_override_v2")), QStringLiteral("lite"));
    EXPECT_EQ(TierScope::current(), ClinicalTier::lite);
    TierScope::override(std::nullopt);
    // Clearing the fixed lite returns to the demoted balanced, not to the original gem.
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
}

TEST_F(TierTest, ScopeReachesOnlyWidgetsBelowItsRoot)
{
    QWidget root;
    QWidget* child = new QWidget(&root);
    QWidget outside;
    TierScope::install(&root);
    TierScope::override(ClinicalTier::lite);
    EXPECT_EQ(TierScope::of(child), ClinicalTier::lite);
    // The tier is lite, but a widget with no installed root above it is treated as gem, and so is
    // a null widget.
    EXPECT_EQ(TierScope::of(&outside), ClinicalTier::gem);
    EXPECT_EQ(TierScope::of(nullptr), ClinicalTier::gem);
    TierScope::uninstall(&root);
}

TEST_F(TierTest, ScopeFollowsAWidgetMovedInOrOutAndForgetsAGoneRoot)
{
    TierScope::override(ClinicalTier::lite);
    QWidget outside;
    // The leaf sits one level further down, so the moves below reparent its parent. Qt sends the
    // parent change to the moved widget and not to its descendants, and the leaf's answer must
    // still follow.
    QWidget* leaf = new QWidget(new QWidget(&outside));
    auto root = std::make_unique<QWidget>();
    TierScope::install(root.get());
    EXPECT_EQ(TierScope::of(leaf), ClinicalTier::gem);
    leaf->parentWidget()->setParent(root.get());  // the subtree is moved under the root
    EXPECT_EQ(TierScope::of(leaf), ClinicalTier::lite);
    // Moved back before the root is destroyed, since the root would delete the subtree and the
    // leaf is used again at the end.
    leaf->parentWidget()->setParent(&outside);
    EXPECT_EQ(TierScope::of(leaf), ClinicalTier::gem);

    TierScope::uninstall(root.get());
    EXPECT_EQ(TierScope::of(root.get()), ClinicalTier::gem);
    TierScope::install(root.get());
    root.reset();  // gone without being uninstalled: a widget made later at its address is outside
    QWidget later;
    EXPECT_EQ(TierScope::of(&later), ClinicalTier::gem);
    EXPECT_EQ(TierScope::of(leaf), ClinicalTier::gem);
}

TEST_F(TierTest, PreferenceFailuresReachTheCaller)
{
    prefs.store.failReads = true;
    // Unlike the theme mode, which falls back silently, a tier that cannot be read or stored
    // throws to the caller.
    EXPECT_THROW(TierScope::initialize(), StateError);
    prefs.store.failReads = false;
    prefs.store.failWrites = true;
    EXPECT_THROW(TierScope::override(ClinicalTier::lite), StateError);
    // Stored first: the failed write changes nothing.
    EXPECT_EQ(TierScope::current(), ClinicalTier::gem);
}

TEST_F(TierTest, FrameWatchDemotesAtTwelvePercentSlowFrames)
{
    // The limit is inclusive: 12 of 100 demotes and 11 does not. Even 100 slow frames cost a
    // single step.
    const struct {
        int slow;
        ClinicalTier expected;
    } cases[] = {{12, ClinicalTier::balanced}, {11, ClinicalTier::gem}, {100, ClinicalTier::balanced}, {0, ClinicalTier::gem}};
    for (const auto& c : cases) {
        // A demotion from the previous case would otherwise still be in force.
        TierScope::resetForTesting();
        ClinicalFrameWatch::start(ClinicalTier::gem);
        ClinicalFrameWatch::onTimings(frames(100, c.slow));
        EXPECT_FALSE(ClinicalFrameWatch::isRunning());
        EXPECT_EQ(TierScope::current(), c.expected) << c.slow;
    }
    // balanced goes one step further down.
    TierScope::resetForTesting();
    ClinicalFrameWatch::start(ClinicalTier::balanced);
    // 11 of 90 is 12.2 %, over the limit, and 90 frames are just enough for a verdict. The step
    // down starts from the tier given to start, as the current tier is gem again after the reset.
    ClinicalFrameWatch::onTimings(frames(90, 11));
    EXPECT_EQ(TierScope::current(), ClinicalTier::lite);
}

TEST_F(TierTest, AFrameOfExactly16msIsNotSlow)
{
    ClinicalFrameWatch::start(ClinicalTier::gem);
    ClinicalFrameWatch::onTimings(frames(100, 50, 16000, 8000));
    // Slow means more than 16000 us of build plus raster. Measured from start to finish, these
    // frames would take 16100 us and count as slow.
    EXPECT_EQ(ClinicalFrameWatch::slowFrames(), 0);
    EXPECT_EQ(TierScope::current(), ClinicalTier::gem);
    // Starting again clears the counts. Carried over, 12 slow frames among 200 would be 6 % and
    // would not demote.
    ClinicalFrameWatch::start(ClinicalTier::gem);
    ClinicalFrameWatch::onTimings(frames(100, 12, 16001, 8000));
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
}

TEST_F(TierTest, VerdictWaitsForNinetyFramesAcrossBatchesAndComesOnce)
{
    ClinicalFrameWatch::start(ClinicalTier::gem);
    // Every frame is slow, yet 60 are too few for a verdict.
    ClinicalFrameWatch::onTimings(frames(60, 60));
    EXPECT_TRUE(ClinicalFrameWatch::isRunning());
    EXPECT_EQ(TierScope::current(), ClinicalTier::gem);
    ClinicalFrameWatch::onTimings(frames(40, 0));
    EXPECT_FALSE(ClinicalFrameWatch::isRunning());
    // The batch that crosses 90 is counted whole: 60 + 40 frames, of which 60 are slow.
    EXPECT_EQ(ClinicalFrameWatch::countedFrames(), 100);
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
    // A stopped watch ignores further batches.
    ClinicalFrameWatch::onTimings(frames(100, 100));
    // A second verdict would have gone on to lite.
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
}

TEST_F(TierTest, LiteNeverStartsAndAFixedTierIgnoresTheVerdict)
{
    // There is no tier below lite to demote to, so there is nothing to watch for.
    ClinicalFrameWatch::start(ClinicalTier::lite);
    EXPECT_FALSE(ClinicalFrameWatch::isRunning());

    TierScope::override(ClinicalTier::balanced);
    ClinicalFrameWatch::start(ClinicalTier::gem);
    EXPECT_TRUE(ClinicalFrameWatch::isRunning());
    ClinicalFrameWatch::onTimings(frames(100, 50));
    EXPECT_EQ(TierScope::current(), ClinicalTier::balanced);
    TierScope::override(std::nullopt);
    // Half the frames were slow, but the verdict fell while the tier was fixed and left the
    // detected tier at gem.
    EXPECT_EQ(TierScope::current(), ClinicalTier::gem);
}

TEST_F(TierTest, DemotionIsLogged)
{
    QStringList lines;
    DebugLog::setEnabled(true);
    DebugLog::setSink([&](const QString& l) { lines << l; });
    ClinicalFrameWatch::start(ClinicalTier::gem);
    ClinicalFrameWatch::onTimings(frames(100, 12));
    // The sink receives whatever is logged, so the demotion must be the single line written during
    // the run.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], QStringLiteral("[Tier] demoted gem -> balanced (12/100 frames over 16ms)"));
}

TEST_F(TierTest, TheFrameSourceMeasuresRealRepaints)
{
    QList<FrameTiming> seen;
    FrameTimingSource::instance().setCallback([&](const QList<FrameTiming>& batch) { seen << batch; });
    QWidget window;
    window.resize(200, 120);
    window.show();
    for (int i = 0; i < 5; ++i) {
        window.update();
        // Processed inside the loop, because Qt merges pending updates and five in a row would end
        // in one repaint.
        QApplication::processEvents();
    }
    // Cleared before the assertion below, which leaves the test on failure; the callback refers to
    // the local list and must not outlive it.
    FrameTimingSource::instance().clearCallback();
    ASSERT_FALSE(seen.isEmpty());
    for (const FrameTiming& f : seen) {
        EXPECT_GE(f.buildUs(), 0);
        EXPECT_GE(f.buildFinishUs, f.buildStartUs);
    }
    // Without a callback the filter is gone: repaints are no longer measured.
    const qsizetype before = seen.size();
    window.update();
    QApplication::processEvents();
    EXPECT_EQ(seen.size(), before);
}
