#pragma once

#include "widgets/clinical/clinical_choice.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class ClinicalDropdown;
class ClinicalTextLabel;
class QAbstractButton;

// The labelled single-choice input: one label, the options, the current value (none means
// nothing chosen) and three presentations: a dropdown, a segmented row or a wrap of chips.
// The field keeps no value of its own: a choice is reported through `onChanged`, and the
// caller sets the value back.
class ClinicalChoiceField : public QWidget {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(std::optional<QVariant>)>;

    ClinicalChoiceField(const QString& label, const QList<ClinicalChoice>& choices,
                        ClinicalChoicePresentation presentation, QWidget* parent = nullptr);

    void setValue(std::optional<QVariant> value);
    std::optional<QVariant> value() const { return _value; }
    void setOnChanged(ChangeCallback onChanged);
    void setHelpText(const QString& help);
    bool showsHelp() const;
    ClinicalChoicePresentation presentation() const { return _presentation; }
    // The option buttons of the segmented and chips presentations, in list order.
    QList<QAbstractButton*> optionButtons() const { return _buttons; }
    ClinicalDropdown* dropdown() const { return _dropdown; }

private:
    void build();
    void refreshSelection();
    void report(std::optional<QVariant> value);

    QString _label;
    QList<ClinicalChoice> _choices;
    ClinicalChoicePresentation _presentation;
    std::optional<QVariant> _value;
    ChangeCallback _onChanged;
    QString _help;
    ClinicalTextLabel* _helpLabel = nullptr;
    ClinicalDropdown* _dropdown = nullptr;
    QList<QAbstractButton*> _buttons;
};
