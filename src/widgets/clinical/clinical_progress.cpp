/*
 * Rebuilds a progress widget from its stored parameters whenever one of them changes. The
 * constructor and each setter store a value and call rebuild(), which throws away the old child
 * widgets and layout, creates new ones and refreshes the accessibility data. The result is a lone
 * circle, a circle beside its text, or a text block with a circle or a bar. A pointer got from
 * indicator() therefore lasts only until the next setter call.
 */
#include "widgets/clinical/clinical_progress.h"

#include "theme/app_theme.h"
#include "theme/app_typography.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_linear_progress.h"
#include "widgets/clinical/clinical_spinner.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QBoxLayout>

#include <cmath>

ClinicalProgress::ClinicalProgress(const QString& label, std::optional<double> value, QWidget* parent)
    : QWidget(parent), _label(label), _value(value)
{
    // Comes before rebuild(), whose last step asks isLiveRegion() whether to announce the widget.
    ClinicalAccessibility::setLiveRegion(this, true);
    rebuild();
}

void ClinicalProgress::setLabel(const QString& label)
{
    _label = label;
    rebuild();
}

void ClinicalProgress::setValue(std::optional<double> value)
{
    _value = value;
    rebuild();
}

void ClinicalProgress::setDetail(const QString& detail)
{
    _detail = detail;
    rebuild();
}

void ClinicalProgress::setInline(bool inlineForm)
{
    _inline = inlineForm;
    rebuild();
}

void ClinicalProgress::setShowText(bool show)
{
    _showText = show;
    rebuild();
}

QString ClinicalProgress::percentText(std::optional<double> value)
{
    if (!value)
        return QString();
    // Halves round away from zero.
    const double percent = std::round(*value * 100.0);
    // The cast to an integer keeps decimals out of the text: 0.125 gives 12.5, rounds to 13 and
    // reads 13%. Nothing is clamped, so 1.2 reads 120%.
    return QString::number(static_cast<long long>(percent)) + QStringLiteral("%");
}

QString ClinicalProgress::detailLine() const
{
    QStringList parts;
    if (!_detail.isEmpty())
        parts << _detail;
    const QString percent = percentText(_value);
    if (!percent.isEmpty())
        parts << percent;
    return parts.join(QStringLiteral(" \u00B7 "));
}

// The exact opposite of showsBar(). Both restate the conditions behind the branches in rebuild()
// and have to change together with them.
bool ClinicalProgress::showsCircle() const
{
    return !_showText || _inline || !_value;
}

bool ClinicalProgress::showsBar() const
{
    return _showText && !_inline && _value.has_value();
}

void ClinicalProgress::rebuild()
{
    // Rebuilt from the parameters, as the component is.
    const QObjectList kids = children();
    // The loop runs over a copy, because each delete takes the child out of children(). The layout
    // is a child too, but no widget, so it is left for the delete below.
    for (QObject* child : kids) {
        if (child->isWidgetType())
            delete child;
    }
    // Qt refuses a second layout on a widget that still has one, so the old one goes before a
    // branch below installs its own.
    delete layout();
    _indicator = nullptr;
    _labelText = _detailText = nullptr;
    _bar = nullptr;

    // Called only in the branches that show a circle, so _indicator stays null in the form with a
    // bar.
    const auto makeIndicator = [this] {
        _indicator = new ClinicalSpinner(24, _inline ? 2.2 : 2.8, nullptr, this);
        _indicator->setValue(_value);
        _indicator->setShowTrack(_value.has_value());
        return _indicator;
    };
    auto* textBlock = new QWidget(this);
    auto* textLayout = new QVBoxLayout(textBlock);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(4);
    _labelText = new ClinicalTextLabel(_label, [](const AppTheme& t) { return t.textTheme.bodyMedium.withWeight(600); }, textBlock);
    // The whole widget is marked with the same label at the end, so the inner text is hidden to
    // keep it from being exposed twice.
    _labelText->setHiddenFromAccessibility(true);
    textLayout->addWidget(_labelText);
    const QString line = detailLine();
    if (!line.isEmpty()) {
        _detailText = new ClinicalTextLabel(line, [](const AppTheme& t) {
            return AppTypography::tabular(t.textTheme.bodySmall.withColor(t.colors.inkMuted));
        }, textBlock);
        textLayout->addWidget(_detailText);
    }

    if (!_showText) {
        delete textBlock;
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(makeIndicator());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    } else if (_inline) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        l->addWidget(makeIndicator(), 0, Qt::AlignVCenter);
        l->addWidget(textBlock, 1, Qt::AlignVCenter);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    } else {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        if (!_value)
            row->addWidget(makeIndicator(), 0, Qt::AlignVCenter);
        row->addWidget(textBlock, 1);
        column->addLayout(row);
        if (_value) {
            column->addSpacing(12);
            _bar = new ClinicalLinearProgress(*_value, this);
            column->addWidget(_bar);
        }
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    ClinicalAccessibility::mark(this, QAccessible::ProgressBar, _label, true);
    setAccessibleDescription(percentText(_value));
    if (ClinicalAccessibility::isLiveRegion(this))
        ClinicalAccessibility::announce(this);
}
