/*
 * Drives the composite clinical widgets with mouse, pen, touch, keys and resizes, and compares
 * their public state, and in a few places grabbed pixels, with worked-out values. Some tests call
 * static functions and value types directly; others show a widget at a set size, act on it and
 * call pump() so that layouts and posted events take effect before the next check. Timed behaviour
 * runs on a ManualAnimationDriver that the test moves by hand. The motion override, the tier and
 * the haptic count are shared by the process, so they are set explicitly or compared by
 * difference.
 */
#include "widget_test_support.h"

#include "support/manual_animation_driver.h"
#include "support/qt_printers.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_haptics.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_appointment_composer.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_odometer.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_sent_morph.h"
#include "widgets/clinical/clinical_split_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/signature_pad.h"

#include <QAccessible>
#include <QHeaderView>
#include <QPointingDevice>
#include <QPromise>
#include <QScrollBar>
#include <QTabletEvent>
#include <QTest>
#include <QVBoxLayout>

namespace {

JsonObject row(std::initializer_list<JsonObject::Member> members) { return JsonObject(members); }

// Checks two separate answers of fromPatientRow(): whether the record could be read, and what it
// says. Text that is not a JSON list of non-blank strings makes the record unavailable, and no
// name is kept even if some were good, while a null or blank column is a readable "not recorded".
TEST(ClinicalAllergyRecordTest, ReadsTheAnswerFromAPatientRow)
{
    using S = ClinicalAllergyState;
    const struct {
        const char* name;
        std::optional<JsonObject> row;
        bool available;
        // In these cases the flag counts as set for the number 1 and the text "1"; 2 and "true"
        // leave the state at notRecorded.
        S state;
        QStringList allergies;
    } cases[] = {
        {"two names trimmed", row({{"allergies", JsonValue(QStringLiteral("[\" penicillin \", \"sulfa \"]"))}}), true, S::known,
         {QStringLiteral("penicillin"), QStringLiteral("sulfa")}},
        {"a list outranks the flag", row({{"allergies", JsonValue(QStringLiteral("[\"aspirin\"]"))}, {"no_known_drug_allergies", JsonValue(1)}}), true,
         S::known, {QStringLiteral("aspirin")}},
        {"empty list, flag 0", row({{"allergies", JsonValue(QStringLiteral("[]"))}, {"no_known_drug_allergies", JsonValue(0)}}), true, S::notRecorded, {}},
        {"empty list, flag 1", row({{"allergies", JsonValue(QStringLiteral("[]"))}, {"no_known_drug_allergies", JsonValue(1)}}), true, S::noneKnown, {}},
        {"flag as text 1", row({{"allergies", JsonValue(QStringLiteral("[]"))}, {"no_known_drug_allergies", JsonValue(QStringLiteral("1"))}}), true,
         S::noneKnown, {}},
        {"flag 2", row({{"allergies", JsonValue(QStringLiteral("[]"))}, {"no_known_drug_allergies", JsonValue(2)}}), true, S::notRecorded, {}},
        {"flag text true", row({{"allergies", JsonValue(QStringLiteral("[]"))}, {"no_known_drug_allergies", JsonValue(QStringLiteral("true"))}}), true,
         S::notRecorded, {}},
        {"flag missing", row({{"allergies", JsonValue(QStringLiteral("[]"))}}), true, S::notRecorded, {}},
        {"one blank element", row({{"allergies", JsonValue(QStringLiteral("[\"penicillin\", \"  \"]"))}}), false, S::notRecorded, {}},
        {"a number among the names", row({{"allergies", JsonValue(QStringLiteral("[\"penicillin\", 3]"))}}), false, S::notRecorded, {}},
        {"not JSON", row({{"allergies", JsonValue(QStringLiteral("penicillin"))}}), false, S::notRecorded, {}},
        {"not a list", row({{"allergies", JsonValue(QStringLiteral("{\"a\": 1}"))}}), false, S::notRecorded, {}},
        {"no allergies column", row({{"no_known_drug_allergies", JsonValue(1)}}), false, S::notRecorded, {}},
        {"no row", std::nullopt, false, S::notRecorded, {}},
        // Never asked: an older row holds null, a newer one may hold blank text. The answer was
        // read and says "not recorded"; it is not a failed read, and the flag cannot stand alone.
        {"null column", row({{"allergies", JsonValue()}, {"no_known_drug_allergies", JsonValue(0)}}), true, S::notRecorded, {}},
        {"null column with flag 1", row({{"allergies", JsonValue()}, {"no_known_drug_allergies", JsonValue(1)}}), true, S::notRecorded, {}},
        {"blank column with flag 1", row({{"allergies", JsonValue(QStringLiteral("  "))}, {"no_known_drug_allergies", JsonValue(1)}}), true,
         S::notRecorded, {}},
    };
    for (const auto& c : cases) {
        const ClinicalAllergyRecord r = ClinicalAllergyRecord::fromPatientRow(c.row);
        EXPECT_EQ(r.available(), c.available) << c.name;
        EXPECT_EQ(r.state(), c.state) << c.name;
        EXPECT_EQ(r.allergies(), c.allergies) << c.name;
        // Follows from the state alone: known and noneKnown pass, and the unreadable rows do not,
        // because they give notRecorded.
        EXPECT_EQ(r.isPrescribingSafe(), c.state != S::notRecorded) << c.name;
    }
    EXPECT_FALSE(ClinicalAllergyRecord().isPrescribingSafe());
    EXPECT_FALSE(ClinicalAllergyRecord().available());
}

class ClinicalAllergyBannerTest : public WidgetTest {};

// Availability is decided first: the same `known` record gives info while loading, warning when
// unavailable, and danger with its names only when ready. The record's own state makes a
// difference in the ready cases.
TEST_F(ClinicalAllergyBannerTest, ToneAndTextFollowAvailabilityThenState)
{
    using A = ClinicalAllergyAvailability;
    const ClinicalAllergyRecord known({QStringLiteral("penicillin"), QStringLiteral("sulfa")}, false, true);
    const ClinicalAllergyRecord none({}, true, true);
    const ClinicalAllergyRecord unasked({}, false, true);
    const struct {
        ClinicalAllergyRecord record;
        A availability;
        ClinicalCardTone tone;
        QString text;
    } cases[] = {
        {known, A::loading, ClinicalCardTone::info,
         QStringLiteral("Checking the allergy record. Prescribing and dispensing are disabled until it is available.")},
        {known, A::unavailable, ClinicalCardTone::warning, QStringLiteral("Allergy record unavailable. Verify allergies before prescribing or dispensing.")},
        {unasked, A::ready, ClinicalCardTone::warning,
         QStringLiteral("Not recorded. Ask before prescribing or dispensing and record the answer before saving.")},
        {none, A::ready, ClinicalCardTone::info, QStringLiteral("No known drug allergies recorded.")},
        {known, A::ready, ClinicalCardTone::danger, QStringLiteral("penicillin, sulfa")},
    };
    for (const auto& c : cases) {
        ClinicalAllergyBanner banner(c.record, c.availability);
        EXPECT_EQ(banner.tone(), c.tone) << c.text.toStdString();
        EXPECT_EQ(banner.text(), c.text);
        EXPECT_TRUE(banner.showsToneLine());
    }
}

// Each point is divided by the pad's size and held between 0 and 1: on 200 by 200, (50, 20)
// becomes (0.25, 0.1), 250 would be 1.25 and is cut to 1, and -10 becomes 0. The empty stroke in
// the middle is dropped, so three strokes come back as two.
TEST(CapturedSignatureTest, NormalisesAndClampsToThePad)
{
    const QList<CapturedSignature::Stroke> strokes = {{QPointF(50, 20), QPointF(250, 250), QPointF(-10, 100)}, {}, {QPointF(100, 100)}};
    const CapturedSignature s = CapturedSignature::fromCanvas(strokes, 200, 200);
    ASSERT_EQ(s.strokes().size(), 2);
    EXPECT_EQ(s.strokes()[0], (CapturedSignature::Stroke{QPointF(0.25, 0.1), QPointF(1, 1), QPointF(0, 0.5)}));
    EXPECT_EQ(s.strokes()[1], (CapturedSignature::Stroke{QPointF(0.5, 0.5)}));
    // The size is width, then height: on a pad 400 wide and 200 high x is divided by 400.
    const CapturedSignature wide = CapturedSignature::fromCanvas(strokes, 400, 200);
    ASSERT_EQ(wide.strokes().size(), 2);
    EXPECT_EQ(wide.strokes()[0], (CapturedSignature::Stroke{QPointF(0.125, 0.1), QPointF(0.625, 1), QPointF(0, 0.5)}));
    EXPECT_EQ(wide.strokes()[1], (CapturedSignature::Stroke{QPointF(0.25, 0.5)}));
    // A zero or negative side cannot scale a point, so the result is an empty signature rather
    // than points with meaningless numbers.
    EXPECT_TRUE(CapturedSignature::fromCanvas(strokes, 0, 200).isEmpty());
    EXPECT_TRUE(CapturedSignature::fromCanvas(strokes, 200, -1).isEmpty());
}

class SignaturePadTest : public WidgetTest {
protected:
    // The callback appends to the caller's list through a plain pointer, so the list must outlive
    // the pad; the tests declare it first, which makes it the last to be destroyed.
    std::unique_ptr<SignaturePad> makePad(QList<CapturedSignature>* reports, bool layOut = true)
    {
        auto pad = std::make_unique<SignaturePad>([reports](const CapturedSignature& s) { reports->append(s); }, 200);
        if (layOut)
            show(pad.get(), 400, 200);
        return pad;
    }
};

// Follows the number of reports as well as the points: a press and a move each report the whole
// signature so far, while a release adds no report.
TEST_F(SignaturePadTest, MouseStrokesAreReportedWholeAndClampedAtTheEdges)
{
    QList<CapturedSignature> reports;
    auto pad = makePad(&reports);
    // Points are normalised by this size, so the expected values below rest on it: (100, 50) on
    // 400 by 200 is (0.25, 0.25).
    ASSERT_EQ(pad->recordedSize(), QSizeF(400, 200));
    QTest::mousePress(pad.get(), Qt::LeftButton, {}, QPoint(100, 50));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.last().strokes(), (QList<CapturedSignature::Stroke>{{QPointF(0.25, 0.25)}}));
    QTest::mouseRelease(pad.get(), Qt::LeftButton, {}, QPoint(100, 50));
    // A second stroke dragged past the right edge.
    QTest::mousePress(pad.get(), Qt::LeftButton, {}, QPoint(200, 100));
    // Built by hand to carry the left button as held with no button changing, as in a drag. 520 /
    // 400 is 1.3, which is clamped to 1.0.
    QMouseEvent move(QEvent::MouseMove, QPointF(520, 100), QPointF(520, 100), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pad.get(), &move);
    QTest::mouseRelease(pad.get(), Qt::LeftButton, {}, QPoint(520, 100));
    ASSERT_EQ(reports.size(), 3);
    ASSERT_EQ(reports.last().strokes().size(), 2);
    EXPECT_EQ(reports.last().strokes()[1], (CapturedSignature::Stroke{QPointF(0.5, 0.5), QPointF(1.0, 0.5)}));
    // The single-point stroke is painted as a dot in the ink colour.
    const QImage image = pad->grab().toImage();
    EXPECT_LT(image.pixelColor(100, 50).red(), 128);
    EXPECT_EQ(image.pixelColor(300, 20).rgb(), QColor(Qt::white).rgb());
    pad->clear();
    EXPECT_TRUE(reports.last().isEmpty());
    EXPECT_TRUE(pad->strokes().isEmpty());
}

