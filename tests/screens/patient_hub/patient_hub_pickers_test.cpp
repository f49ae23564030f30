/*
 * Opens the time and date pickers in a real shown window, presses Return in their editors and
 * checks what the callbacks receive. Both run in turn on one navigator, so the first answer must
 * arrive before the second picker opens. Editors are found by object name and answers awaited with
 * waitUntil, so nothing relies on a picker being ready when its call returns.
 */
#include "screens/patient_hub/patient_hub_pickers.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QApplication>
#include <QDateEdit>
#include <QTest>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

struct PickerWindow {
    QWidget window;
    ClinicalNavigator* nav = nullptr;
    PickerWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(nav);
        // The pickers are handed topRoute(), so a plain page is pushed first to give them one.
        nav->push(new QWidget);
        window.resize(900, 700);
        window.show();
        QApplication::setActiveWindow(&window);
    }
};

}  // namespace

// Enter in a picker's field answers OK with what was typed; Escape answers nothing.
TEST(PatientHubPickers, EnterInTheFieldAnswersOk)
{
    PickerWindow w;
    // The outer optional tells whether the callback ran; the inner one is its answer.
    std::optional<std::optional<QTime>> time;
    PatientHubPickers::pickTime(w.nav->topRoute(), QTime(10, 0), QStringLiteral("Booked time (cancel to skip)"),
                                [&](std::optional<QTime> t) { time = t; });
    QTimeEdit* editor = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (editor = w.window.findChild<QTimeEdit*>(QStringLiteral("picker-time"))) != nullptr; }));
    editor->setTime(QTime(11, 30));
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return time.has_value(); }));
    ASSERT_TRUE(time->has_value());
    EXPECT_EQ(**time, QTime(11, 30));

    std::optional<std::optional<QDate>> date;
    PatientHubPickers::pickDate(w.nav->topRoute(), QDate(2027, 1, 4), QDate(2027, 1, 1), QDate(2027, 12, 31),
                                QStringLiteral("Choose appointment date"), [&](std::optional<QDate> d) { date = d; });
    QDateEdit* dateEditor = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dateEditor = w.window.findChild<QDateEdit*>(QStringLiteral("picker-date"))) != nullptr; }));
    // The date is left untouched, so Return must answer the initial 4 January.
    QTest::keyClick(dateEditor, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return date.has_value(); }));
    ASSERT_TRUE(date->has_value());
    EXPECT_EQ(**date, QDate(2027, 1, 4));
}
