/*
 * Lays out a card's badge, summary and trailing control in a grid and moves the trailing control
 * between two cells as the width changes. Both public constructors place their summary and force a
 * first arrangement; later resizes move the control when the width crosses the threshold.
 */
#include "screens/settings/settings_card_body.h"

#include <QGridLayout>
#include <QResizeEvent>

SettingsCardBody::SettingsCardBody(QWidget* badge, QWidget* trailing, int wideFrom)
    : _grid(new QGridLayout(this)), _trailing(trailing), _wideFrom(wideFrom)
{
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setHorizontalSpacing(16);
    _grid->setVerticalSpacing(12);
    _grid->addWidget(badge, 0, 0, Qt::AlignTop);
    _grid->setColumnStretch(1, 1);
}

SettingsCardBody::SettingsCardBody(QWidget* badge, QWidget* summary, QWidget* trailing, int wideFrom)
    : SettingsCardBody(badge, trailing, wideFrom)
{
    _grid->addWidget(summary, 0, 1);
    arrange(true);
}

SettingsCardBody::SettingsCardBody(QWidget* badge, QLayout* summary, QWidget* trailing, int wideFrom)
    : SettingsCardBody(badge, trailing, wideFrom)
{
    _grid->addLayout(summary, 0, 1);
    arrange(true);
}

void SettingsCardBody::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(false);
}

void SettingsCardBody::arrange(bool force)
{
    if (!_trailing)
        return;
    const QWidget* card = parentWidget() ? parentWidget() : this;
    // A body not yet shown has no useful width, so the forced first pass takes the wide form. With
    // wideFrom 520, a resize to 519 moves the control to row 1 and 520 brings it back to column 2.
    const bool wide = card->width() >= _wideFrom || (force && !isVisible());
    if (!force && wide == _wide)
        return;
    _wide = wide;
    _grid->removeWidget(_trailing);
    if (wide)
        _grid->addWidget(_trailing, 0, 2, Qt::AlignVCenter | Qt::AlignRight);
    else
        _grid->addWidget(_trailing, 1, 1, Qt::AlignLeft);
}
