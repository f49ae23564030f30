#pragma once

#include "widgets/clinical/clinical_choice.h"

#include <QComboBox>
#include <QList>

// The dropdown presentation of a choice field: a field in the input decoration whose
// closed state shows the chosen label (at most two lines), and a menu whose rows show each
// choice's icon, label and description.
class ClinicalDropdown : public QComboBox {
    Q_OBJECT
public:
    explicit ClinicalDropdown(QWidget* parent = nullptr);
    void setChoices(const QList<ClinicalChoice>& choices);
    const QList<ClinicalChoice>& choices() const { return _choices; }
    // Selects the choice whose value equals `value`; none, or no match, leaves it empty.
    void setValue(const QVariant& value);
    QString shownLabel() const;
    int shownLineCount() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // On a form that scrolls the wheel scrolls the form and never changes the choice: the
    // event goes on to the scroll view. Elsewhere the wheel steps through the choices.
    void wheelEvent(QWheelEvent* event) override;

private:
    QList<ClinicalChoice> _choices;
};
