/*
 * Assembles a modal dialog from a header, a scrolling body and an optional row of actions, and
 * paints its rounded surface. The show functions at the end find the navigator for a context
 * widget and push the dialog on it; the close control and Escape then ask that navigator to pop
 * it. The dialog suggests its own size through `placementFor`, and a layout change in the body is
 * passed up as a layout request on the dialog. Focus given to the dialog moves on to the first
 * usable text field.
 */
#include "widgets/clinical/clinical_dialog.h"

#include "runtime/debug_log.h"
#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_specular_surface.h"
#include "widgets/clinical/clinical_surface_painters.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QBoxLayout>
#include <QAbstractSpinBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

namespace {

QScrollArea* plainScroll(QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page follows the viewport's width, so text wraps to it; with the horizontal bar switched
    // off, wider content could not be reached by scrolling.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // No Tab stop of its own: Tab moves through the dialog's controls, and the view scrolls each
    // into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    return scroll;
}

} // namespace

// Takes over `content` and the action widgets by reparenting them, so they are destroyed with the
// dialog.
ClinicalDialog::ClinicalDialog(ClinicalDialogKind kind, const QString& title, const QString& message, QWidget* content,
                               const QList<QWidget*>& actions, bool dismissible, QWidget* parent)
    : QWidget(parent), _kind(kind), _dismissible(dismissible)
{
    // The navigator gives the dialog the focus as it opens; it is no Tab stop of its own (it
    // draws no focus), so Tab and Shift+Tab walk its controls, the close control among them.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    const ClinicalDialogPresentation presentation = ClinicalDialogPresentation::of(kind);

    // Created without a parent because its place depends on the text scale; one of the two
    // branches below adopts it, and the same goes for the body and the action area.
    auto* header = new QWidget();
    _header = header;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 24, 24, 16);
    headerRow->setSpacing(0);
    const ClinicalStatusTone tone = presentation.tone;
    headerRow->addWidget(new ClinicalIconView(presentation.icon, 26, [tone](const ClinicalColors& c) {
        return ClinicalToneColors::of(tone, c).ink;
    }, header), 0, Qt::AlignTop);
    headerRow->addSpacing(12);
    auto* titleText = new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleLarge.withColor(t.colors.ink); }, header);
    headerRow->addWidget(titleText, 1, Qt::AlignVCenter);
    // The close control is made only for a dialog that starts out dismissible, which is why
    // `setDismissible` has no effect on others.
    if (dismissible) {
        headerRow->addSpacing(8);
        _close = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Close dialog"), [this] {
            if (ClinicalNavigator* nav = ClinicalNavigator::of(this)) {
                // Pops only while this dialog's route is on top; with another route above it,
                // `maybePop` would act on that one instead.
                if (ClinicalNavigator::routeOf(this) == nav->topRoute())
                    nav->maybePop();
            }
        }, header);
        headerRow->addWidget(_close, 0, Qt::AlignTop);
    }

    _body = new QWidget();
    auto* bodyLayout = new QVBoxLayout(_body);
    bodyLayout->setContentsMargins(24, 24, 24, 24);
    bodyLayout->setSpacing(0);
    // A blank message creates no label, and `setMessage` has nothing to change then.
    if (!TextUtils::trim(message).isEmpty()) {
        _message = new ClinicalTextLabel(message, [](const AppTheme& t) { return t.textTheme.bodyMedium.withColor(t.colors.inkMuted); }, _body);
        bodyLayout->addWidget(_message);
    }
    if (content) {
        if (_message) {
            _gap = 16;
            bodyLayout->addSpacing(16);
        }
        content->setParent(_body);
        bodyLayout->addWidget(content);
    }
    // Takes up spare height, so a short message and content stay at the top of the body.
    bodyLayout->addStretch(1);

    if (!actions.isEmpty()) {
        _actionArea = new QWidget();
        auto* wrap = new ClinicalWrapLayout(_actionArea, 12, 12, ClinicalWrapLayout::Alignment::end);
        wrap->setContentsMargins(16, 16, 16, 16);
        for (QWidget* a : actions) {
            a->setParent(_actionArea);
            wrap->addWidget(a);
        }
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // At a text scale of 1.5 or more the header and actions could fill most of the height, so
    // everything scrolls together; at 1.25 they stay fixed and only the body scrolls. The scale is
    // read once, at construction.
    _scrollsAsOne = AppTheme::textScaleFactor(this) >= 1.5;
    if (_scrollsAsOne) {
        auto* scroll = plainScroll(this);
        auto* column = new QWidget();
        auto* col = new QVBoxLayout(column);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        col->addWidget(header);
        col->addWidget(new ClinicalDivider(column));
        col->addWidget(_body);
        if (_actionArea) {
            col->addWidget(new ClinicalDivider(column));
            col->addWidget(_actionArea);
        }
        scroll->setWidget(column);
        // The scroll area fills its page with the window colour; ours stays transparent so the
        // canvas and the aurora show through.
        column->setAutoFillBackground(false);
        outer->addWidget(scroll);
    } else {
        header->setParent(this);
        outer->addWidget(header);
        outer->addWidget(new ClinicalDivider(this));
        auto* scroll = plainScroll(this);
        scroll->setWidget(_body);
        // The scroll area fills its page with the window colour; ours stays transparent so the
        // canvas and the aurora show through.
        _body->setAutoFillBackground(false);
        // The stretch gives the body the height that the header, dividers and actions leave, so it
        // is the part that shrinks and scrolls.
        outer->addWidget(scroll, 1);
        if (_actionArea) {
            outer->addWidget(new ClinicalDivider(this));
            _actionArea->setParent(this);
            outer->addWidget(_actionArea);
        }
    }
    // Content that grows or shrinks after the dialog is shown (a status line, a result) asks
    // for a new placement, as a dialog's own layout change does.
    _body->installEventFilter(this);
    ClinicalAccessibility::mark(this, QAccessible::Dialog, title, false);
}