// Both devices draw on the same pad without a clear between them, so the touch stroke is the
// second one.
TEST_F(SignaturePadTest, PenAndTouchDrawLikeTheMouse)
{
    QList<CapturedSignature> reports;
    auto pad = makePad(&reports);
    const QPointingDevice* pen = QPointingDevice::primaryPointingDevice();
    const auto tablet = [&](QEvent::Type type, QPointF pos) {
        QTabletEvent e(type, pen, pos, pad->mapToGlobal(pos), 0.5, 0, 0, 0, 0, 0, Qt::NoModifier, Qt::LeftButton,
                       type == QEvent::TabletRelease ? Qt::NoButton : Qt::LeftButton);
        QCoreApplication::sendEvent(pad.get(), &e);
    };
    tablet(QEvent::TabletPress, QPointF(40, 40));
    tablet(QEvent::TabletMove, QPointF(80, 40));
    tablet(QEvent::TabletRelease, QPointF(80, 40));
    ASSERT_FALSE(reports.isEmpty());
    // 40 / 400 and 40 / 200 give (0.1, 0.2). The release at the last move's position adds no third
    // point.
    EXPECT_EQ(reports.last().strokes(), (QList<CapturedSignature::Stroke>{{QPointF(0.1, 0.2), QPointF(0.2, 0.2)}}));

    QPointingDevice* screen = QTest::createTouchDevice();
    // The event is sent when the temporary sequence object is destroyed at the end of the
    // statement, so three statements make three separate events.
    QTest::touchEvent(pad.get(), screen).press(0, QPoint(200, 100));
    QTest::touchEvent(pad.get(), screen).move(0, QPoint(300, 150));
    QTest::touchEvent(pad.get(), screen).release(0, QPoint(300, 150));
    ASSERT_EQ(reports.last().strokes().size(), 2);
    EXPECT_EQ(reports.last().strokes()[1].first(), QPointF(0.5, 0.5));
    EXPECT_EQ(reports.last().strokes()[1].last(), QPointF(0.75, 0.75));
}

