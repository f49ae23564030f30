/*
 * Builds a card that shows a date with its label and a button to change it, and swaps between a
 * side-by-side and a stacked arrangement as its width changes. The identity and action blocks are
 * created once and moved between layouts. The control does no date handling: it takes ready-made
 * text, calls the pick and reset callbacks, and waits for the caller to set new text.
 */
#include "widgets/clinical/clinical_date_control.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "theme/clinical_contrast.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_semantic_action.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QBoxLayout>
#include <QPainter>
#include <QResizeEvent>


ClinicalDateControl::ClinicalDateControl(const QString& label, const QString& valueText, const QString& semanticLabel,
                                         std::function<void()> onPick, const QString& buttonLabel, QWidget* parent)
    : QWidget(parent), _semanticLabel(semanticLabel), _onPick(std::move(onPick))
{
    _content = new QWidget();
    _card = new ClinicalCard(_content, this);
    _card->setTone(ClinicalCardTone::info);
    _card->setPadding(QMargins(16, 16, 16, 16));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_card);

    _identity = new QWidget(_content);
    auto* row = new QHBoxLayout(_identity);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The date badge: a 44 circle in accent soft with the calendar icon at 20 in accent ink.
    row->addWidget(new ClinicalIconBadge(ClinicalIcon::calendarToday, 44, 20, _identity), 0, Qt::AlignTop);
    auto* texts = new QWidget(_identity);
    auto* col = new QVBoxLayout(texts);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(new ClinicalTextLabel(label, [](const AppTheme& t) { return t.textTheme.labelMedium.withColor(t.colors.inkMuted); }, texts));
    _value = new ClinicalTextLabel(valueText, [](const AppTheme& t) { return t.textTheme.titleMedium; }, texts);
    col->addWidget(_value);
    // The subtle ink reaches 4.5:1 on the information ground only in the light palette; the
    // dark one takes the nearest ink that does.
    _detail = new ClinicalTextLabel(QString(), [](const AppTheme& t) {
        return t.textTheme.bodySmall.withColor(
            ClinicalContrast::nearestPassing(t.colors.inkSubtle, {t.colors.infoGround}, ClinicalContrast::kText));
    }, texts);
    // Stays hidden until `setDetail` brings text, so an empty line takes no space in the column.
    _detail->hide();
    col->addWidget(_detail);
    row->addWidget(texts, 1, Qt::AlignTop);

    _actions = new QWidget(_content);
    auto* wrap = new ClinicalWrapLayout(_actions, 8, 8, ClinicalWrapLayout::Alignment::start);
    // One callable serves both the button and the semantic node around it, so either route ends in
    // `_onPick`; an empty callback is ignored.
    std::function<void()> pick = [this] {
        if (_onPick)
            _onPick();
    };
    _pick = new ClinicalButton(buttonLabel, ClinicalButtonVariant::secondary, pick);
    _pick->setIcon(ClinicalIcon::calendarMonth);
    // The node a keyboard or screen-reader user meets carries the button's own words (the
    // label in its name, as on screen) with what it does, and the date it would change.
    const QString spoken = buttonLabel.trimmed().isEmpty() || buttonLabel == semanticLabel
                               ? semanticLabel
                               : buttonLabel + QStringLiteral(", ") + semanticLabel;
    // With the button label "Change" and the semantic label "Choose visit date" the name is
    // "Change, Choose visit date"; a blank or identical button label leaves just the semantic one.
    auto* semantic = new ClinicalSemanticAction(spoken, _pick, pick, std::nullopt, _actions);
    _pickAction = semantic;
    _fieldLabel = label;
    semantic->setAccessibleDescription(label + QStringLiteral(": ") + valueText);
    wrap->addWidget(semantic);
    // Forced because `_content` has no layout yet and the blocks must be placed a first time.
    arrange(true);
}

// Updates the spoken description with the visible text; otherwise a screen reader would go on
// announcing the old date.
void ClinicalDateControl::setValueText(const QString& text)
{
    _value->setText(text);
    if (_pickAction)
        _pickAction->setAccessibleDescription(_fieldLabel + QStringLiteral(": ") + text);
}

bool ClinicalDateControl::showsDetail() const
{
    return !TextUtils::trim(_detail->text()).isEmpty();
}

// Text that is blank after trimming hides the line again.
void ClinicalDateControl::setDetail(const QString& detail)
{
    _detail->setText(detail);
    _detail->setVisible(showsDetail());
}

// The reset button exists only while there is a callback. Replacing one callback with another
// keeps the button, which reads `_onReset` when pressed.
void ClinicalDateControl::setOnReset(std::function<void()> onReset)
{
    _onReset = std::move(onReset);
    if (_onReset && !_reset) {
        _reset = new ClinicalButton(QStringLiteral("Reset date"), ClinicalButtonVariant::quiet, [this] {
            if (_onReset)
                _onReset();
        }, _actions);
        _reset->setIcon(ClinicalIcon::restart);
        _actions->layout()->addWidget(_reset);
        _reset->show();
    } else if (!_onReset && _reset) {
        // `_reset` is a QPointer and becomes null with this delete, so a later callback builds a
        // new button.
        delete _reset;
    }
}

void ClinicalDateControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(false);
}

void ClinicalDateControl::arrange(bool force)
{
    // The card's content width: the control's width less the card padding.
    const bool beside = !testAttribute(Qt::WA_Resized) || width() - 32 >= 560;
    // Resizing that stays on the same side of the threshold leaves the layout alone. A width of
    // 592 leaves 560 of content and goes side by side; 591 stacks. Before the control has been
    // given a size it counts as wide.
    if (!force && _arranged && beside == _beside)
        return;
    _arranged = true;
    _beside = beside;
    // A widget accepts no second layout while it has one, so the old one goes first. Deleting a
    // layout does not delete the widgets it managed, so both blocks carry over.
    delete _content->layout();
    if (beside) {
        auto* row = new QHBoxLayout(_content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(20);
        row->addWidget(_identity, 1, Qt::AlignTop);
        row->addWidget(_actions, 0, Qt::AlignTop);
        _actions->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    } else {
        auto* col = new QVBoxLayout(_content);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(16);
        col->addWidget(_identity);
        col->addWidget(_actions);
    }
}
