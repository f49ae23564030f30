/*
 * Runs the calendar in a dialog that lives only for the call, blocking the caller until it closes,
 * and answers the chosen day, or nothing after a cancel.
 */
#include "screens/messaging/messaging_date_picker.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QVBoxLayout>

std::optional<QDate> MessagingDatePicker::pick(QWidget* parent, const QString& help, QDate initial, QDate first, QDate last)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(help);
    auto* calendar = new QCalendarWidget(&dialog);
    // An initial date outside this range is moved to the nearer bound.
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // A double click or Enter on a day accepts it, just like OK.
    QObject::connect(calendar, &QCalendarWidget::activated, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(calendar);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return calendar->selectedDate();
}
