#pragma once

#include "widgets/clinical/clinical_layout_class.h"

#include <QList>
#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <functional>

#include <optional>

class ClinicalAurora;
class ClinicalBackControl;
class ClinicalPageHeader;
class QScrollArea;
class QVBoxLayout;

// The frame of every full screen: the canvas, the aurora behind the page, a slot for the
// start-up notice bar, and the page itself, padded and centred in a column of limited
// width, laid out by the width class: one scrolling column, a fixed page whose body takes
// the remaining height, or (compact, or text scaled to 1.5 or more) a header that scrolls
// away above a body that scrolls by itself.
class ClinicalScaffold : public QWidget {
    Q_OBJECT
public:
    enum class Arrangement { collapsingHeader, scrollingPage, fixedPage };

    explicit ClinicalScaffold(QWidget* body, QWidget* parent = nullptr);

    void setHeader(ClinicalPageHeader* header);
    void setActions(const QList<QWidget*>& actions);
    void setMaxContentWidth(double width);
    void setScrollable(bool scrollable);
    // Keeps the vertical scroll bar's room whether or not the page overflows, so that a page
    // whose length changes with every answer (a short state view, then a long list) keeps its
    // width: a bar coming and going moves every widget on the page and repaints them all.
    void setScrollBarAlwaysShown(bool shown);
    void setCollapseHeaderOnCompact(bool collapse);
    void setPadding(std::optional<QMargins> padding);
    void setShowBackControl(bool show);
    // The start-up notice bar of the shell, shown above the page.
    void setNoticeBar(QWidget* bar);
    // The page's Tab stops in reading order: back control, header, body, actions.
    QList<QWidget*> tabStopsInReadingOrder() const;

    ClinicalLayoutClass layoutClass() const { return _class; }
    Arrangement arrangement() const { return _arrangement; }
    QString pageKey() const;
    QMargins effectivePadding() const;
    QWidget* page() const { return _page; }
    ClinicalAurora* aurora() const { return _aurora; }
    // The back control above the page (only without a header), or null.
    ClinicalBackControl* backControl() const;
    // The action area, or null when there are no actions.
    QWidget* actionArea() const { return _actionArea; }
    // The scroll view that moves the page (scrolling and collapsing pages), or null.
    QScrollArea* pageScroll() const { return _scroll; }

    // Marks a container of the page that paints nothing itself, so that its growing or
    // shrinking in place repaints only the area gained or given up (a page's body and the
    // boxes inside it that grow with their contents use it too).
    static void keepContentsInPlace(QWidget* container);
    // Brings the scroll view up to date with the page now (its bar shown or hidden, the page
    // at the view's width), so that the next paint shows the page as it stays; left to the
    // toolkit it takes two more turns of the event loop, after one paint without the bar.
    // Given the widget where the page changed (a list closed deep inside a card), the layouts
    // between it and the page are brought up to date first: left alone, the new height climbs
    // one layout per turn, and until it reaches the top the boxes on the way lay out their
    // children in their old size, stretching the rows beside the change and moving them.
    void settleScrolling(QWidget* changed = nullptr);
    // Called before Tab or Shift+Tab moves inside the page, so that a page whose controls come
    // and go after it was built can put its body's stops in order in the focus chain first.
    void setBeforeTabMove(std::function<void()> beforeTabMove);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Tab follows reading order inside the page (Qt's chain follows creation order).
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild(bool force);
    Arrangement arrangementFor(ClinicalLayoutClass layoutClass) const;
    // Takes the caller's widgets (body, header, actions) out of the page, hidden, and lets the
    // page go; answers the widgets to show again on the new page.
    QList<QWidget*> detachPage();
    // The page's content for each arrangement, made under _page.
    QWidget* buildCollapsingHeaderPage();
    QWidget* buildScrollingPage();
    QWidget* buildFixedPage();
    // The back control, header, body (with this stretch) and actions (this far below it) in one
    // column, for the scrolling and fixed pages.
    QWidget* pageColumn(int bodyStretch, int actionGap);
    // The back control alone on its row, at the leading edge.
    QWidget* backRow(QWidget* parent);
    static QVBoxLayout* columnLayout(QWidget* column);
    QWidget* centred(QWidget* column, QWidget* parent) const;
    QWidget* buildActionArea(QWidget* parent);

    QPointer<QWidget> _body;
    QPointer<ClinicalPageHeader> _header;
    QList<QPointer<QWidget>> _actions;
    QPointer<QWidget> _notice;
    double _maxWidth = 760;
    bool _scrollable = true;
    bool _barAlwaysShown = false;
    bool _collapse = false;
    std::optional<QMargins> _padding;
    bool _showBack = true;
    ClinicalLayoutClass _class = ClinicalLayoutClass::expanded;
    Arrangement _arrangement = Arrangement::scrollingPage;
    bool _built = false;
    bool _hadBack = false;
    bool _focusInside = false;
    void watchTabStops();
    ClinicalAurora* _aurora;
    QWidget* _content;
    QVBoxLayout* _contentLayout;
    QWidget* _page = nullptr;
    QPointer<ClinicalBackControl> _back;
    QWidget* _actionArea = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _bodyHolder = nullptr;
    std::function<void()> _beforeTabMove;
};
