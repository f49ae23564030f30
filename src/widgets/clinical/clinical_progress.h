#pragma once

#include <QWidget>

#include <optional>

class ClinicalSpinner;
class ClinicalTextLabel;
class ClinicalLinearProgress;

// A labelled progress indicator: a circle (spinning while the fraction is unknown), the
// label, a detail line with the percentage in tabular figures, and, for a known fraction in
// the block form, a bar under the text.
class ClinicalProgress : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalProgress(const QString& label, std::optional<double> value = std::nullopt, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setValue(std::optional<double> value);
    void setDetail(const QString& detail);
    void setInline(bool inlineForm);
    void setShowText(bool show);

    // "43%" for 0.426; empty without a value.
    static QString percentText(std::optional<double> value);
    // The detail line: detail and percentage joined with " · ", whichever are present.
    QString detailLine() const;
    bool showsCircle() const;
    bool showsBar() const;
    ClinicalSpinner* indicator() const { return _indicator; }

private:
    void rebuild();

    QString _label;
    std::optional<double> _value;
    QString _detail;
    bool _inline = false;
    bool _showText = true;
    ClinicalSpinner* _indicator = nullptr;
    ClinicalTextLabel* _labelText = nullptr;
    ClinicalTextLabel* _detailText = nullptr;
    ClinicalLinearProgress* _bar = nullptr;
};
