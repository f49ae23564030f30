#include "widgets/clinical/clinical_state_view.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QBoxLayout>
#include <QScrollArea>

ClinicalStateView::ClinicalStateView(ClinicalStateKind kind, const QString& title, QWidget* parent)
    : QWidget(parent), _kind(kind), _title(title)
{
    rebuild();
}

void ClinicalStateView::setMessage(const QString& message)
{
    _message = message;
    rebuild();
}

void ClinicalStateView::setPrimaryAction(ClinicalButton* action)
{
    _primary = action;
    rebuild();
}

void ClinicalStateView::setSecondaryAction(ClinicalButton* action)
{
    _secondary = action;
    rebuild();
}

void ClinicalStateView::setIcon(ClinicalIcon icon)
{
    _icon = icon;
    rebuild();
}

void ClinicalStateView::setBoundedHeight(bool bounded)
{
    _bounded = bounded;
    rebuild();
}

QList<ClinicalButton*> ClinicalStateView::actionsInOrder() const
{
    QList<ClinicalButton*> out;
    if (_secondary)
        out << _secondary;
    if (_primary)
        out << _primary;
    return out;
}

void ClinicalStateView::rebuild()
{
    // Keep the caller's buttons alive while the view is rebuilt around them.
    for (ClinicalButton* b : actionsInOrder())
        b->setParent(nullptr);
    const QObjectList kids = children();
    for (QObject* child : kids) {
        if (child->isWidgetType())
            delete child;
    }
    delete layout();
    _scroll = nullptr;
    _titleText = _messageText = nullptr;
    _progress = nullptr;

    const ClinicalStateKind kind = _kind;
    const ClinicalStatePresentation presentation = ClinicalStatePresentation::of(kind, ClinicalColors::light());

    auto* column = new QWidget();
    column->setMaximumWidth(520);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(0);
    if (kind == ClinicalStateKind::loading) {
        _progress = new ClinicalProgress(_title, std::nullopt, column);
        col->addWidget(_progress);
    } else {
        const ClinicalIcon icon = _icon != ClinicalIcon::none ? _icon : presentation.icon;
        auto* iconView = new ClinicalIconView(icon, 34, [kind](const ClinicalColors& c) {
            return ClinicalStatePresentation::of(kind, c).iconColor;
        }, column);
        col->addWidget(iconView, 0, Qt::AlignHCenter);
        col->addSpacing(16);
        _titleText = new ClinicalTextLabel(_title, [](const AppTheme& t) { return t.textTheme.titleLarge; }, column);
        _titleText->setAlignment(Qt::AlignHCenter);
        col->addWidget(_titleText);
    }
    if (!TextUtils::trim(_message).isEmpty()) {
        col->addSpacing(8);
        _messageText = new ClinicalTextLabel(_message, [](const AppTheme& t) {
            return t.textTheme.bodyMedium.withColor(t.colors.inkMuted);
        }, column);
        _messageText->setAlignment(Qt::AlignHCenter);
        col->addWidget(_messageText);
    }
    const QList<ClinicalButton*> actions = actionsInOrder();
    if (!actions.isEmpty()) {
        col->addSpacing(24);
        auto* wrapHost = new QWidget(column);
        auto* wrap = new ClinicalWrapLayout(wrapHost, 12, 12, ClinicalWrapLayout::Alignment::center);
        for (ClinicalButton* b : actions) {
            b->setParent(wrapHost);
            wrap->addWidget(b);
            b->show();
        }
        col->addWidget(wrapHost);
    }

    _card = new ClinicalCard(column);
    _card->setPadding(QMargins(16, 16, 16, 16));
    _card->setTone(presentation.tone);
    _card->setMaximumWidth(520 + 32);
    // In a bounded view the stretches above and below take the spare height, so the card may
    // take the height its text needs at the width it is given: capped at its natural height,
    // a card narrower than its natural width would cut its wrapped lines off.
    _card->setSizePolicy(QSizePolicy::Preferred, _bounded ? QSizePolicy::Preferred : QSizePolicy::Maximum);

    // The card is centred between two stretches rather than by alignment: a box layout
    // asks an aligned item for its height at the layout's full width, so wrapped text in a
    // card narrower than that (at most 552) would lose its last lines.
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(_card, 0);
    row->addStretch(1);
    auto* centre = new QWidget();
    auto* centreLayout = new QVBoxLayout(centre);
    centreLayout->setContentsMargins(0, 0, 0, 0);
    if (_bounded)
        centreLayout->addStretch(1);
    centreLayout->addLayout(row);
    if (_bounded)
        centreLayout->addStretch(1);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (_bounded) {
        _scroll = new QScrollArea(this);
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        _scroll->viewport()->setAutoFillBackground(false);
        // No Tab stop of its own: Tab moves to the state's actions, which scroll into view.
        _scroll->setFocusPolicy(Qt::NoFocus);
        centre->setAutoFillBackground(false);
        _scroll->setWidget(centre);
        // The scroll area fills its page with the window colour; ours stays transparent so the
        // canvas and the aurora show through.
        centre->setAutoFillBackground(false);
        outer->addWidget(_scroll);
    } else {
        centre->setParent(this);
        outer->addWidget(centre);
    }
    ClinicalAccessibility::setLiveRegion(this, presentation.announced);
    ClinicalAccessibility::mark(this, QAccessible::Grouping, _title, false);
    if (presentation.announced)
        ClinicalAccessibility::announce(this);
}
