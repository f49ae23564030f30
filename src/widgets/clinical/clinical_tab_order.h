#pragma once

#include <QList>

class QWidget;

// Tab in reading order where a composite widget knows it better than Qt's focus chain (which
// follows the order widgets were made in: a back control that appears once the page is
// pushed would otherwise be reached last).
class ClinicalTabOrder {
public:
    // The widget's Tab stops (itself and its descendants) in the focus chain's order.
    static QList<QWidget*> stopsOf(QWidget* root);
    static bool isTabStop(const QWidget* widget);
    // Moves the focus from the focused widget to the next (or previous) stop of `order` that
    // can take it now. False when the focused widget is not in `order` or is at its end.
    static bool moveWithin(const QList<QWidget*>& order, bool next);
    // Moves the focus past the end (or before the start) of `order`: to the window's next
    // stop outside it in the focus chain (round the window), or round to the other end of
    // `order` when the window has no other stop. False when the focused widget is not in it.
    static bool leave(const QList<QWidget*>& order, QWidget* window, bool next);
    // The stops of `order` that can take focus now.
    static QList<QWidget*> reachable(const QList<QWidget*>& order);
    // Puts `added` (a widget placed into a page after the page was built, such as a list that
    // arrived from a read) and its descendants in the focus chain where it stands among its
    // window's widgets: right after the last Tab stop before it. Qt's chain has it after every
    // widget made before it, so Tab would reach it last.
    static void placeInReadingOrder(QWidget* added);
};
