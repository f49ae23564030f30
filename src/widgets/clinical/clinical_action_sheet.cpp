/*
 * Builds a modal sheet of choices and reports the outcome through the navigator. The show function
 * finds the navigator from the context widget and pushes a new sheet together with the result
 * callback. Inside the sheet, a click on a row pops the route with that action's value, while the
 * close button pops it with nullopt. Focus that reaches the sheet is handed on to a row or to the
 * close button, and the height is worked out from the header and the full list, not from the
 * scroll area's viewport.
 */
#include "widgets/clinical/clinical_action_sheet.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "runtime/debug_log.h"
#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_ink_ripple.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_specular_surface.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

namespace {

// One line of the sheet: icon in its tone, label (danger colour on a danger line),
// description, chevron; one accessible button labelled with the label.
class ActionRow : public QAbstractButton {
public:
    ActionRow(const ClinicalSheetAction& action, QWidget* parent) : QAbstractButton(parent), _ripple(new ClinicalInkRipple(this))
    {
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setMinimumHeight(56);
        setEnabled(action.enabled);
        if (action.enabled)
            setCursor(Qt::PointingHandCursor);
        // The colour functions below keep copies of the tone and the enabled flag, because they
        // may run again after the action reference has gone.
        const ClinicalStatusTone tone = action.tone;
        const bool enabled = action.enabled;
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(0);
        row->addWidget(new ClinicalIconView(action.icon, 22, [tone, enabled](const ClinicalColors& c) {
            return enabled ? ClinicalToneColors::of(tone, c).ink : c.inkSubtle;
        }, this), 0, Qt::AlignVCenter);
        row->addSpacing(12);
        auto* texts = new QWidget(this);
        texts->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* col = new QVBoxLayout(texts);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(4);
        col->addWidget(new ClinicalTextLabel(action.label, [tone, enabled](const AppTheme& t) {
            const QColor ink = !enabled                            ? t.colors.inkSubtle
                               : tone == ClinicalStatusTone::danger ? t.colors.dangerInk
                                                                    : t.colors.ink;
            return t.textTheme.bodyLarge.withWeight(600).withColor(ink);
        }, texts));
        if (!action.description.isEmpty()) {
            col->addWidget(new ClinicalTextLabel(action.description, [](const AppTheme& t) {
                return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
            }, texts));
        }
        row->addWidget(texts, 1, Qt::AlignVCenter);
        row->addSpacing(8);
        row->addWidget(new ClinicalIconView(ClinicalIcon::chevronRight, 22, [](const ClinicalColors& c) { return c.inkSubtle; }, this),
                       0, Qt::AlignVCenter);
        // Mouse events pass through the icons and texts to the row, so hover, press and ripple
        // work across its whole area. This has to follow the creation of the children, as it
        // covers just those that exist by now.
        for (QWidget* w : findChildren<QWidget*>())
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
        ClinicalAccessibility::mark(this, QAccessible::Button, action.label, true);
    }

