#include "support/accessibility_probe.h"

#include "theme/clinical_contrast.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_toggle_tile.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <functional>

namespace {

struct Walked {
    QList<AccessibilityProbe::Stop> stops;
    QList<QImage> grabs;  // the window with stops[i] focused
    QList<QImage> blurred;  // the same moment with the focus taken off stops[i]
    QList<QRect> rects;   // stops[i] in the window at that moment
    QString stuck;        // the stop where Tab stopped moving, if it did
};

QRect inWindow(const QWidget* w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// The coordinates in which two stops compare for reading order: those of the content of the
// scroll view they are in, or of the window.
const QWidget* readingFrame(const QWidget* w)
{
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (const auto* scroll = qobject_cast<const QScrollArea*>(p))
            return scroll->widget() ? scroll->widget() : p;
        if (qobject_cast<const QAbstractScrollArea*>(p))
            return p;
    }
    return w->window();
}

QColor at(const QImage& image, QPoint p)
{
    const double dpr = image.devicePixelRatio();
    return image.pixelColor(int(p.x() * dpr), int(p.y() * dpr));
}

bool inside(const QImage& image, QPoint p)
{
    const double dpr = image.devicePixelRatio();
    return p.x() >= 0 && p.y() >= 0 && p.x() * dpr < image.width() && p.y() * dpr < image.height();
}

// The strongest contrast of the pixels from `from` over `length` steps against `ground`.
double strongest(const QImage& image, QPoint ground, QPoint from, QPoint step, int length)
{
    if (!inside(image, ground))
        return -1;
    const QColor g = at(image, ground);
    double best = 1;
    for (int i = 0; i < length; ++i) {
        const QPoint p = from + step * i;
        if (inside(image, p))
            best = std::max(best, ClinicalContrast::ratio(at(image, p), g));
    }
    return best;
}

// Whether the whole of `w` (and the ground just beside it) shows in the window, not clipped by
// a scroll view.
bool wholeInView(const QWidget* w)
{
    const QRect all = w->rect();
    QRect shown = w->visibleRegion().boundingRect();
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        const QRect inP(w->mapTo(p, all.topLeft()), all.size());
        if (!p->rect().contains(inP))
            return false;
        if (p->isWindow())
            break;
    }
    return shown == w->rect();
}

bool shownIn(const QWidget* w, const QWidget* window)
{
    return w->isVisibleTo(window) && w->window() == window;
}

}  // namespace

AccessibilityProbe::AccessibilityProbe(QWidget* window) : _window(window) {}

void AccessibilityProbe::settle() const
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

QImage AccessibilityProbe::grab() const
{
    return _window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QString AccessibilityProbe::accessibleName(const QWidget* widget)
{
    if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget)))
        return face->text(QAccessible::Name).trimmed();
    return widget->accessibleName().trimmed();
}

QString AccessibilityProbe::describe(const QWidget* widget)
{
    const QString name = accessibleName(widget);
    QString text = QString::fromLatin1(widget->metaObject()->className())
                   + (widget->objectName().isEmpty() ? QString() : QStringLiteral(" #") + widget->objectName())
                   + (name.isEmpty() ? QStringLiteral(" (unnamed)") : QStringLiteral(" \"") + name + u'"');
    // An unnamed control is found by where it sits.
    if (name.isEmpty()) {
        QStringList in;
        for (const QWidget* p = widget->parentWidget(); p && in.size() < 3; p = p->parentWidget())
            in.append(QString::fromLatin1(p->metaObject()->className())
                      + (p->objectName().isEmpty() ? QString() : QStringLiteral("#") + p->objectName()));
        text += QStringLiteral(" in ") + in.join(QStringLiteral(" < "));
    }
    return text;
}

