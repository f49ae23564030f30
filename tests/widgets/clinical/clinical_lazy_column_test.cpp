/*
 * Checks a column in a scroll area that makes its first rows at once and the others when scrolling
 * or the keyboard gets to them. The tests build a page with a button above and below the column,
 * drive it through the scroll bar, Tab or buildAll(), and compare builtCount() and the row names
 * with what should exist by then. Scrolling and key presses are followed by pump(), so that their
 * effects are carried out before the next step reads them.
 */
#include "widget_test_support.h"

#include "widgets/clinical/clinical_lazy_column.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

class LazyColumnTest : public WidgetTest {
protected:
    // A window with a scroll view over `before`, a column of `count` buttons 40 px tall, and
    // `after`.
    struct Page {
        // The window is held by value and takes the other widgets into its tree, so the raw
        // pointers hold for as long as the Page lives.
        QWidget window;
        QScrollArea* scroll = nullptr;
        QPushButton* before = nullptr;
        ClinicalLazyColumn* column = nullptr;
        QPushButton* after = nullptr;
        int made = 0;
    };
    static std::unique_ptr<Page> page(int count)
    {
        auto p = std::make_unique<Page>();
        auto* outer = new QVBoxLayout(&p->window);
        p->scroll = new QScrollArea;
        p->scroll->setWidgetResizable(true);
        outer->addWidget(p->scroll);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        p->before = new QPushButton(QStringLiteral("before"));
        column->addWidget(p->before);
        // The factory captures this pointer because p itself is returned; the Page stays at the
        // same heap address when the unique_ptr moves.
        Page* raw = p.get();
        p->column = new ClinicalLazyColumn(
            count,
            [raw](int i) {
                ++raw->made;
                auto* b = new QPushButton(QString::number(i));
                b->setObjectName(QStringLiteral("row-%1").arg(i));
                b->setFixedHeight(40);
                b->setFocusPolicy(Qt::StrongFocus);
                return b;
            },
            4, 40);
        column->addWidget(p->column);
        p->after = new QPushButton(QStringLiteral("after"));
        column->addWidget(p->after);
        column->addStretch(1);
        p->scroll->setWidget(content);
        show(&p->window, 400, 600);
        return p;
    }
    static QStringList rowNames(const ClinicalLazyColumn* column)
    {
        QStringList names;
        for (int i = 0; i < column->layout()->count(); ++i)
            if (QWidget* w = column->layout()->itemAt(i)->widget(); w && w->objectName().startsWith(u"row-"))
                names << w->objectName();
        return names;
    }
};

TEST_F(LazyColumnTest, MakesTheFirstRowsAndTheRestAsTheyComeIntoView)
{
    auto p = page(200);
    // On screen: the first rows, and the stand-in below them keeps the view's extent.
    EXPECT_LT(p->column->builtCount(), 200);
    EXPECT_GE(p->column->builtCount(), ClinicalLazyColumn::kFirstRows);
    const int extent = p->column->height();
    // 200 rows of 40 px make 8000; the upper bound adds 4 px a row and 100 px of slack, 8900 in
    // all.
    EXPECT_GE(extent, 200 * 40);
    EXPECT_LE(extent, 200 * 44 + 100);

    // Scrolled to the end: every row, in order, each made once.
    for (int turn = 0; turn < 100 && p->column->builtCount() < 200; ++turn) {
        // The maximum is read afresh each turn, because rows made on the last turn can change it.
        // The cap of 100 turns ends a loop that makes no progress.
        p->scroll->verticalScrollBar()->setValue(p->scroll->verticalScrollBar()->maximum());
        pump();
    }
    ASSERT_EQ(p->column->builtCount(), 200);
    EXPECT_EQ(p->made, 200);
    QStringList expected;
    for (int i = 0; i < 200; ++i)
        expected << QStringLiteral("row-%1").arg(i);
    EXPECT_EQ(rowNames(p->column), expected);
    EXPECT_EQ(p->column->findChild<QWidget*>(QStringLiteral("lazy-column-more")), nullptr);
}

TEST_F(LazyColumnTest, TabReachesEveryRowInOrderAndThenWhatFollows)
{
    auto p = page(60);
    p->before->setFocus(Qt::TabFocusReason);
    QStringList reached;
    // Reaching `after` takes 61 Tabs, one from `before` and one from each row, so 80 leaves room
    // and still ends the loop if the focus gets stuck.
    for (int i = 0; i < 80 && QApplication::focusWidget() != p->after; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        if (focused->objectName().startsWith(u"row-"))
            reached << focused->objectName();
        QTest::keyClick(focused, Qt::Key_Tab);
        pump();
    }
    EXPECT_EQ(QApplication::focusWidget(), p->after);
    ASSERT_EQ(reached.size(), 60);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(reached.at(i), QStringLiteral("row-%1").arg(i));

    // Shift+Tab from below makes whatever is left and lands on the last row.
    auto q = page(60);
    q->after->setFocus(Qt::TabFocusReason);
    QTest::keyClick(q->after, Qt::Key_Backtab, Qt::ShiftModifier);
    pump();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("row-59"));
    EXPECT_EQ(q->column->builtCount(), 60);
}

TEST_F(LazyColumnTest, ShortAndEmptyColumnsAreMadeAtOnce)
{
    for (int count : {0, 1, ClinicalLazyColumn::kFirstRows}) {
        auto p = page(count);
        EXPECT_EQ(p->column->builtCount(), count);
        EXPECT_EQ(p->column->findChild<QWidget*>(QStringLiteral("lazy-column-more")), nullptr) << count;
    }
    auto p = page(100);
    p->column->buildAll();
    EXPECT_EQ(p->column->builtCount(), 100);
    EXPECT_EQ(rowNames(p->column).size(), 100);
}