// The body sits inside a scroll area, so its layout requests would not reach the dialog's parent
// side unaided. The request is posted, not sent, so it is handled after the current event, and the
// body still processes its own.
bool ClinicalDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _body && event->type() == QEvent::LayoutRequest)
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    return QWidget::eventFilter(watched, event);
}

void ClinicalDialog::setDismissible(bool dismissible)
{
    if (!_close)
        return;
    _dismissible = dismissible;
    _close->setVisible(dismissible);
}

void ClinicalDialog::setMessage(const QString& message)
{
    // The cast relies on the constructor, which stores a ClinicalTextLabel here.
    if (auto* label = static_cast<ClinicalTextLabel*>(_message))
        label->setText(message);
}

QMargins ClinicalDialog::marginsFor(int screenWidth)
{
    if (screenWidth < 600)
        return QMargins(12, 16, 12, 16);
    return QMargins(40, 24, 40, 24);
}

// Works out the dialog's size within `area`. In a window and area of 1000 by 800 the margins leave
// 920 by 752 and the width is capped at 640; a header of 70, body of 200 and actions of 72 add up
// to 344 with two dividers, so the result is 640 by 344. At 400 by 700 the narrow margins give a
// width of 376 and at most 668 of height.
QSize ClinicalDialog::placementFor(QSize area) const
{
    const QWidget* w = window();
    // The margins follow the width of the whole window, not of `area`, which may be narrower.
    const int screenWidth = w ? w->width() : area.width();
    const QMargins m = marginsFor(screenWidth);
    const int maxHeight = std::max(240, area.height() - m.top() - m.bottom());
    const int width = std::max(0, std::min(640, area.width() - m.left() - m.right()));
    const auto heightOf = [width](const QWidget* w) {
        // Qt returns a negative value when height does not depend on width; the size hint is used
        // then.
        const int h = w->heightForWidth(width);
        return h >= 0 ? h : w->sizeHint().height();
    };
    int natural = heightOf(_header) + 1 + heightOf(_body);
    if (_actionArea)
        natural += 1 + heightOf(_actionArea);
    // Keeps the height at 120 or more and within `maxHeight`. As `maxHeight` is at least 240, the
    // two limits cannot conflict.
    return QSize(width, std::min(maxHeight, std::max(natural, 120)));
}

void ClinicalDialog::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres a one-pixel outline on the pixels at the edge, so it is neither
    // blurred nor cut off.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = theme.dialog.radius;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    p.fillPath(shape, theme.dialog.background);
    p.fillPath(shape, ClinicalSpecularSurface::gradient(theme.colors, r, theme.dialog.background));
    p.setPen(QPen(theme.dialog.side.color, theme.dialog.side.width));
    p.drawPath(shape);
}

bool ClinicalDialog::event(QEvent* event)
{
    // Qt sends this event before it looks for a matching shortcut; accepting it makes Escape
    // arrive as an ordinary key press in `keyPressEvent` instead of setting off a shortcut
    // elsewhere.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            // The dialog answers Escape itself, dismissible or not.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void ClinicalDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (_dismissible) {
            if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
                nav->maybePop();
        }
        // Accepted for a non-dismissible dialog too, so Escape does not travel on to a parent that
        // might close something.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns null when the context has no navigator; `onResult` is then not called, and `content` and
// `actions` remain with the caller. Otherwise the dialog is dismissible, by its close control as
// well as by the barrier.
ClinicalDialog* showClinicalDialog(QWidget* context, const QString& title, ClinicalDialogKind kind,
                                   const QList<QWidget*>& actions, const QString& message, QWidget* content,
                                   ClinicalDialogCallback onResult)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(context);
    if (!nav) {
        HV_DEBUG("[Dialog] ", QStringLiteral("no_navigator"));
        return nullptr;
    }
    auto* dialog = new ClinicalDialog(kind, title, message, content, actions, true);
    nav->pushModal(dialog, ClinicalNavigator::ModalKind::dialog, true, std::move(onResult));
    return dialog;
}

QWidget* showClinicalDialogRoute(const std::function<QWidget*(QWidget* context)>& builder, QWidget* context,
                                 bool barrierDismissible, ClinicalDialogCallback onResult)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(context);
    if (!nav) {
        HV_DEBUG("[Dialog] ", QStringLiteral("no_navigator"));
        return nullptr;
    }
    // Called only once a navigator is found, so no dialog is built that could not be shown.
    QWidget* dialog = builder(context);
    nav->pushModal(dialog, ClinicalNavigator::ModalKind::dialog, barrierDismissible, std::move(onResult));
    return dialog;
}

// When focus arrives other than by Tab or Shift+Tab, it passes to the first field in the body that
// can be typed in. If there is none, the dialog keeps the focus and still receives Escape.
void ClinicalDialog::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    if (event->reason() == Qt::BacktabFocusReason || event->reason() == Qt::TabFocusReason || !_body)
        return;
    for (QWidget* w : _body->findChildren<QWidget*>()) {
        const bool typed = qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)
                           || qobject_cast<QAbstractSpinBox*>(w);
        // Visibility is asked relative to the dialog, so the test also works before the dialog
        // itself is on screen.
        if (!typed || !w->isVisibleTo(this) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (auto* line = qobject_cast<QLineEdit*>(w); line && line->isReadOnly())
            continue;
        w->setFocus(Qt::OtherFocusReason);
        return;
    }
}