// The pad is not shown, so it has no laid-out size to normalise by. The stroke itself is kept all
// the same; only the report is empty.
TEST_F(SignaturePadTest, APadNotYetLaidOutReportsTheEmptySignature)
{
    QList<CapturedSignature> reports;
    SignaturePad pad([&reports](const CapturedSignature& s) { reports.append(s); }, 200);
    QTest::mousePress(&pad, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports.last().isEmpty());
    EXPECT_EQ(pad.strokes().size(), 1);
}

// The alternatives to a Sunday are the Saturday before and the Monday after, each kept only if it
// is not earlier than the day of the earliest moment. The Wednesday needs none and gets an empty
// list.
TEST(ClinicalAppointmentComposerTest, FormatTimeAndTheSundayChoice)
{
    EXPECT_EQ(ClinicalAppointmentComposer::formatTime(std::nullopt), QString());
    EXPECT_EQ(ClinicalAppointmentComposer::formatTime(QTime(7, 0)), QStringLiteral("07:00"));
    EXPECT_EQ(ClinicalAppointmentComposer::formatTime(QTime(9, 5)), QStringLiteral("09:05"));
    EXPECT_EQ(ClinicalAppointmentComposer::formatTime(QTime(14, 30)), QStringLiteral("14:30"));

    const QDateTime morning(QDate(2025, 3, 5), QTime(9, 0));
    const struct {
        const char* name;
        QDate chosen;
        QDateTime earliest;
        // Booking on Sunday 9 March at 18:45 leaves only Monday the 10th, since Saturday is past;
        // with 11 March as the earliest day both neighbours are past and the list is empty.
        QList<QDate> offered;
    } cases[] = {
        {"a Wednesday", QDate(2025, 3, 5), morning, {}},
        {"a Sunday ahead", QDate(2025, 3, 9), morning, {QDate(2025, 3, 8), QDate(2025, 3, 10)}},
        {"booking on the Sunday itself", QDate(2025, 3, 9), QDateTime(QDate(2025, 3, 9), QTime(18, 45)), {QDate(2025, 3, 10)}},
        {"both neighbours past", QDate(2025, 3, 9), QDateTime(QDate(2025, 3, 11), QTime(8, 0)), {}},
        {"the first of a month", QDate(2025, 6, 1), morning, {QDate(2025, 5, 31), QDate(2025, 6, 2)}},
        {"across a year end", QDate(2028, 1, 2), morning, {QDate(2028, 1, 1), QDate(2028, 1, 3)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClinicalAppointmentComposer::openAlternatives(c.chosen, c.earliest), c.offered) << c.name;
    EXPECT_EQ(ClinicalAppointmentComposer::closedDayMessage(QDate(2025, 3, 9)),
              QStringLiteral("Sunday, 09 Mar 2025 is a closed day. Choose another date, or close this sheet without booking."));
}

class ChooseOpenAppointmentDateTest : public WidgetTest {};

// Covers three ways to an answer: a weekday comes back within the call, a Sunday with no neighbour
// left comes back within the call without a date, and a Sunday with a neighbour left waits for a
// choice in the sheet.
TEST_F(ChooseOpenAppointmentDateTest, WeekdaysReturnAtOnceAndASundayAsksThroughTheSheet)
{
    QWidget window;
    auto* scope = new AppThemeScope(&window, 0, false);
    scope->setTheme(AppTheme::lightTheme());
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ClinicalNavigator();
    layout->addWidget(nav);
    nav->push(new QWidget());
    show(&window, 800, 700);
    // The outer optional tells whether the callback has run, the inner one which date it got.
    // Assigning an empty inner value still fills the outer one, so "answered without a date"
    // differs from "not answered yet".
    std::optional<std::optional<QDate>> result;
    chooseOpenAppointmentDate(nav, QDate(2025, 3, 5), QDateTime(QDate(2025, 3, 1), QTime(9, 0)), [&](std::optional<QDate> d) { result = d; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, QDate(2025, 3, 5));
    EXPECT_EQ(window.findChild<ClinicalActionSheet*>(), nullptr);

    result.reset();
    chooseOpenAppointmentDate(nav, QDate(2025, 3, 9), QDateTime(QDate(2025, 3, 11), QTime(9, 0)), [&](std::optional<QDate> d) { result = d; });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(window.findChild<ClinicalActionSheet*>(), nullptr);

    result.reset();
    // The earliest moment lies on the Sunday itself, so the Saturday is gone and the sheet has a
    // single row, for Monday.
    chooseOpenAppointmentDate(nav, QDate(2025, 3, 9), QDateTime(QDate(2025, 3, 9), QTime(10, 0)), [&](std::optional<QDate> d) { result = d; });
    pump();
    auto* sheet = window.findChild<ClinicalActionSheet*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->rows().size(), 1);
    EXPECT_FALSE(result.has_value());
    sheet->rows().first()->click();
    for (int i = 0; i < 50 && !result; ++i)
        pump();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, QDate(2025, 3, 10));
}

// Opened from the keyboard, a sheet puts the focus on its first choice: Enter picks it.
TEST_F(ChooseOpenAppointmentDateTest, AnOpenedSheetTakesTheKeyboardToItsFirstChoice)
{
    QWidget window;
    auto* scope = new AppThemeScope(&window, 0, false);
    scope->setTheme(AppTheme::lightTheme());
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ClinicalNavigator();
    layout->addWidget(nav);
    nav->push(new QWidget());
    show(&window, 800, 700);
    // Focus is taken up in the active window, and the checks below read
    // QApplication::focusWidget().
    QApplication::setActiveWindow(&window);
    std::optional<QVariant> picked;
    bool answered = false;
    showClinicalActionSheet(nav, QStringLiteral("More patient actions"), QString(),
                            {{QStringLiteral("export"), QStringLiteral("Export CSV"), QString(), ClinicalIcon::save,
                              ClinicalStatusTone::neutral},
                             {QStringLiteral("birthdays"), QStringLiteral("Today's birthdays"), QString(), ClinicalIcon::calendarToday,
                              ClinicalStatusTone::neutral}},
                            [&](std::optional<QVariant> v) {
                                picked = v;
                                answered = true;
                            });
    pump();
    auto* sheet = window.findChild<ClinicalActionSheet*>();
    ASSERT_NE(sheet, nullptr);
    // The focus is given to the sheet and must end up on its first row. The key press then goes to
    // whatever holds the focus, not to a row picked by the test, so it fails if the focus went
    // elsewhere.
    sheet->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(QApplication::focusWidget(), sheet->rows().first());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    for (int i = 0; i < 50 && !answered; ++i)
        pump();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->toString(), QStringLiteral("export"));
}

