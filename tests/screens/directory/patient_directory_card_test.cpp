// The directory's card against the same row built from the design system's widgets (a card
// holding the avatar, the title and number labels, the wrap of status chips and the chevron),
// pixel for pixel at several widths and in both themes, and its size, texts and names.

#include "screens/directory/patient_directory_card.h"

#include "screens/shell_widgets.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"
#include "widgets/clinical/patient_avatar.h"

#include <QAccessible>
#include <QPointer>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmapCache>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

namespace {

// The row as the directory's widgets showed it.
ClinicalCard* widgetCard(const PatientDirectoryCard::Row& row)
{
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(16);
    PatientAvatar::Options avatar;
    avatar.patientNumber = row.number;
    avatar.patientName = row.name;
    avatar.profilePhotoPath = row.photo;
    avatar.radius = 26;
    line->addWidget(new PatientAvatar(avatar), 0, Qt::AlignTop);
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(ShellWidgets::text(row.name, ShellWidgets::Role::label));
    column->addWidget(ShellWidgets::text(row.number.isEmpty() ? QStringLiteral("Patient ID unavailable")
                                                              : QStringLiteral("Patient ID ") + row.number,
                                         ShellWidgets::Role::muted));
    QList<QWidget*> chips{new ClinicalStatusChip(row.phone)};
    if (!row.gender.isEmpty())
        chips << new ClinicalStatusChip(row.gender);
    if (!row.city.isEmpty())
        chips << new ClinicalStatusChip(row.city);
    column->addWidget(ClinicalWrapLayout::hostOf(chips, 8, 8));
    line->addWidget(texts, 1);
    if (!row.number.isEmpty())
        line->addWidget(new ClinicalIconView(ClinicalIcon::chevronRight, 24, [](const ClinicalColors& c) { return c.inkMuted; }),
                        0, Qt::AlignVCenter);
    auto* card = new ClinicalCard(content);
    if (!row.number.isEmpty())
        card->setOnTap([] {});
    return card;
}

// The card as a list lays it out: in a column of that width, as tall as the column makes it.
QImage shotOf(QWidget* w, int width)
{
    auto* column = new QWidget(w->parentWidget());
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->addWidget(w);
    rows->addStretch(1);
    column->resize(width, 1000);
    column->show();
    rows->activate();
    QCoreApplication::processEvents();
    // Both at rest: the first card shown takes the window's focus.
    w->clearFocus();
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The largest difference of one colour channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b)
{
    int most = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            for (int shift : {0, 8, 16, 24})
                most = std::max(most, std::abs(int((pa[x] >> shift) & 0xff) - int((pb[x] >> shift) & 0xff)));
    }
    return most;
}

}  // namespace

