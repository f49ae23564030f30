#include "widgets/clinical/clinical_snackbar.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_surface_painters.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QAbstractButton>
#include <algorithm>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

const char* const kCurrentProperty = "_halvyra_snackbar_current";

// The snackbar's text action, drawn in the tone's ink.
class SnackbarAction : public QAbstractButton {
public:
    SnackbarAction(const QString& label, ClinicalStatusTone tone, QWidget* parent) : QAbstractButton(parent), _tone(tone)
    {
        setText(label);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        ClinicalAccessibility::mark(this, QAccessible::Button, label, true);
    }
    QSize sizeHint() const override
    {
        const TextStyle s = AppTheme::of(this).textTheme.titleSmall;
        ClinicalTextLayout l(s, {TextSpan{text(), s}}, Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::clip, false);
        return QSize(static_cast<int>(l.layout(0).width()) + 32, 48);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const ClinicalColors c = ClinicalColors::of(this);
        const QColor ink = ClinicalToneColors::of(_tone, c).ink;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown() || hasFocus() || underMouse()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 12, 12);
            p.fillPath(shape, ClinicalColors::withOpacity(ink, isDown() ? 0.12 : 0.08));
        }
        const TextStyle s = AppTheme::of(this).textTheme.titleSmall.withColor(ink);
        ClinicalTextLayout l(s, {TextSpan{text(), s}}, Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::clip, false);
        const QSizeF size = l.layout(0);
        l.draw(&p, QPointF((width() - size.width()) / 2, (height() - size.height()) / 2));
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }

private:
    ClinicalStatusTone _tone;
};

} // namespace

void ClinicalSnackbarController::dismiss()
{
    close(Reason::dismiss);
}

void ClinicalSnackbarController::close(Reason reason)
{
    if (!_open)
        return;
    _open = false;
    _reason = reason;
    _timer.stop();
    if (_widget) {
        QWidget* window = _widget->parentWidget();
        if (window && window->property(kCurrentProperty).value<QObject*>() == this)
            window->setProperty(kCurrentProperty, QVariant());
        _widget->hide();
        _widget->deleteLater();
    }
    Q_EMIT closed(reason);
    deleteLater();
}

ClinicalSnackbarController* ClinicalSnackbar::current(QWidget* context)
{
    if (!context)
        return nullptr;
    QWidget* window = context->window();
    return qobject_cast<ClinicalSnackbarController*>(window->property(kCurrentProperty).value<QObject*>());
}

ClinicalSnackbarController* ClinicalSnackbar::show(QWidget* context, const QString& message, ClinicalStatusTone tone,
                                                   const QString& actionLabel, int durationMs, std::function<void()> onAction)
{
    QWidget* window = context->window();
    if (ClinicalSnackbarController* shown = current(context))
        shown->close(ClinicalSnackbarController::Reason::hide);
    auto* bar = new ClinicalSnackbar(window, message, tone, actionLabel, std::move(onAction));
    auto* controller = new ClinicalSnackbarController(window);
    controller->_widget = bar;
    bar->_controller = controller;
    window->setProperty(kCurrentProperty, QVariant::fromValue(static_cast<QObject*>(controller)));
    controller->_timer.setSingleShot(true);
    controller->_timer.setInterval(durationMs);
    QObject::connect(&controller->_timer, &QTimer::timeout, controller,
                     [controller] { controller->close(ClinicalSnackbarController::Reason::timeout); });
    // One with an action stays until the action is taken, it is dismissed or replaced.
    if (actionLabel.isEmpty())
        controller->_timer.start();
    bar->place();
    bar->QWidget::show();
    bar->raise();
    ClinicalAccessibility::announce(bar);
    return controller;
}

ClinicalSnackbar::ClinicalSnackbar(QWidget* window, const QString& message, ClinicalStatusTone tone,
                                   const QString& actionLabel, std::function<void()> onAction)
    : QWidget(window), _message(message), _tone(tone)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(shadowMargin + 16, shadowMargin + 6, shadowMargin + 8, shadowMargin + 6);
    row->setSpacing(12);
    auto* icon = new ClinicalIconView(ClinicalToneColors::of(tone, ClinicalColors::light()).icon, 22,
                                      [tone](const ClinicalColors& c) { return ClinicalToneColors::of(tone, c).ink; }, this);
    auto* text = new ClinicalTextLabel(message, [](const AppTheme& t) {
        return t.textTheme.bodyMedium.withWeight(600).withColor(t.colors.ink);
    }, this);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(text, 1, Qt::AlignVCenter);
    if (!actionLabel.isEmpty()) {
        auto* action = new SnackbarAction(actionLabel, tone, this);
        _action = action;
        connect(action, &QAbstractButton::clicked, this, [this, onAction] {
            if (onAction)
                onAction();
            if (_controller)
                _controller->close(ClinicalSnackbarController::Reason::action);
        });
        row->addWidget(action, 0, Qt::AlignVCenter);
    }
    ClinicalAccessibility::setLiveRegion(this, true);
    ClinicalAccessibility::mark(this, QAccessible::AlertMessage, semanticLabel(), actionLabel.isEmpty());
    window->installEventFilter(this);
}

QString ClinicalSnackbar::semanticLabel() const
{
    return _message + QStringLiteral(", ") + ClinicalToneColors::of(_tone, ClinicalColors::light()).word;
}

void ClinicalSnackbar::place()
{
    QWidget* window = parentWidget();
    if (!window)
        return;
    const int inset = static_cast<int>(AppTheme::of(window).snackBar.inset);
    const int w = std::max(0, window->width() - 2 * inset + 2 * shadowMargin);
    const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
    // The message floats above the page's bottom actions (Cancel, Save, ...), never over them.
    int bottom = window->height() - inset;
    for (const ClinicalScaffold* page : window->findChildren<ClinicalScaffold*>()) {
        const QWidget* actions = page->actionArea();
        if (!actions || !actions->isVisible() || !page->isVisible())
            continue;
        const QRect area(actions->mapTo(window, QPoint(0, 0)), actions->size());
        if (area.bottom() >= bottom - h && area.top() < bottom)
            bottom = std::min(bottom, area.top() - 8);
    }
    setGeometry(inset - shadowMargin, bottom - h + shadowMargin, w, h);
}

bool ClinicalSnackbar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void ClinicalSnackbar::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && _controller) {
        _controller->dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ClinicalSnackbar::paintEvent(QPaintEvent*)
{
    const ClinicalColors c = ClinicalColors::of(this);
    const AppTheme& theme = AppTheme::of(this);
    const QRectF r = QRectF(rect()).adjusted(shadowMargin, shadowMargin, -shadowMargin, -shadowMargin);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = theme.snackBar.radius;
    // Elevation 8: a shadow in the palette's shadow colour.
    ClinicalSurfacePainters::paintShadow(&p, r, radius, ClinicalColors::withOpacity(c.shadowBase, 0.22), QPointF(0, 3), 12);
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    p.fillPath(shape, ClinicalToneColors::of(_tone, c).ground);
}
