/*
 * Builds one labelled choice as a dropdown, a scrolling row of segments or a wrapping set of
 * chips, settled once at construction. A user's pick goes through report to the caller's callback
 * and leaves _value alone; only setValue changes it. refreshSelection sets the controls from
 * _value, so a tapped segment or chip stays chosen only if the caller answers with setValue.
 * _buttons runs parallel to _choices and stays empty for the dropdown.
 */
#include "widgets/clinical/clinical_choice_field.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_segment_button.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QBoxLayout>
#include <QScrollArea>

ClinicalChoiceField::ClinicalChoiceField(const QString& label, const QList<ClinicalChoice>& choices,
                                         ClinicalChoicePresentation presentation, QWidget* parent)
    : QWidget(parent), _label(label), _choices(choices), _presentation(presentation)
{
    build();
}

void ClinicalChoiceField::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The label reads like every other field label of a form (a text field's beside it).
    auto* title = new ClinicalTextLabel(_label, &ClinicalTextField::labelStyle, this);
    // The same text names the whole group at the end of build, so the visible title is kept out of
    // the accessibility tree.
    title->setHiddenFromAccessibility(true);
    column->addWidget(title);
    column->addSpacing(8);
    switch (_presentation) {
    case ClinicalChoicePresentation::dropdown: {
        _dropdown = new ClinicalDropdown(this);
        _dropdown->setChoices(_choices);
        _dropdown->setAccessibleName(_label);
        // The signal comes from the user's picks and not from programmatic changes, so
        // refreshSelection can set the dropdown without reporting back. The range test drops an
        // index of -1.
        connect(_dropdown, &QComboBox::activated, this, [this](int index) {
            if (index >= 0 && index < _choices.size())
                report(_choices[index].value);
        });
        column->addWidget(_dropdown);
        break;
    }
    case ClinicalChoicePresentation::segmented: {
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        // The row grows to fill a wide viewport but keeps its minimum width in a narrow one, where
        // the horizontal bar then appears.
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        scroll->viewport()->setAutoFillBackground(false);
        // No Tab stop of its own: Tab moves through the segments, which scroll into view.
        scroll->setFocusPolicy(Qt::NoFocus);
        auto* row = new QWidget();
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(0);
        for (qsizetype i = 0; i < _choices.size(); ++i) {
            using P = ClinicalSegmentButton::Position;
            // The test for a single choice must come first, or a lone segment would count as
            // first. Three choices give first, middle, last.
            const P pos = _choices.size() == 1 ? P::only : i == 0 ? P::first : i + 1 == _choices.size() ? P::last : P::middle;
            auto* b = new ClinicalSegmentButton(_choices[i].label, _choices[i].icon, pos, row);
            const QVariant v = _choices[i].value;
            connect(b, &QAbstractButton::clicked, this, [this, v] {
                // Tapping the selected segment clears the choice.
                if (_value && *_value == v)
                    report(std::nullopt);
                else
                    report(v);
                // Runs after the callback, so it sees a value the caller has just set; if the
                // caller set none, the segment returns to its earlier state.
                refreshSelection();
            });
            rowLayout->addWidget(b);
            _buttons.append(b);
        }
        rowLayout->addStretch(1);
        scroll->setWidget(row);
        // The scroll area fills its page with the window colour; ours stays transparent so the
        // canvas and the aurora show through.
        row->setAutoFillBackground(false);
        // Fixed at 58 pixels, so the field keeps its height when the horizontal bar comes and
        // goes.
        scroll->setFixedHeight(48 + 10);
        column->addWidget(scroll);
        break;
    }
    case ClinicalChoicePresentation::chips: {
        auto* host = new QWidget(this);
        auto* wrap = new ClinicalWrapLayout(host, 8, 8, ClinicalWrapLayout::Alignment::start);
        for (const ClinicalChoice& c : _choices) {
            auto* chip = new ClinicalChoiceChip(c.label, c.icon, host);
            const QVariant v = c.value;
            // With B current, tapping B reports no value and tapping C reports C. The click has
            // already toggled the checkable chip, which refreshSelection then puts right from
            // _value.
            connect(chip, &QAbstractButton::clicked, this, [this, v] {
                if (_value && *_value == v)
                    report(std::nullopt);
                else
                    report(v);
                refreshSelection();
            });
            wrap->addWidget(chip);
            _buttons.append(chip);
        }
        column->addWidget(host);
        break;
    }
    }
    _helpLabel = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }, this);
    _helpLabel->setContentsMargins(0, 8, 0, 0);
    _helpLabel->hide();
    column->addWidget(_helpLabel);
    ClinicalAccessibility::mark(this, QAccessible::Grouping, _label, false);
    // Needs the controls built above; with no value yet, every segment or chip starts unchecked.
    refreshSelection();
}

void ClinicalChoiceField::setValue(std::optional<QVariant> value)
{
    // Does not call the callback, so a caller may use it from inside its own change handler.
    _value = std::move(value);
    refreshSelection();
}

void ClinicalChoiceField::setOnChanged(ChangeCallback onChanged)
{
    _onChanged = std::move(onChanged);
}

void ClinicalChoiceField::setHelpText(const QString& help)
{
    _help = help;
    _helpLabel->setText(help);
    // Help that is empty after trimming hides the label, so its top margin takes no room either.
    _helpLabel->setVisible(showsHelp());
}

bool ClinicalChoiceField::showsHelp() const
{
    return !TextUtils::trim(_help).isEmpty();
}

void ClinicalChoiceField::report(std::optional<QVariant> value)
{
    if (_onChanged)
        _onChanged(std::move(value));
}

void ClinicalChoiceField::refreshSelection()
{
    // The selection shown always follows the caller's value, not the last tap.
    if (_dropdown)
        _dropdown->setValue(_value ? *_value : QVariant());
    for (qsizetype i = 0; i < _buttons.size(); ++i) {
        // Choices with equal values are all marked selected together, and an empty _value selects
        // none.
        const bool selected = _value && *_value == _choices[i].value;
        // Setting the check state emits no clicked signal, so this loop cannot report a change.
        _buttons[i]->setChecked(selected);
        ClinicalAccessibility::mark(_buttons[i], QAccessible::Button, _choices[i].label, true);
        ClinicalAccessibility::setSelected(_buttons[i], selected);
        _buttons[i]->updateGeometry();
    }
}