namespace {

Walked walkStops(QWidget* window, bool forward, bool grabs, const std::function<void()>& settle)
{
    Walked out;
    // Keys go to the active window, as on a desktop: the page's own Tab order asks the
    // application which control has the focus.
    window->activateWindow();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window);
    settle();
    if (QWidget* f = window->focusWidget())
        f->clearFocus();
    settle();
    QWidget* first = nullptr;
    for (int i = 0; i < 600; ++i) {
        QWidget* target = window->focusWidget() ? window->focusWidget() : window;
        if (forward)
            QTest::keyClick(target, Qt::Key_Tab);
        else
            QTest::keyClick(target, Qt::Key_Backtab, Qt::ShiftModifier);
        settle();
        QWidget* now = window->focusWidget();
        if (!now)
            break;
        if (now == first)
            break;
        if (now == target && target != window) {
            out.stuck = AccessibilityProbe::describe(now);
            break;
        }
        const bool seen = std::any_of(out.stops.begin(), out.stops.end(), [now](const auto& s) { return s.widget == now; });
        if (seen)
            break;
        if (!first)
            first = now;
        out.stops.append({now, AccessibilityProbe::accessibleName(now), QString::fromLatin1(now->metaObject()->className())});
        // A text field draws its focus on its box, around the editor that takes the focus.
        const QWidget* drawn = now;
        for (const QWidget* p = now->parentWidget(); p && p != window; p = p->parentWidget())
            if (qobject_cast<const ClinicalTextField*>(p)) {
                drawn = p;
                break;
            }
        out.rects.append(inWindow(drawn));
        if (grabs) {
            out.grabs.append(window->grab().toImage().convertToFormat(QImage::Format_RGB32));
            // Without the focus and without anything having scrolled, then back to it.
            now->clearFocus();
            settle();
            out.blurred.append(window->grab().toImage().convertToFormat(QImage::Format_RGB32));
            // Not as a Tab: a page sends a Tab that enters it from outside to its first stop.
            now->setFocus(Qt::OtherFocusReason);
            settle();
        }
    }
    return out;
}

}  // namespace

QList<AccessibilityProbe::Stop> AccessibilityProbe::walk(bool forward)
{
    return walkStops(_window, forward, false, [this] { settle(); }).stops;
}

void AccessibilityProbe::checkTabOrder(QStringList& out)
{
    const Walked ahead = walkStops(_window, true, true, [this] { settle(); });
    if (!ahead.stuck.isEmpty())
        out.append(QStringLiteral("Tab does not leave ") + ahead.stuck);
    const QList<Stop>& stops = ahead.stops;
    for (const Stop& s : stops)
        if (s.name.isEmpty())
            out.append(QStringLiteral("unnamed Tab stop: ") + describe(s.widget));

    // Every control that takes the focus by Tab is reached.
    for (QWidget* w : _window->findChildren<QWidget*>()) {
        // A control that takes the focus by a click only is still one a keyboard user needs.
        if (!shownIn(w, _window) || !w->isEnabled() || w->focusPolicy() == Qt::NoFocus || w->focusProxy())
            continue;
        const bool reached = std::any_of(stops.begin(), stops.end(), [w](const Stop& s) { return s.widget == w; });
        if (!reached)
            out.append(QStringLiteral("not reached by Tab: ") + describe(w));
    }

    // Shift+Tab walks the same stops the other way.
    const Walked back = walkStops(_window, false, false, [this] { settle(); });
    if (!back.stuck.isEmpty())
        out.append(QStringLiteral("Shift+Tab does not leave ") + back.stuck);
    QList<QWidget*> forwardOrder, backwardOrder;
    for (const Stop& s : stops)
        forwardOrder.append(s.widget);
    for (const Stop& s : back.stops)
        backwardOrder.prepend(s.widget);
    if (forwardOrder != backwardOrder) {
        for (QWidget* w : forwardOrder)
            if (!backwardOrder.contains(w))
                out.append(QStringLiteral("not reached by Shift+Tab: ") + describe(w));
        for (QWidget* w : backwardOrder)
            if (!forwardOrder.contains(w))
                out.append(QStringLiteral("reached by Shift+Tab only: ") + describe(w));
        if (out.isEmpty() || forwardOrder.size() == backwardOrder.size())
            out.append(QStringLiteral("Shift+Tab does not walk the Tab stops in reverse"));
    }

    // Reading order: within one frame the next stop is never above the one before unless it
    // starts a column to its right.
    for (qsizetype i = 1; i < stops.size(); ++i) {
        const QWidget* a = stops[i - 1].widget;
        const QWidget* b = stops[i].widget;
        const QWidget* frame = readingFrame(a);
        if (frame != readingFrame(b))
            continue;
        const QRect ra(a->mapTo(frame, QPoint(0, 0)), a->size());
        const QRect rb(b->mapTo(frame, QPoint(0, 0)), b->size());
        if (rb.top() < ra.top() - 8 && rb.left() < ra.right() - 8)
            out.append(QStringLiteral("Tab goes back up from ") + describe(a) + QStringLiteral(" to ") + describe(b));
    }

    // The focus shows in a picture of the whole window: the stop's place differs, by 3:1 or
    // more in enough pixels, between the picture with it focused and the one without.
    for (qsizetype i = 0; i < stops.size(); ++i) {
        const QImage& focused = ahead.grabs[i];
        const QImage& after = ahead.blurred[i];
        const QRect region = ahead.rects[i].adjusted(-8, -8, 8, 8).intersected(_window->rect());
        int strong = 0;
        for (int y = region.top(); y <= region.bottom(); ++y)
            for (int x = region.left(); x <= region.right(); ++x)
                if (ClinicalContrast::ratio(at(focused, QPoint(x, y)), at(after, QPoint(x, y))) >= 3.0)
                    ++strong;
        const int needed = std::max(8, std::min(ahead.rects[i].width(), ahead.rects[i].height()));
        if (strong < needed)
            out.append(QStringLiteral("focus not visible on ") + describe(stops[i].widget)
                       + QStringLiteral(" (%1 of %2 pixels)").arg(strong).arg(needed));
    }
}

