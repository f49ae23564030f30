/*
 * Lays out a titled block: a header row with title, optional description and optional trailing
 * widget, then a gap, then the child, which takes the remaining height. arrange() puts the
 * trailing widget beside the heading or below it by the section's width, and runs again on each
 * resize and whenever the trailing widget is replaced.
 */
#include "widgets/clinical/clinical_section.h"

#include "runtime/text_utils.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QBoxLayout>
#include <QResizeEvent>

ClinicalSection::ClinicalSection(const QString& title, QWidget* child, QWidget* parent) : QWidget(parent)
{
    _outer = new QVBoxLayout(this);
    _outer->setContentsMargins(0, 0, 0, 0);
    _outer->setSpacing(0);
    _headerRow = new QWidget(this);
    _headingBlock = new QWidget(_headerRow);
    auto* heading = new QVBoxLayout(_headingBlock);
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(4);
    _title = new ClinicalTextLabel(title, [](const AppTheme& t) { return t.textTheme.titleLarge; }, _headingBlock);
    _description = new ClinicalTextLabel(QString(), [](const AppTheme& t) {
        return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
    }, _headingBlock);
    _description->hide();
    heading->addWidget(_title);
    heading->addWidget(_description);
    ClinicalAccessibility::mark(_headingBlock, QAccessible::Heading, title, true);
    ClinicalAccessibility::mark(this, QAccessible::Grouping, title, false);
    _outer->addWidget(_headerRow);
    _outer->addSpacing(16);
    if (child)
        setChild(child);
    arrange();
}

// The accessibility marks carry the title as well, so they are renewed with the label.
void ClinicalSection::setTitle(const QString& title)
{
    _title->setText(title);
    ClinicalAccessibility::mark(_headingBlock, QAccessible::Heading, title, true);
    ClinicalAccessibility::mark(this, QAccessible::Grouping, title, false);
}

bool ClinicalSection::showsDescription() const
{
    // A description of blanks alone counts as none and stays hidden.
    return !TextUtils::trim(_description->text()).isEmpty();
}

void ClinicalSection::setDescription(const QString& description)
{
    _description->setText(description);
    _description->setVisible(showsDescription());
}

QString ClinicalSection::description() const { return _description->text(); }

void ClinicalSection::setChild(QWidget* child)
{
    if (_child) {
        _outer->removeWidget(_child);
        // The old child is let go without a parent, not deleted, so it belongs to the caller
        // again.
        _child->setParent(nullptr);
    }
    _child = child;
    if (child)
        _outer->addWidget(child, 1);
}

void ClinicalSection::setTrailing(QWidget* trailing)
{
    if (_trailing)
        _trailing->setParent(nullptr);
    _trailing = trailing;
    // Forces a rebuild: the width has not changed, so arrange() would otherwise return early and
    // leave the new widget out.
    _arranged = false;
    arrange();
}

void ClinicalSection::setPadding(const QMargins& padding)
{
    _outer->setContentsMargins(padding);
}

void ClinicalSection::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void ClinicalSection::arrange()
{
    // Before the first resize the width means nothing yet, so the wide form is assumed. Later 600
    // is beside and 599 is stacked; the width includes the padding.
    const bool beside = width() >= 600 || !testAttribute(Qt::WA_Resized);
    // Resizing from 700 to 650 changes nothing here, so the row is rebuilt only when the limit is
    // crossed.
    if (_arranged && beside == _beside)
        return;
    _arranged = true;
    _beside = beside;
    // A widget holds one layout at a time, so the old one must go before the new one is made.
    // Deleting a layout leaves its widgets alive.
    delete _headerRow->layout();
    QBoxLayout* row;
    if (beside) {
        row = new QHBoxLayout(_headerRow);
        row->setSpacing(24);
        row->addWidget(_headingBlock, 1, Qt::AlignTop);
        if (_trailing)
            row->addWidget(_trailing, 0, Qt::AlignTop);
    } else {
        row = new QVBoxLayout(_headerRow);
        row->setSpacing(12);
        row->addWidget(_headingBlock);
        if (_trailing)
            row->addWidget(_trailing, 0, Qt::AlignLeft);
    }
    row->setContentsMargins(0, 0, 0, 0);
    // Joining the row gives the widget a new parent, which hides it in Qt, so it is shown
    // explicitly.
    if (_trailing)
        _trailing->show();
}
