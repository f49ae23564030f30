/*
 * Formats appointment dates and times and redirects a date that falls on a Sunday.
 * chooseOpenAppointmentDate reports through done, either before it returns or later from the
 * callback of the sheet it opens, so callers must be ready for both.
 */
#include "widgets/clinical/clinical_appointment_composer.h"

#include "widgets/clinical/clinical_action_sheet.h"

#include <QLocale>

QString ClinicalAppointmentComposer::formatTime(const std::optional<QTime>& time)
{
    if (!time || !time->isValid())
        return QString();
    // Pads each number to two digits and drops the seconds, so 9:05:30 becomes "09:05".
    return QStringLiteral("%1:%2").arg(time->hour(), 2, 10, QLatin1Char('0')).arg(time->minute(), 2, 10, QLatin1Char('0'));
}

QList<QDate> ClinicalAppointmentComposer::openAlternatives(const QDate& chosen, const QDateTime& earliest)
{
    QList<QDate> out;
    if (!chosen.isValid() || chosen.dayOfWeek() != Qt::Sunday)
        return out;
    // Only calendar dates are compared. For Sunday 9 March 2025 and an earliest of that day at
    // 15:00, Saturday the 8th drops out and Monday the 10th stays. An invalid earliest sets no
    // limit.
    const QDate floor = earliest.date();
    for (const QDate& d : {chosen.addDays(-1), chosen.addDays(1)})
        if (!floor.isValid() || d >= floor)
            out.append(d);
    return out;
}

QString ClinicalAppointmentComposer::dateText(const QDate& date)
{
    // The C locale keeps day and month names in English whatever the user's locale.
    return QLocale::c().toString(date, QStringLiteral("dddd, dd MMM yyyy"));
}

QString ClinicalAppointmentComposer::closedDayMessage(const QDate& chosen)
{
    return dateText(chosen) + QStringLiteral(" is a closed day. Choose another date, or close this sheet without booking.");
}

void chooseOpenAppointmentDate(QWidget* context, const QDate& chosen, const QDateTime& earliest,
                               std::function<void(std::optional<QDate>)> done)
{
    // An invalid date also passes through here, as a set optional holding an invalid QDate rather
    // than as none.
    if (!chosen.isValid() || chosen.dayOfWeek() != Qt::Sunday) {
        done(chosen);
        return;
    }
    const QList<QDate> open = ClinicalAppointmentComposer::openAlternatives(chosen, earliest);
    // Happens only when earliest falls after the Monday, since that is the later of the two
    // neighbours.
    if (open.isEmpty()) {
        done(std::nullopt);
        return;
    }
    QList<ClinicalSheetAction> actions;
    for (const QDate& d : open)
        actions.append({QVariant(d), QStringLiteral("Use ") + ClinicalAppointmentComposer::dateText(d), QString(), ClinicalIcon::calendarToday,
                        ClinicalStatusTone::neutral});
    // Without a navigator above `context` no sheet can show: nothing is booked.
    const ClinicalActionSheet* sheet = showClinicalActionSheet(context, QStringLiteral("Clinic closed on Sunday"), ClinicalAppointmentComposer::closedDayMessage(chosen), actions,
                            [done](std::optional<QVariant> value) {
                                if (value && value->canConvert<QDate>())
                                    done(value->toDate());
                                else
                                    done(std::nullopt);
                            });
    if (!sheet)
        done(std::nullopt);
}