TEST(PatientDirectoryCardTest, LooksAsTheRowBuiltFromTheDesignSystemsWidgets)
{
    const struct {
        const char* name;
        PatientDirectoryCard::Row row;
        int width;
        bool dark;
    } cases[] = {
        {"three-chips", {QStringLiteral("P00042-7KX9"), QStringLiteral("Ramesh Iyer"), QStringLiteral("+919812012345"),
                         QStringLiteral("M"), QStringLiteral("Pune"), QString()}, 1016, false},
        {"dark", {QStringLiteral("P00042-7KX9"), QStringLiteral("Ramesh Iyer"), QStringLiteral("+919812012345"),
                  QStringLiteral("M"), QStringLiteral("Pune"), QString()}, 1016, true},
        {"no-number", {QString(), QStringLiteral("Unknown patient"), QStringLiteral("Phone unavailable"), QString(), QString(),
                       QString()}, 700, false},
        {"phone-only", {QStringLiteral("P7"), QStringLiteral("Anaya Shah"), QStringLiteral("9812000007"), QString(), QString(),
                        QString()}, 520, false},
        {"wrapping-name", {QStringLiteral("P8"), QStringLiteral("Venkatasubramanian Krishnamurthy Ramaswamy Iyengar"),
                           QStringLiteral("+919812012345"), QStringLiteral("F"), QStringLiteral("Coimbatore"), QString()}, 300,
         false},
        {"wrapping-chips", {QStringLiteral("P9"), QStringLiteral("Meera Nair"), QStringLiteral("+919812012345"),
                            QStringLiteral("F"), QStringLiteral("Thiruvananthapuram"), QString()}, 330, false},
        {"devanagari", {QStringLiteral("P10"), QStringLiteral("सीता राव"), QStringLiteral("+919812012345"), QStringLiteral("F"),
                        QStringLiteral("पुणे"), QString()}, 800, false},
        {"narrow-chip", {QStringLiteral("P11"), QStringLiteral("Asha"), QStringLiteral("+91 98120 12345 (home, evenings only)"),
                         QString(), QString(), QString()}, 240, false},
    };
    const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
    for (const auto& c : cases) {
        QWidget root;
        auto* scope = new AppThemeScope(&root, 0, false);
        scope->setDark(c.dark, false);
        root.resize(1280, 720);
        root.show();
        ClinicalCard* widgets = widgetCard(c.row);
        widgets->setParent(&root);
        auto* painted = new PatientDirectoryCard(&root);
        painted->setRow(c.row);
        if (!c.row.number.isEmpty())
            painted->setOnTap([] {});
        const QImage before = shotOf(widgets, c.width);
        const QImage after = shotOf(painted, c.width);
        if (!target.isEmpty()) {
            QDir().mkpath(target);
            before.save(target + QStringLiteral("/card-%1-widgets.png").arg(QLatin1String(c.name)));
            after.save(target + QStringLiteral("/card-%1-painted.png").arg(QLatin1String(c.name)));
        }
        EXPECT_EQ(painted->heightForWidth(c.width), widgets->heightForWidth(c.width)) << c.name;
        EXPECT_EQ(painted->size(), widgets->size()) << c.name;
        EXPECT_EQ(painted->height(), widgets->heightForWidth(c.width)) << c.name;
        // No card is shorter than the least height the directory counts its view's cards by;
        // a card of one line each and one run of chips is that short.
        const int shortest = PatientDirectoryCard::shortestHeight(painted);
        EXPECT_GE(painted->height(), shortest) << c.name;
        if (c.width >= 520 && QLatin1String(c.name) != QLatin1String("devanagari")) {
            EXPECT_EQ(painted->height(), shortest) << c.name;
        }
        ASSERT_EQ(after.size(), before.size()) << c.name;
        EXPECT_EQ(largestDifference(after, before), 0) << c.name;
    }
}

TEST(PatientDirectoryCardTest, ShowsTheRowsTextsAndIsReadAsTheTapAction)
{
    QWidget root;
    new AppThemeScope(&root, 0, false);
    auto* card = new PatientDirectoryCard(&root);
    card->setRow({QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"), QStringLiteral("9812012345"), QString(),
                  QStringLiteral("Pune"), QString()});
    EXPECT_EQ(card->title(), QStringLiteral("Ramesh Iyer"));
    EXPECT_EQ(card->numberLine(), QStringLiteral("Patient ID P1"));
    EXPECT_EQ(card->chipLabels(), (QStringList{QStringLiteral("9812012345"), QStringLiteral("Pune")}));
    EXPECT_TRUE(card->showsChevron());
    ASSERT_NE(card->avatar(), nullptr);
    EXPECT_EQ(card->avatar()->initials(), QStringLiteral("RI"));

    // The same patient again keeps the avatar as it is (its photo too); another patient is shown in it.
    QPointer<PatientAvatar> first = card->avatar();
    card->setRow({QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"), QStringLiteral("9812012345"), QStringLiteral("M"),
                  QStringLiteral("Pune"), QString()});
    EXPECT_EQ(card->avatar(), first.data());
    EXPECT_EQ(card->chipLabels().size(), 3);
    card->setRow({QStringLiteral("P2"), QStringLiteral("Sita Rao"), QStringLiteral("Phone unavailable"), QString(), QString(),
                  QString()});
    EXPECT_EQ(card->avatar(), first.data());
    EXPECT_EQ(card->avatar()->initials(), QStringLiteral("SR"));
    EXPECT_EQ(card->chipLabels(), QStringList{QStringLiteral("Phone unavailable")});

    int taps = 0;
    card->setOnTap([&taps] { ++taps; });
    card->setSemanticLabel(QStringLiteral("Sita Rao, patient P2, phone Phone unavailable"));
    root.resize(800, 400);
    card->resize(700, card->heightForWidth(700));
    root.show();
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Button);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Sita Rao, patient P2, phone Phone unavailable"));
    EXPECT_EQ(node->childCount(), 0);
    ASSERT_NE(node->actionInterface(), nullptr);
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(taps, 1);
}