void AccessibilityProbe::checkContrast(const QImage& image, QStringList& out) const
{
    const auto boundary = [&](const QWidget* control, const QWidget* box, const char* what) {
        if (!wholeInView(box))
            return;
        const QRect r = inWindow(box);
        const int cy = r.center().y();
        const double ratio = strongest(image, QPoint(r.left() - 3, cy), QPoint(r.left(), cy), QPoint(1, 0), 3);
        if (ratio >= 0 && ratio < ClinicalContrast::kBoundary)
            out.append(QString::fromLatin1(what) + QStringLiteral(" boundary %1:1 on ").arg(ratio, 0, 'f', 2) + describe(control));
    };
    for (QWidget* w : _window->findChildren<QWidget*>()) {
        if (!shownIn(w, _window) || !w->isEnabled() || w->width() < 8 || w->height() < 8)
            continue;
        if (!qobject_cast<ClinicalTextField*>(w) && !wholeInView(w))
            continue;
        if (auto* field = qobject_cast<ClinicalTextField*>(w)) {
            QWidget* editor = field->editor();
            if (editor && editor->parentWidget() && editor->parentWidget() != field && !field->shownError() && !field->isReadOnly())
                boundary(field, editor->parentWidget(), "input");
        } else if (qobject_cast<ClinicalDropdown*>(w)) {
            boundary(w, w, "drop-down");
        } else if (auto* chip = qobject_cast<ClinicalChoiceChip*>(w)) {
            // The chip is drawn 32 high in the middle of its tap target.
            boundary(chip, chip, "chip");
        } else if (auto* tile = qobject_cast<ClinicalToggleTile*>(w)) {
            if (tile->kind() != ClinicalToggleTile::Kind::checkbox)
                continue;
            const QRect r = inWindow(tile);
            double best = -1;
            for (int y = r.top() + 4; y < r.bottom() - 4; ++y)
                best = std::max(best, strongest(image, QPoint(r.left() + 1, r.center().y()), QPoint(r.left() + 4, y), QPoint(1, 0), 28));
            if (best >= 0 && best < ClinicalContrast::kBoundary)
                out.append(QStringLiteral("check box boundary %1:1 on ").arg(best, 0, 'f', 2) + describe(tile));
        } else if (auto* button = qobject_cast<ClinicalButton*>(w)) {
            if (!button->isActionEnabled() || button->isBusy())
                continue;
            if (button->variant() == ClinicalButtonVariant::secondary)
                boundary(button, button, "outlined button");
            if (button->variant() == ClinicalButtonVariant::destructive) {
                const QRect r = inWindow(button);
                const QPoint fill(r.left() + 8, r.center().y());
                double best = -1;
                for (int dy = -6; dy <= 6; ++dy)
                    best = std::max(best, strongest(image, fill, QPoint(r.left() + 16, r.center().y() + dy), QPoint(1, 0),
                                                    r.width() - 32));
                if (best >= 0 && best < ClinicalContrast::kText)
                    out.append(QStringLiteral("destructive button text %1:1 on ").arg(best, 0, 'f', 2) + describe(button));
            }
        }
    }
}

QStringList AccessibilityProbe::findings()
{
    QStringList out;
    checkTabOrder(out);
    if (QWidget* f = _window->focusWidget())
        f->clearFocus();
    settle();
    checkContrast(grab(), out);
    out.removeDuplicates();
    return out;
}