class ClinicalOdometerTest : public WidgetTest {};

// From 1099 to 1100 the leading 1 stays and the other three places change. A key joins the place's
// index and its new character, so "2-0" is the third place showing 0.
TEST_F(ClinicalOdometerTest, ChangedPlacesRollRightToLeftThirtyMillisecondsApart)
{
    ClinicalOdometer odometer(QStringLiteral("1099"));
    odometer.setValue(QStringLiteral("1100"));
    EXPECT_EQ(odometer.changing(), (QList<bool>{false, true, true, true}));
    EXPECT_EQ(odometer.keys(), (QStringList{"0-1", "1-1", "2-0", "3-0"}));
    const auto t = odometer.currentTimings();
    // The wait grows from the right by 30 ms a place: units 0, tens 30, hundreds 60. The duration
    // includes the wait, so the hundreds place rolls for 240 of its 300 ms and is done at 300.
    EXPECT_EQ(t[3].staggerMs, 0);
    EXPECT_EQ(t[1].staggerMs, 60);
    EXPECT_EQ(t[1].durationMs, 300);
    // The units place moves at once; the hundreds place waits its 60 ms.
    EXPECT_GT(ClinicalOdometer::incomingProgress(t[3], 10), 0.0);
    EXPECT_EQ(ClinicalOdometer::incomingProgress(t[1], 60), 0.0);
    EXPECT_GT(ClinicalOdometer::incomingProgress(t[1], 70), 0.0);
    EXPECT_DOUBLE_EQ(ClinicalOdometer::incomingProgress(t[1], 300), 1.0);

    // The wait has a ceiling of 240 ms: place 2 is seven from the right and waits 210, place 1
    // waits 240, and place 0 waits 240 as well, where 30 ms a place would give 270.
    const auto ten = ClinicalOdometer::timings(10, 240, false);
    EXPECT_EQ(ten[0].staggerMs, 240);
    EXPECT_EQ(ten[1].staggerMs, 240);
    EXPECT_EQ(ten[2].staggerMs, 210);
    EXPECT_EQ(ten[9].staggerMs, 0);
    // A rupee total splits into user-perceived characters, the symbol and separators included.
    EXPECT_EQ(ClinicalOdometer::graphemes(QStringLiteral("₹1,500.00")).size(), 9);
    EXPECT_EQ(ClinicalOdometer::graphemes(QStringLiteral("क्षि")).size(), 1);
}