// The pictures a card keeps and copies (its chips, its avatar) are those of what it shows now:
// a card filled again, or shown under the other theme, paints as a new card of that row paints
// with nothing kept.
TEST(PatientDirectoryCardTest, KeptPicturesFollowTheRowAndTheTheme)
{
    const PatientDirectoryCard::Row ramesh{QStringLiteral("P00042-7KX9"), QStringLiteral("Ramesh Iyer"),
                                           QStringLiteral("+919812012345"), QStringLiteral("M"), QStringLiteral("Pune"),
                                           QString()};
    const auto with = [&ramesh](auto change) {
        PatientDirectoryCard::Row row = ramesh;
        change(row);
        return row;
    };
    // Two cities too long for a narrow card: each chip is cut to the room there is, so both are
    // as wide, and only the label tells their pictures apart.
    const auto longCity = [&ramesh](const char* city) {
        PatientDirectoryCard::Row row = ramesh;
        row.gender.clear();
        row.city = QString::fromUtf8(city);
        return row;
    };
    const struct {
        const char* name;
        PatientDirectoryCard::Row first;
        PatientDirectoryCard::Row next;
        bool dark;
        int width;
    } cases[] = {
        // Same length of every text, so that the card keeps its size.
        {"initials", ramesh, with([](auto& r) { r.name = QStringLiteral("Suresh Nair"); }), false, 1016},
        {"hue", ramesh, with([](auto& r) { r.number = QStringLiteral("P00043-7KX9"); }), false, 1016},
        {"city", ramesh, with([](auto& r) { r.city = QStringLiteral("Agra"); }), false, 1016},
        {"gender", ramesh, with([](auto& r) { r.gender = QStringLiteral("F"); }), false, 1016},
        {"theme", ramesh, ramesh, true, 1016},
        {"city cut to the room", longCity("Thiruvananthapuram Corporation"), longCity("Visakhapatnam Rural District"),
         false, 240},
    };
    for (const auto& c : cases) {
        QPixmapCache::clear();
        QWidget root;
        auto* scope = new AppThemeScope(&root, 0, false);
        root.resize(1280, 720);
        root.show();
        auto* reused = new PatientDirectoryCard(&root);
        reused->setRow(c.first);
        reused->setOnTap([] {});
        const QImage first = shotOf(reused, c.width);
        reused->setRow(c.next);
        scope->setDark(c.dark, false);
        QCoreApplication::processEvents();
        reused->clearFocus();
        const QImage again = reused->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);

        QPixmapCache::clear();
        auto* fresh = new PatientDirectoryCard(&root);
        fresh->setRow(c.next);
        fresh->setOnTap([] {});
        const QImage expected = shotOf(fresh, c.width);
        ASSERT_EQ(again.size(), expected.size()) << c.name;
        EXPECT_NE(largestDifference(again, first), 0) << c.name;
        EXPECT_EQ(largestDifference(again, expected), 0) << c.name;
    }
}
