#include "widget_test_support.h"

#include "support/manual_animation_driver.h"
#include "support/memory_theme_preference_store.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/reduced_motion_setting.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_aurora.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QEnterEvent>
#include <QGraphicsEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QTest>
#include <QTimeZone>

class SurfacesTest : public WidgetTest {};

namespace {

int inkDistance(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

}  // namespace

TEST_F(SurfacesTest, ToneLines)
{
    ClinicalCard neutral(new QLabel(QStringLiteral("x")));
    neutral.setTitle(QStringLiteral("Ignored"));
    EXPECT_FALSE(neutral.showsToneLine());
    EXPECT_EQ(neutral.toneLineText(), QString());
    ClinicalCard warning(new QLabel(QStringLiteral("x")));
    warning.setTone(ClinicalCardTone::warning);
    EXPECT_EQ(warning.toneLineText(), QStringLiteral("Needs attention"));
    warning.setTitle(QStringLiteral("Stock low"));
    EXPECT_EQ(warning.toneLineText(), QStringLiteral("Stock low"));
    const ClinicalCardPresentation danger = ClinicalCardPresentation::of(ClinicalCardTone::danger, ClinicalColors::dark());
    EXPECT_EQ(danger.ground, ClinicalColors::dark().dangerGround);
    EXPECT_EQ(danger.border, ClinicalColors::dark().dangerBorder);
    EXPECT_EQ(danger.label, QStringLiteral("Important"));
}

TEST_F(SurfacesTest, SelectionAnimatesTheBorderOver200ms)
{
    ManualAnimationDriver driver;
    ClinicalCard card(new QLabel(QStringLiteral("x")));
    show(&card, 300, 80);
    card.setSelected(true);
    driver.advance(250);
    EXPECT_EQ(card.groundColor(), ClinicalColors::light().accentSoft);
    EXPECT_DOUBLE_EQ(card.borderWidth(), 1.6);
    EXPECT_EQ(card.borderColor(), ClinicalColors::light().accent);
    card.setSelected(false);
    driver.advance(96);
    EXPECT_GT(card.borderWidth(), 1.0);
    EXPECT_LT(card.borderWidth(), 1.6);
    driver.advance(120);
    EXPECT_DOUBLE_EQ(card.borderWidth(), 1.0);
    EXPECT_EQ(card.borderColor(), ClinicalColors::light().hairline);
}

// A card of two rows of fields, as the forms lay them out: its outline is one unbroken line
// of one colour along all four straight edges (the rim of light and shade stays inside it),
// in each palette, for a plain, a toned and a selected card.
TEST_F(SurfacesTest, TheOutlineRunsUnbrokenAlongEveryEdge)
{
    ReducedMotionSetting::setOverride(true);
    enum class Look { neutral, danger, selected };
    for (bool dark : {false, true}) {
        for (Look look : {Look::neutral, Look::danger, Look::selected}) {
            SCOPED_TRACE(testing::Message() << (dark ? "dark " : "light ") << static_cast<int>(look));
            QWidget window;
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* fields = new QWidget;
            auto* grid = new QGridLayout(fields);
            grid->setContentsMargins(0, 0, 0, 0);
            grid->setSpacing(16);
            for (int i = 0; i < 4; ++i)
                grid->addWidget(new ClinicalTextField(QStringLiteral("Field %1").arg(i)), i / 2, i % 2);
            auto* card = new ClinicalCard(fields, &window);
            if (look == Look::danger)
                card->setTone(ClinicalCardTone::danger);
            card->setSelected(look == Look::selected);
            card->setGeometry(20, 20, 560, card->sizeHint().height() + 1);  // an odd height puts the middle mid-pixel
            window.resize(600, card->height() + 40);
            window.show();
            pump();
            const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QRect r = card->geometry();
            const int straight = static_cast<int>(ClinicalCard::radius) + 2;
            QList<std::pair<QPoint, QColor>> edge;
            for (int y = r.top() + straight; y <= r.bottom() - straight; ++y) {
                edge.append({QPoint(r.left(), y), image.pixelColor(r.left(), y)});
                edge.append({QPoint(r.right(), y), image.pixelColor(r.right(), y)});
            }
            for (int x = r.left() + straight; x <= r.right() - straight; ++x) {
                edge.append({QPoint(x, r.top()), image.pixelColor(x, r.top())});
                edge.append({QPoint(x, r.bottom()), image.pixelColor(x, r.bottom())});
            }
            const QColor first = edge.first().second;
            int breaks = 0;
            for (const auto& [at, ink] : edge) {
                if (inkDistance(ink, first) > 4 && breaks++ < 3)
                    ADD_FAILURE() << "outline at " << at.x() << "," << at.y() << " is " << ink.name().toStdString() << ", not "
                                  << first.name().toStdString();
            }
            EXPECT_EQ(breaks, 0);
            // Just inside it the rim goes from light to shade without a step, so the edge as a
            // whole shows no seam either.
            for (const int x : {r.left() + 1, r.right() - 1}) {
                int steps = 0;
                for (int y = r.top() + straight + 1; y <= r.bottom() - straight; ++y) {
                    const QColor above = image.pixelColor(x, y - 1);
                    const QColor here = image.pixelColor(x, y);
                    if (inkDistance(above, here) > 2 && steps++ < 2)
                        ADD_FAILURE() << "rim steps at " << x << "," << y << " from " << above.name().toStdString() << " to "
                                      << here.name().toStdString();
                }
                EXPECT_EQ(steps, 0);
            }
            // And it is an outline: it stands apart from the window around the card.
            EXPECT_GT(inkDistance(first, image.pixelColor(r.left() - 4, r.center().y())), 8);
        }
    }
}

// A card at rest is copied from a picture of its surface, its one-colour inside filled and only
// the rest (corners, outline, rim of light) copied. A still card drawn directly (as it is under
// the mouse, which does not change its look) must give the same pixels, whatever the size and
// theme: a rim row or column taken for the inside would show as the inside's colour.
TEST_F(SurfacesTest, ACardAtRestGivesThePixelsOfItsSurfaceDrawnDirectly)
{
    for (bool dark : {false, true}) {
        for (const QSize size : {QSize(560, 121), QSize(300, 64), QSize(200, 46)}) {
            SCOPED_TRACE(testing::Message() << (dark ? "dark " : "light ") << size.width() << "x" << size.height());
            QWidget window;
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* card = new ClinicalCard(new QWidget, &window);
            card->setGeometry(QRect(QPoint(10, 10), size));
            window.resize(size + QSize(20, 20));
            window.show();
            pump();
            const auto paint = [&] {
                QImage image(size, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                card->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
                return image;
            };
            QPixmapCache::clear();
            const QImage first = paint();  // makes the picture
            const QImage kept = paint();   // from the kept picture
            card->setAttribute(Qt::WA_UnderMouse, true);
            const QImage direct = paint();
            card->setAttribute(Qt::WA_UnderMouse, false);
            EXPECT_TRUE(first == direct);
            EXPECT_TRUE(kept == direct);
            for (int y = 0, n = 0; y < size.height() && kept != direct; ++y)
                for (int x = 0; x < size.width(); ++x)
                    if (kept.pixel(x, y) != direct.pixel(x, y) && n++ < 3)
                        ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << kept.pixel(x, y) << ", drawn "
                                      << direct.pixel(x, y);
        }
    }
}

TEST_F(SurfacesTest, OnlyTappableCardsGlowShowThePrismAndActAsButtons)
{
    ManualAnimationDriver driver;
    ClinicalCard still(new QLabel(QStringLiteral("x")));
    EXPECT_FALSE(still.isInteractive());
    EXPECT_EQ(still.prismOpacity(), 0.0);
    EXPECT_EQ(still.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(still.property("_halvyra_a11y_role").toInt(), static_cast<int>(QAccessible::Grouping));

    int taps = 0;
    ClinicalCard card(new QLabel(QStringLiteral("x")));
    card.setOnTap([&] { ++taps; });
    card.setSemanticLabel(QStringLiteral("Open visit"));
    show(&card, 300, 80);
    EXPECT_EQ(card.property("_halvyra_a11y_role").toInt(), static_cast<int>(QAccessible::Button));
    EXPECT_TRUE(ClinicalAccessibility::hidesChildren(&card));
    EXPECT_DOUBLE_EQ(card.prismOpacity(), 0.15);
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(&card, &enter);
    driver.advance(1000);
    EXPECT_DOUBLE_EQ(card.hoverValue(), 1.0);
    EXPECT_DOUBLE_EQ(card.prismOpacity(), 0.40);
    EXPECT_NE(card.graphicsEffect(), nullptr);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&card, &leave);
    driver.advance(1000);
    EXPECT_DOUBLE_EQ(card.hoverValue(), 0.0);
    EXPECT_EQ(card.graphicsEffect(), nullptr);
    QTest::mouseClick(&card, Qt::LeftButton);
    QTest::keyClick(&card, Qt::Key_Space);
    EXPECT_EQ(taps, 2);
}

// A hovered card's glow does not wipe what a status chip on it says: the chip's words stay
// drawn under the card's hover shadow (two nested effects drop the inner one's children).
TEST_F(SurfacesTest, AHoveredCardStillShowsItsStatusChipWords)
{
    ManualAnimationDriver driver;
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    auto* chip = new ClinicalStatusChip(QStringLiteral("Pending payment"), ClinicalStatusTone::warning);
    row->addWidget(chip);
    row->addStretch(1);
    ClinicalCard card(body);
    card.setOnTap([] {});
    QWidget host;
    auto* hostLayout = new QVBoxLayout(&host);
    hostLayout->setContentsMargins(24, 24, 24, 24);
    hostLayout->addWidget(&card);
    show(&host, 360, 120);
    const auto inkPixels = [&] {
        const QImage image = host.grab().toImage();
        const QRect area(chip->mapTo(&host, QPoint(0, 0)), chip->size());
        int dark = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qGray(image.pixel(x, y)) < 110)
                    ++dark;
        return dark;
    };
    const int atRest = inkPixels();
    ASSERT_GT(atRest, 20) << "the chip's words are drawn";
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(&card, &enter);
    driver.advance(1000);
    ASSERT_NE(card.graphicsEffect(), nullptr);
    EXPECT_GE(inkPixels(), atRest / 2) << "hovered, the chip's words are still drawn";
    hostLayout->removeWidget(&card);
    card.setParent(nullptr);
}

// With reduced motion the glow of a hovered card goes the moment the pointer leaves, and a page
// pushed over the card makes it leave while Qt is hiding the card's children: the glow is the
// card's effect but no child object of it, or Qt walks over a deleted child (the program crashed
// opening a page from Home with the pointer on a card).
TEST_F(SurfacesTest, AHoveredCardUnderAPageThatIsCoveredLetsGoOfItsGlow)
{
    ReducedMotionSetting::setOverride(true);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    auto* words = new QLabel(QStringLiteral("Open the day"));
    auto* card = new ClinicalCard(words);
    card->setOnTap([] {});
    pageLayout->addWidget(card);
    pageLayout->addStretch(1);
    nav->push(page);
    show(&window, 400, 300);
    QTest::mouseMove(words, words->rect().center());
    pump();
    ASSERT_TRUE(card->underMouse());
    ASSERT_NE(card->graphicsEffect(), nullptr) << "hovered, the card glows";
    EXPECT_TRUE(card->findChildren<QGraphicsEffect*>(Qt::FindDirectChildrenOnly).isEmpty());
    nav->push(new QWidget);
    pump();
    EXPECT_FALSE(page->isVisible());
    EXPECT_EQ(card->graphicsEffect(), nullptr);
}

TEST_F(SurfacesTest, SectionPutsTheTrailingControlBesideFrom600)
{
    QLabel* trailing = new QLabel(QStringLiteral("Edit"));
    ClinicalSection section(QStringLiteral("Vitals"), new QLabel(QStringLiteral("body")));
    section.setTrailing(trailing);
    section.setDescription(QStringLiteral("  "));
    EXPECT_FALSE(section.showsDescription());
    show(&section, 599, 200);
    EXPECT_FALSE(section.trailingBeside());
    section.resize(600, 200);
    pump();
    EXPECT_TRUE(section.trailingBeside());
}

TEST_F(SurfacesTest, AuroraRecipeFollowsTheHourAndBrightness)
{
    const auto at = [](int h, int m) { return QDateTime(QDate(2026, 3, 16), QTime(h, m)); };
    const struct {
        int h, m;
        double bloom1, bloom2;
    } cases[] = {{6, 0, 0.12, 0.06}, {10, 59, 0.12, 0.06}, {11, 0, 0.16, 0.06}, {16, 59, 0.16, 0.06},
                 {17, 0, 0.12, 0.12}, {22, 59, 0.12, 0.12}, {23, 0, 0.12, 0.045}, {5, 59, 0.12, 0.045}};
    for (const auto& c : cases) {
        const QList<ClinicalAurora::Bloom> light = ClinicalAurora::recipeAt(at(c.h, c.m), false);
        ASSERT_EQ(light.size(), 4);
        EXPECT_DOUBLE_EQ(light[0].opacity, c.bloom1) << c.h << ":" << c.m;
        EXPECT_DOUBLE_EQ(light[1].opacity, c.bloom2) << c.h << ":" << c.m;
        const QList<ClinicalAurora::Bloom> dark = ClinicalAurora::recipeAt(at(c.h, c.m), true);
        for (int i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(dark[i].opacity, light[i].opacity * 0.75);
    }
    EXPECT_EQ(ClinicalAurora::recipeAt(at(12, 0), true)[3].color.rgba(), 0xFFFBBF24u);
    EXPECT_EQ(ClinicalAurora::recipeAt(at(12, 0), false)[2].alignment, QPointF(0.2, 1.2));
}

// Auroras of one size and one recipe share the layer painted for the first of them (and, where
// they paint their ground, the layer over that ground); an aurora of another brightness or size
// paints its own, and the picture of one never shows in another.
TEST_F(SurfacesTest, AuroraLayerIsSharedOnlyWhereItIsTheSame)
{
    ScopedMemoryPreferences prefs;
    const auto previousNow = ClinicalAurora::now;
    ClinicalAurora::now = [] { return QDateTime(QDate(2026, 3, 16), QTime(12, 0)); };
    for (const bool paintsGround : {false, true}) {
        const auto painted = [paintsGround](bool dark, QSize size) {
            QWidget root;
            root.resize(size);
            auto* scope = new AppThemeScope(&root, 0, false);
            scope->setDark(dark, false);
            TierScope::install(&root);
            TierScope::override(ClinicalTier::balanced);
            auto* aurora = new ClinicalAurora(nullptr, &root);
            aurora->setPaintsGround(paintsGround);
            aurora->resize(size);
            const QImage image = aurora->grab().toImage();
            TierScope::uninstall(&root);
            return image;
        };
        const QImage light = painted(false, QSize(400, 300));
        const QImage dark = painted(true, QSize(400, 300));
        EXPECT_NE(dark, light) << paintsGround;
        EXPECT_EQ(painted(false, QSize(400, 300)), light) << paintsGround;
        const QImage narrow = painted(false, QSize(200, 300));
        EXPECT_NE(narrow, light.copy(0, 0, 200, 300)) << paintsGround;
        EXPECT_EQ(painted(true, QSize(400, 300)), dark) << paintsGround;
        EXPECT_EQ(painted(false, QSize(400, 300)), light) << paintsGround;
    }
    ClinicalAurora::now = previousNow;
}

namespace {

// The scaffold's ground, painted beneath whatever the page holds.
class GroundFill : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::of(this).scaffoldBackground);
    }
};

}  // namespace