TEST_F(ClinicalOdometerTest, TheRollFollowsTheAnimationClockAndIsInstantWhenReduced)
{
    ManualAnimationDriver driver;
    ClinicalOdometer odometer(QStringLiteral("1099"));
    show(&odometer, 120, 40);
    odometer.setValue(QStringLiteral("1100"));
    driver.advance(150);
    EXPECT_NEAR(odometer.elapsedMs(), 150, 16);
    EXPECT_EQ(odometer.changing(), (QList<bool>{false, true, true, true}));
    // 150 + 200 is past the 300 ms that the slowest place needs, so no place is marked as changing
    // any more.
    driver.advance(200);
    EXPECT_EQ(odometer.changing(), (QList<bool>{false, false, false, false}));

    // Set after the animated part, as the override holds for the whole process. With it the new
    // value is there at once and no place is marked as changing.
    ReducedMotionSetting::setOverride(true);
    ClinicalOdometer reduced(QStringLiteral("1099"));
    reduced.setValue(QStringLiteral("1100"));
    EXPECT_EQ(reduced.changing(), (QList<bool>{false, false, false, false}));
    EXPECT_EQ(reduced.value(), QStringLiteral("1100"));
}

class ClinicalSentMorphTest : public WidgetTest {};

// A press runs the callback once, adds one haptic cue and shows a disabled "Requested" button for
// the dwell. The test moves the clock through driver.advance(), which pins the end of the dwell
// between 1180 and 1220 ms after the press.
TEST_F(ClinicalSentMorphTest, ShowsRequestedForOneDwellThenReturns)
{
    ManualAnimationDriver driver;
    int pressed = 0;
    ClinicalSentMorph morph(QStringLiteral("Open WhatsApp"), [&pressed] { ++pressed; }, ClinicalIcon::chat);
    show(&morph, 240, 60);
    const int haptics = ClinicalHaptics::armedCount();
    morph.idleButton()->activate();
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(ClinicalHaptics::armedCount(), haptics + 1);
    EXPECT_TRUE(morph.isSent());
    EXPECT_EQ(morph.beat(), 1);
    EXPECT_EQ(morph.shownButton()->label(), QStringLiteral("Requested"));
    EXPECT_FALSE(morph.shownButton()->isActionEnabled());
    morph.fire(); // no second press while sent
    EXPECT_EQ(pressed, 1);
    driver.advance(1180);
    EXPECT_TRUE(morph.isSent());
    driver.advance(40);
    EXPECT_FALSE(morph.isSent());
    morph.idleButton()->activate();
    EXPECT_EQ(morph.beat(), 2);

    ReducedMotionSetting::setOverride(true);
    ClinicalSentMorph reduced(QStringLiteral("Send"), [&pressed] { ++pressed; });
    const int before = ClinicalHaptics::armedCount();
    // With reduced motion the callback and the haptic cue still happen; only the sent state is
    // left out. This is the third press to be counted, after the two on the first morph.
    reduced.idleButton()->activate();
    EXPECT_EQ(pressed, 3);
    EXPECT_EQ(ClinicalHaptics::armedCount(), before + 1);
    EXPECT_FALSE(reduced.isSent());
    ClinicalSentMorph none(QStringLiteral("Send"), nullptr);
    EXPECT_FALSE(none.idleButton()->isActionEnabled());
}

class ClinicalPullToSyncTest : public WidgetTest {};

// The expected values fit a pull of 0.6 * distance^0.85: a drag of 100 px gives 30.07, and it
// takes 279.3 px to reach the 72 that arms the sync. Zero and negative distances give 0.
TEST_F(ClinicalPullToSyncTest, ArmsOnceAtSeventyTwoAndSyncsOnlyWhenReleasedArmed)
{
    EXPECT_DOUBLE_EQ(ClinicalPullToSync::resist(0), 0.0);
    EXPECT_DOUBLE_EQ(ClinicalPullToSync::resist(-5), 0.0);
    EXPECT_NEAR(ClinicalPullToSync::resist(100), 30.07, 0.01);
    EXPECT_NEAR(ClinicalPullToSync::resist(279.3), 72.0, 0.01);

    int syncs = 0;
    QPromise<void>* running = nullptr;
    QPromise<void> promise;
    ClinicalPullToSync pull(new QWidget(), [&]() {
        ++syncs;
        running = &promise;
        promise.start();
        return promise.future();
    });
    show(&pull, 400, 600);
    const int haptics = ClinicalHaptics::armedCount();
    pull.overscroll(10); // pushing past the bottom is ignored
    EXPECT_EQ(pull.pull(), 0);
    // Just short of arming: released, nothing runs.
    const double shortOf = std::pow(71.9 / 0.6, 1 / 0.85);
    // The distance comes from solving the formula backwards for 71.9, so the pull stops just under
    // 72. A negative overscroll is a pull past the top.
    pull.overscroll(-shortOf);
    EXPECT_FALSE(pull.isArmed());
    EXPECT_TRUE(pull.cue()->isVisible());
    pull.scrollEnd();
    EXPECT_EQ(syncs, 0);
    EXPECT_FALSE(pull.cue()->isVisible());
    // Arming, then pulling on: one haptic cue.
    pull.overscroll(-200);
    // Together this is a drag of 300 px, beyond the 279.3 that arm it. Pulling on while armed must
    // not add a second cue.
    pull.overscroll(-100);
    EXPECT_TRUE(pull.isArmed());
    pull.overscroll(-300);
    EXPECT_EQ(ClinicalHaptics::armedCount(), haptics + 1);
    pull.overscroll(-50, 1); // a nested scrollable is ignored
    pull.scrollEnd();
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(pull.isSyncing());
    // While syncing, pulls show nothing and start nothing.
    pull.overscroll(-400);
    EXPECT_EQ(pull.pull(), 0);
    EXPECT_FALSE(pull.cue()->isVisible());
    ASSERT_NE(running, nullptr);
    // The future stays open until this call, which is what kept isSyncing() true above. Its end is
    // noticed through events, hence the bounded loop that pumps them.
    running->finish();
    for (int i = 0; i < 20 && pull.isSyncing(); ++i)
        pump();
    EXPECT_FALSE(pull.isSyncing());

    pull.setEnabled(false);
    pull.overscroll(-400);
    EXPECT_FALSE(pull.cue()->isVisible());
}