    QSize sizeHint() const override { return layout()->sizeHint().expandedTo(QSize(0, 56)); }
    bool hasHeightForWidth() const override { return true; }
    // Wrapped text can make the row taller, but it never falls below 56: a layout height of 40
    // gives 56, and one of 80 gives 80.
    int heightForWidth(int w) const override { return std::max(56, layout()->totalHeightForWidth(w)); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const ClinicalColors c = ClinicalColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        // Pressed, focused and hovered rows share one tint, stronger while pressed. The ripple
        // goes over it and the focus ring comes last, so neither covers the ring.
        if (isDown() || hasFocus() || underMouse())
            p.fillPath(shape, ClinicalColors::withOpacity(c.ink, isDown() ? 0.10 : 0.06));
        _ripple->paint(&p, shape, ClinicalColors::withOpacity(c.ink, 0.10));
        if (hasFocus())
            ClinicalFocusRing::paint(&p, shape, c);
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        QAbstractButton::mousePressEvent(e);
        _ripple->press(e->position());
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The ripple is released first because the base class emits clicked, whose handler asks
        // the navigator to pop this sheet.
        _ripple->release();
        QAbstractButton::mouseReleaseEvent(e);
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        // Return and Enter click as soon as the key goes down; the other keys, Space included,
        // keep the base class's handling. On a disabled row click() does nothing.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }

private:
    ClinicalInkRipple* _ripple;
};

} // namespace

ClinicalActionSheet::ClinicalActionSheet(const QString& title, const QString& message,
                                         const QList<ClinicalSheetAction>& actions, QWidget* parent)
    : QWidget(parent)
{
    // The navigator gives the sheet the focus as it opens; it is no Tab stop of its own, so Tab
    // and Shift+Tab walk its choices and its close control.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(24, 24, 12, 16);
    auto* texts = new QWidget(_header);
    auto* col = new QVBoxLayout(texts);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleLarge; }, texts));
    // A message of nothing but whitespace counts as absent and adds no label; otherwise the text
    // is shown untrimmed.
    _showsMessage = !TextUtils::trim(message).isEmpty();
    if (_showsMessage) {
        col->addWidget(new ClinicalTextLabel(message, [](const AppTheme& t) {
            return t.textTheme.bodyMedium.withColor(t.colors.inkMuted);
        }, texts));
    }
    headerRow->addWidget(texts, 1, Qt::AlignTop);
    _close = new ClinicalIconButton(ClinicalIcon::close, QStringLiteral("Close ") + title, [this] {
        // The navigator is looked up at click time, since the sheet is created without a parent
        // and joins the navigator later. The nullopt tells the caller that nothing was chosen.
        if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
            nav->popRouteOf(this, std::nullopt);
    }, _header);
    headerRow->addWidget(_close, 0, Qt::AlignTop);
    outer->addWidget(_header);
    outer->addWidget(new ClinicalDivider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // No Tab stop of its own: Tab moves through the sheet's actions, which scroll into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    // It has no parent at first; setWidget below makes the scroll area its owner.
    _list = new QWidget();
    auto* list = new QVBoxLayout(_list);
    list->setContentsMargins(12, 12, 12, 12);
    list->setSpacing(4);
    for (const ClinicalSheetAction& action : actions) {
        auto* row = new ActionRow(action, _list);
        // The handler needs its own copy of the value, because the sheet does not keep the list of
        // actions.
        const QVariant value = action.value;
        connect(row, &QAbstractButton::clicked, this, [this, value] {
            if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
                nav->popRouteOf(this, value);
        });
        list->addWidget(row);
        _rows.append(row);
    }
    // The stretch takes up spare height, so a short list stays at the top instead of spreading its
    // rows.
    list->addStretch(1);
    scroll->setWidget(_list);
    // The scroll area fills its page with the window colour; ours stays transparent so the
    // canvas and the aurora show through.
    _list->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    // The children stay exposed here, unlike those of a row, so that a screen reader can reach
    // each choice inside the dialog.
    ClinicalAccessibility::mark(this, QAccessible::Dialog, title, false);
}

// Passes the focus to the first row that can take it, or to the close button if there is none.
// With three rows of which the first is disabled, the second gets the focus. Focus arriving by
// Shift+Tab stays put, since handing it on would send the user forward again.
void ClinicalActionSheet::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    if (event->reason() == Qt::BacktabFocusReason)
        return;
    for (QAbstractButton* row : std::as_const(_rows)) {
        if (row->isEnabled() && row->focusPolicy() != Qt::NoFocus) {
            row->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    if (_close)
        _close->setFocus(Qt::OtherFocusReason);
}

int ClinicalActionSheet::heightForWidth(int width) const
{
    const auto heightOf = [width](const QWidget* w) {
        // QWidget returns -1 when its height does not depend on the width, and the size hint
        // stands in then.
        const int h = w->heightForWidth(width);
        return h >= 0 ? h : w->sizeHint().height();
    };
    // The 1 allows for the divider. Measuring the list itself gives the height at which nothing
    // has to scroll: a header of 90 and a list of 200 make 291.
    return heightOf(_header) + 1 + heightOf(_list);
}

QSize ClinicalActionSheet::sizeHint() const
{
    return QSize(640, heightForWidth(640));
}

void ClinicalActionSheet::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const double radius = theme.bottomSheet.topRadius;
    // Top corners rounded, bottom corners square.
    QPainterPath shape;
    // The outline runs clockwise from the bottom left. Qt measures arc angles anticlockwise from
    // three o'clock, so each corner sweeps by -90: the left one from 180 to 90, the right one from
    // 90 to 0. The arc boxes are two radii wide, so a radius of 20 needs a 40 by 40 box.
    shape.moveTo(r.left(), r.bottom());
    shape.lineTo(r.left(), r.top() + radius);
    shape.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
    shape.lineTo(r.right() - radius, r.top());
    shape.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
    shape.lineTo(r.right(), r.bottom());
    shape.closeSubpath();
    p.fillPath(shape, theme.bottomSheet.background);
    // The gradient is laid over the plain background within the same outline, so it keeps the
    // rounded corners.
    p.fillPath(shape, ClinicalSpecularSurface::gradient(theme.colors, r, theme.bottomSheet.background));
}

ClinicalActionSheet* showClinicalActionSheet(QWidget* context, const QString& title, const QString& message,
                                             const QList<ClinicalSheetAction>& actions,
                                             std::function<void(std::optional<QVariant>)> onResult)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(context);
    // Without a navigator the sheet is not created, the callback is never called and the caller
    // gets null, so a caller waiting for a result must check the returned pointer.
    if (!nav) {
        HV_DEBUG("[Dialog] ", QStringLiteral("no_navigator"));
        return nullptr;
    }
    auto* sheet = new ClinicalActionSheet(title, message, actions);
    nav->pushModal(sheet, ClinicalNavigator::ModalKind::sheet, true, std::move(onResult));
    return sheet;
}