// An aurora that paints the ground itself shows the same pixels as the light drawn over a ground
// painted beneath it, whatever the brightness, tier and drift, and it covers the whole page.
TEST_F(SurfacesTest, AuroraPaintingItsGroundShowsTheLightOverTheGround)
{
    ScopedMemoryPreferences prefs;
    const auto previousNow = ClinicalAurora::now;
    ClinicalAurora::now = [] { return QDateTime(QDate(2026, 3, 16), QTime(18, 0)); };
    const struct {
        bool dark;
        ClinicalTier tier;
        double scroll;
    } cases[] = {{false, ClinicalTier::balanced, 0},   {true, ClinicalTier::balanced, 0}, {false, ClinicalTier::gem, 0},
                 {true, ClinicalTier::gem, 333.3},     {false, ClinicalTier::gem, -2000}, {false, ClinicalTier::lite, 0}};
    for (const auto& c : cases) {
        const auto painted = [&](bool paintsGround) {
            std::unique_ptr<QWidget> root = paintsGround ? std::make_unique<QWidget>() : std::make_unique<GroundFill>();
            root->resize(420, 300);
            auto* scope = new AppThemeScope(root.get(), 0, false);
            scope->setDark(c.dark, false);
            TierScope::install(root.get());
            TierScope::override(c.tier);
            auto* aurora = new ClinicalAurora(nullptr, root.get());
            aurora->setPaintsGround(paintsGround);
            aurora->resize(root->size());
            aurora->setScrollPosition(c.scroll);
            const QImage image = root->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            if (paintsGround) {
                // A repaint of several parts at once (a list and two header controls, say)
                // paints each part as the whole would, and nothing around them.
                QRegion parts(QRect(10, 12, 200, 40));
                parts += QRect(260, 5, 90, 30);
                parts += QRect(0, 120, 420, 170);
                QImage partly(root->size(), QImage::Format_ARGB32_Premultiplied);
                partly.fill(Qt::magenta);
                root->render(&partly, parts.boundingRect().topLeft(), parts);
                partly = partly.convertToFormat(QImage::Format_ARGB32);
                int wrong = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        if (partly.pixel(x, y) != (parts.contains(QPoint(x, y)) ? image.pixel(x, y) : QColor(Qt::magenta).rgba()))
                            ++wrong;
                EXPECT_EQ(wrong, 0) << c.dark << " " << int(c.tier) << " " << c.scroll;
            }
            TierScope::uninstall(root.get());
            return image;
        };
        const QImage beneath = painted(false);
        const QImage grounded = painted(true);
        EXPECT_EQ(grounded, beneath) << c.dark << " " << int(c.tier) << " " << c.scroll;
        EXPECT_EQ(qAlpha(grounded.pixel(0, 0)), 255);
        EXPECT_EQ(qAlpha(grounded.pixel(419, 299)), 255);
    }
    ClinicalAurora::now = previousNow;
}

TEST_F(SurfacesTest, AuroraByTier)
{
    ScopedMemoryPreferences prefs;
    QWidget root;
    TierScope::install(&root);
    auto* aurora = new ClinicalAurora(nullptr, &root);
    aurora->setScrollPosition(1000);
    EXPECT_DOUBLE_EQ(aurora->parallaxOffset(), 120.0);
    aurora->setScrollPosition(-300);
    EXPECT_DOUBLE_EQ(aurora->parallaxOffset(), -45.0);
    TierScope::override(ClinicalTier::balanced);
    aurora->setScrollPosition(100);
    EXPECT_DOUBLE_EQ(aurora->parallaxOffset(), -45.0);
    EXPECT_EQ(aurora->currentBlooms().size(), 4);
    TierScope::override(ClinicalTier::lite);
    EXPECT_TRUE(aurora->currentBlooms().isEmpty());
    TierScope::uninstall(&root);
}