// A pull of half the arming distance should give a bar half as wide as the view: 36 of 72 on a 400
// px window makes 200 px, so columns 10 and 190 have the accent colour and 215 does not.
TEST_F(ClinicalPullToSyncTest, TheLiteCueIsAnAccentBarAsWideAsTheProgress)
{
    // Demoted before the widgets are made and reset at the end, because the tier is shared by the
    // process and would carry over into later tests.
    TierScope::demote(ClinicalTier::lite);
    QWidget window;
    auto* scope = new AppThemeScope(&window, 0, false);
    scope->setTheme(AppTheme::lightTheme());
    TierScope::install(&window);
    auto* pull = new ClinicalPullToSync(new QWidget(), [] { return QFuture<void>(); });
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pull);
    show(&window, 400, 300);
    pull->overscroll(-std::pow(36 / 0.6, 1 / 0.85));
    pump();
    const QImage cue = pull->cue()->grab().toImage();
    const QColor accent = ClinicalColors::light().accent;
    EXPECT_EQ(cue.pixelColor(10, 1).rgb(), accent.rgb());
    EXPECT_EQ(cue.pixelColor(190, 1).rgb(), accent.rgb());
    EXPECT_NE(cue.pixelColor(215, 1).rgb(), accent.rgb());
    TierScope::resetForTesting();
}

class ClinicalSplitViewTest : public WidgetTest {};

// The side pane takes 36 percent at 1000 and 32 percent at 1024, so the wider view has the
// narrower pane. Its width is also bounded: 32 percent of 1500 would be 480 but the result is 420,
// and 36 percent of 700 would be 252 but the result is 280.
TEST_F(ClinicalSplitViewTest, SidePaneWidthsAndTheCompactLayout)
{
    EXPECT_DOUBLE_EQ(ClinicalSplitView::sidePaneWidth(1000), 360);
    EXPECT_DOUBLE_EQ(ClinicalSplitView::sidePaneWidth(1024), 327.68);
    EXPECT_DOUBLE_EQ(ClinicalSplitView::sidePaneWidth(1500), 420);
    EXPECT_DOUBLE_EQ(ClinicalSplitView::sidePaneWidth(700), 280);
    ClinicalSplitView split(new QWidget(), new QWidget(), QStringLiteral("Modes"), QStringLiteral("Editor"));
    show(&split, 1000, 400);
    EXPECT_EQ(split.layoutKey(), QStringLiteral("clinical-split-medium"));
    EXPECT_EQ(split.primaryPane()->width(), 360);
    EXPECT_EQ(split.secondaryPane()->x(), 360 + 41);
    EXPECT_EQ(split.secondaryPane()->height(), 400);
    // At 599 px the second pane is hidden and the first one stays, still carrying its accessible
    // name.
    split.resize(599, 400);
    pump();
    EXPECT_EQ(split.layoutKey(), QStringLiteral("clinical-split-compact"));
    EXPECT_FALSE(split.secondaryPane()->isVisible());
    QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(split.primaryPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->text(QAccessible::Name), QStringLiteral("Modes"));
}

// Ids count from 1 and fees from 1000. With `actions`, rows of even index get a "Fix" action
// without a callback, so the table has rows both with and without one.
QList<ClinicalDataRow> manyRows(int n, bool actions)
{
    QList<ClinicalDataRow> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        ClinicalDataRow r{QStringLiteral("csv-preview-%1-valid").arg(i + 1), {QStringLiteral("Patient %1").arg(i + 1), QString::number(1000 + i)}, {}};
        if (actions && i % 2 == 0)
            r.actions.append({QStringLiteral("Fix"), nullptr});
        rows.append(r);
    }
    return rows;
}

class ClinicalDataTableTest : public WidgetTest {};

// A 600 px view is narrower than the 860 px minimum, so the table keeps its width and scrolls
// sideways; at 1000 px there is room and it does not.
TEST_F(ClinicalDataTableTest, KeepsItsMinimumWidthScrollsSidewaysAndNavigatesByKeyboard)
{
    const QList<ClinicalDataColumn> columns = {{QStringLiteral("Name"), false}, {QStringLiteral("Fee"), true}};
    ClinicalDataTable narrow(columns, manyRows(10000, false), QStringLiteral("Sample rows by outcome"));
    show(&narrow, 600, 400);
    EXPECT_EQ(narrow.tableModel()->columnCount(), 2); // no "Actions" without actions
    EXPECT_GE(narrow.tableWidth(), 860);
    EXPECT_TRUE(narrow.scrollsSideways());
    EXPECT_EQ(narrow.tableModel()->rowCount(), 10000);
    // The role can carry a vertical flag as well, so the value is masked before the horizontal
    // part is compared.
    EXPECT_EQ(narrow.tableModel()->data(narrow.tableModel()->index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight, Qt::AlignRight);
    EXPECT_EQ(narrow.tableModel()->data(narrow.tableModel()->index(0, 0), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignLeft, Qt::AlignLeft);
    EXPECT_EQ(narrow.accessibleName(), QStringLiteral("Sample rows by outcome"));

    // Keys need the focus and a known starting cell: Down from row 0 must give row 1. Ctrl+End
    // then jumps to the last of 10000 rows, index 9999, and has to scroll the view there.
    narrow.setFocus();
    narrow.setCurrentIndex(narrow.tableModel()->index(0, 0));
    QTest::keyClick(&narrow, Qt::Key_Down);
    EXPECT_EQ(narrow.currentIndex().row(), 1);
    QTest::keyClick(&narrow, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(narrow.currentIndex().row(), 9999);
    EXPECT_GT(narrow.verticalScrollBar()->value(), 0);
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(&narrow);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->text(QAccessible::Name), QStringLiteral("Sample rows by outcome"));

    ClinicalDataTable wide(columns, manyRows(50, true), QStringLiteral("Rows"));
    show(&wide, 1000, 400);
    EXPECT_FALSE(wide.scrollsSideways());
    // Two data columns and the Actions column, which is there because some rows have an action.
    // Row 1 has none, so its cell reads as empty text.
    EXPECT_EQ(wide.tableModel()->columnCount(), 3);
    EXPECT_EQ(wide.tableModel()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Actions"));
    EXPECT_EQ(wide.tableModel()->data(wide.tableModel()->index(1, 2), Qt::AccessibleTextRole).toString(), QString());
    EXPECT_EQ(wide.tableModel()->data(wide.tableModel()->index(0, 2), Qt::AccessibleTextRole).toString(), QStringLiteral("Fix"));
}

// Patient 0 gets no phone number, which the test of the actions relies on. Saving a template and
// clearing the queue are left without callbacks, so that a test can add them and see the list of
// actions change.
ClinicalMessagingWorkspace::Options workspaceOptions(int patients)
{
    ClinicalMessagingWorkspace::Options o;
    o.modes = {{QStringLiteral("recall-all"), QStringLiteral("Recall queue"), QStringLiteral("Patients due for a follow-up visit"), ClinicalIcon::eventRepeat, patients},
               {QStringLiteral("review"), QStringLiteral("Review requests"), QStringLiteral("Patients to ask for a review"), ClinicalIcon::chat, 0}};
    o.selectedModeId = QStringLiteral("recall-all");
    for (int i = 0; i < patients; ++i)
        o.patients.append({QStringLiteral("P%1").arg(i), QStringLiteral("Patient %1").arg(i), i == 0 ? QString() : QStringLiteral("+919876500%1").arg(i, 3, 10, QLatin1Char('0')),
                           QStringLiteral("Last visit 01/02/2026"), QStringLiteral("Due"), ClinicalStatusTone::recall});
    o.editorTitle = QStringLiteral("Recall message");
    o.editorDescription = QStringLiteral("Edit the selected language without changing patient data or queue rules.");
    o.templateText = QStringLiteral("Namaste {{patient_name}}, your follow-up is due.");
    o.previewText = QStringLiteral("Namaste Sunita, your follow-up is due.");
    o.onPreview = [] {};
    o.onCopy = [] {};
    o.onSendTest = [] {};
    o.onRefresh = [] {};
    o.onOpenWhatsApp = [](const ClinicalMessagePatient&) {};
    return o;
}

class ClinicalMessagingWorkspaceTest : public WidgetTest {};

// The list height is 555 for a window 800 tall and 650 for one 1000 tall when the panes stand side
// by side, and 200 when they are stacked. The more-actions button is absent at widths 1280 and 600
// and present at 599, where the compact arrangement is in force.
TEST_F(ClinicalMessagingWorkspaceTest, LayoutBySizeAndTheQueueListHeights)
{
    ClinicalMessagingWorkspace w(workspaceOptions(3));
    show(&w, 1280, 800);
    EXPECT_EQ(w.arrangement(), ClinicalMessagingWorkspace::Arrangement::sideBySide);
    EXPECT_EQ(w.queueListHeight(), 555);
    ASSERT_NE(w.queueList(), nullptr);
    // The list takes what its pane leaves after the header and the gaps, at most 555, and ends
    // inside its card.
    EXPECT_LE(w.queueList()->height(), 555);
    EXPECT_GE(w.queueList()->height(), 555 - 60);
    // mapTo() needs an ancestor, so the walk goes up from the list to the card that holds it. The
    // list's bottom edge, in the card's coordinates, must not pass the card's height.
    QWidget* pane = w.queueList()->parentWidget();
    while (pane && !qobject_cast<ClinicalCard*>(pane))
        pane = pane->parentWidget();
    ASSERT_NE(pane, nullptr);
    EXPECT_LE(w.queueList()->mapTo(pane, QPoint(0, w.queueList()->height())).y(), pane->height());
    EXPECT_EQ(w.moreActionsButton(), nullptr);
    w.resize(1280, 1000);
    pump();
    EXPECT_EQ(w.queueListHeight(), 650);
    w.resize(800, 800);
    pump();
    EXPECT_EQ(w.arrangement(), ClinicalMessagingWorkspace::Arrangement::stacked);
    EXPECT_EQ(w.queueListHeight(), 200);
    w.resize(600, 800);
    pump();
    EXPECT_NE(w.arrangement(), ClinicalMessagingWorkspace::Arrangement::compact);
    EXPECT_EQ(w.moreActionsButton(), nullptr);
    w.resize(599, 800);
    pump();
    EXPECT_EQ(w.arrangement(), ClinicalMessagingWorkspace::Arrangement::compact);
    EXPECT_NE(w.moreActionsButton(), nullptr);
    // A small window still gets a usable pane: the result is 160, more than the 100 passed in.
    EXPECT_EQ(ClinicalMessagingWorkspace::paneHeightFor(100), 160);
}

TEST_F(ClinicalMessagingWorkspaceTest, QueueWordsSelectionAndTheActionsSheet)
{
    EXPECT_EQ(ClinicalMessagingWorkspace::queueCountText(1), QStringLiteral("1 patient in this queue"));
    EXPECT_EQ(ClinicalMessagingWorkspace::queueCountText(0), QStringLiteral("0 patients in this queue"));
    auto o = workspaceOptions(0);
    // An unknown id makes selectedMode() fall back to the first mode, but isSelected() is still
    // false for that mode, so the fallback is not taken for a choice.
    o.selectedModeId = QStringLiteral("nothing");
    // The callback alone does not bring the clear action: with no patients it is left out, while
    // the workspace with two patients further down lists it. Saving is listed there too, once its
    // callback is set.
    o.onClearQueue = [] {};
    ClinicalMessagingWorkspace w(o);
    EXPECT_EQ(w.selectedMode().id, QStringLiteral("recall-all"));
    EXPECT_FALSE(w.isSelected(w.options().modes.first()));
    QStringList labels;
    for (const ClinicalSheetAction& a : w.moreActions())
        labels << a.label;
    EXPECT_EQ(labels, QStringList{QStringLiteral("Refresh queue")});
    auto full = workspaceOptions(2);
    full.onClearQueue = [] {};
    full.onSaveTemplate = [] {};
    ClinicalMessagingWorkspace w2(full);
    labels.clear();
    for (const ClinicalSheetAction& a : w2.moreActions())
        labels << a.label;
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Save template"), QStringLiteral("Refresh queue"), QStringLiteral("Clear visible queue")}));
    // A patient without a number cannot be opened in WhatsApp.
    show(&w2, 1280, 800);
    bool found = false;
    // Looks for at least one send button that is disabled; patient 0, who has no number, should
    // supply it.
    for (ClinicalSentMorph* m : w2.findChildren<ClinicalSentMorph*>()) {
        if (!m->idleButton()->isActionEnabled())
            found = true;
    }
    EXPECT_TRUE(found);
}

class ClinicalQueueCardsTest : public WidgetTest {};

TEST_F(ClinicalQueueCardsTest, ActionsChipPlacementAndAttemptWords)
{
    ClinicalAppointmentQueueCard::Options minimal;
    minimal.patientId = QStringLiteral("P1");
    minimal.patientName = QStringLiteral("Ravi Kumar");
    minimal.scheduleLine = QStringLiteral("Today, 10:30");
    minimal.statusLabel = QStringLiteral("Scheduled");
    minimal.openSemanticLabel = QStringLiteral("Open Ravi Kumar");
    minimal.onOpenPatient = [] {};
    // With only the open callback set, one action is listed. The callbacks added in `full` each
    // bring their own action, and the open action then stands third, after sending and copying.
    ClinicalAppointmentQueueCard card(minimal);
    EXPECT_EQ(card.actionLabels(), QStringList{QStringLiteral("Open Ravi Kumar")});
    EXPECT_FALSE(card.hasHalo());
    EXPECT_EQ(card.heroTag(), QStringLiteral("patient-hero-P1"));
    // The chip stands beside the identity from 520 wide (the card's padding is 16 a side).
    show(&card, 519 + 32, 300);
    EXPECT_FALSE(card.identity()->chipBeside());
    card.resize(520 + 32, 300);
    pump();
    EXPECT_TRUE(card.identity()->chipBeside());

    auto full = minimal;
    full.statusTone = ClinicalStatusTone::warning;
    full.onSend = [] {};
    full.onCopy = [] {};
    full.onVisitNote = [] {};
    full.onRecordOutcome = [] {};
    ClinicalAppointmentQueueCard all(full);
    EXPECT_TRUE(all.hasHalo());
    EXPECT_EQ(all.actionLabels(), (QStringList{QStringLiteral("Send"), QStringLiteral("Copy message"), QStringLiteral("Open Ravi Kumar"),
                                               QStringLiteral("Visit note"), QStringLiteral("Record outcome")}));

    EXPECT_EQ(ClinicalPatientQueueCard::attemptText(1), QStringLiteral("1 attempt recorded"));
    EXPECT_EQ(ClinicalPatientQueueCard::attemptText(2), QStringLiteral("2 attempts recorded"));
    EXPECT_EQ(ClinicalPatientQueueCard::attemptText(0), QStringLiteral("Message ready"));
    EXPECT_EQ(ClinicalPatientQueueCard::attemptTone(1), ClinicalStatusTone::success);
    EXPECT_EQ(ClinicalPatientQueueCard::attemptTone(0), ClinicalStatusTone::info);
    ClinicalPatientQueueCard::Options p;
    p.patientId = QStringLiteral("P2");
    p.patientName = QStringLiteral("Sunita");
    p.sendLabel = QStringLiteral("Send birthday wish");
    p.sendSemanticLabel = QStringLiteral("Send birthday wish to Sunita");
    p.copySemanticLabel = QStringLiteral("Copy message for Sunita");
    p.openSemanticLabel = QStringLiteral("Open Sunita");
    p.onSend = p.onCopy = p.onOpenPatient = p.onDismiss = [] {};
    p.sending = true;
    ClinicalPatientQueueCard sending(p);
    EXPECT_TRUE(sending.sendButton()->isBusy());
    EXPECT_FALSE(sending.sendButton()->isActionEnabled());
    // No label was given for dismissing, so this one is made from the patient's name, and it comes
    // last.
    EXPECT_EQ(sending.actionLabels().last(), QStringLiteral("Dismiss Sunita"));
    // On this card the chip moves at 500 rather than 520: a width of 531 leaves 499, and 532
    // leaves 500.
    show(&sending, 499 + 32, 300);
    EXPECT_FALSE(sending.identity()->chipBeside());
    sending.resize(500 + 32, 300);
    pump();
    EXPECT_TRUE(sending.identity()->chipBeside());
}

} // namespace
