/*
 * Shows a patient's appointments as cards, or an error or empty notice in their place. Each
 * setAppointments() call picks one of the three bodies and has refill() put it into the pane. The
 * cards are built by a static method from copied data, so the pane itself keeps only its actions,
 * and changed rows need a new call.
 */
#include "screens/patient_hub/patient_appointments_pane.h"

#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/shell_widgets.h"
#include "services/appointments/recurrence.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_lazy_column.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

PatientAppointmentsPane::PatientAppointmentsPane(Actions actions, QWidget* parent) : QWidget(parent), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("appointments-collection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void PatientAppointmentsPane::setAppointments(const QList<JsonObject>& rows, bool readFailed, QDate today)
{
    QWidget* content = nullptr;
    // The error shows only when there are no rows; rows handed in along with a failed read are
    // still listed.
    if (readFailed && rows.isEmpty()) {
        content = PatientHubWidgets::sectionLoadError(_actions.retry);
    } else if (rows.isEmpty()) {
        content = PatientHubWidgets::sectionEmpty(ClinicalIcon::calendarToday,
                                                  QStringLiteral("Schedule the next visit when follow-up is needed."),
                                                  QStringLiteral("No appointments yet"));
    } else {
        // The lazy column may call the builder after this method has returned, so the lambda owns
        // copies of the actions, the rows and today. Past and upcoming are judged by that day
        // until the next call.
        const Actions actions = _actions;
        content = new ClinicalLazyColumn(
            int(rows.size()), [actions, rows, today](int i) { return card(actions, rows.at(i), today); }, 12, 110);
    }
    PatientHubWidgets::refill(this, content);
}

QWidget* PatientAppointmentsPane::card(const Actions& actions, const JsonObject& row, QDate today)
{
    const bool past = PatientHubRules::appointmentIsPast(row, today);
    QList<QWidget*> parts{PatientHubWidgets::detailRow(past ? QStringLiteral("Previous visit") : QStringLiteral("Upcoming visit"),
                                                       PatientHubRules::appointmentLabel(row),
                                                       past ? ClinicalIcon::close : ClinicalIcon::taskAlt,
                                                       QStringLiteral("appointment"))};
    const QString rule = ValueText::of(row.value(QStringLiteral("recurrence_rule")));
    // A rule that is missing or can't be parsed just leaves the course line out.
    if (const auto course = Recurrence::tryParseRrule(rule)) {
        auto* courseLine = PatientHubWidgets::smallMuted(QStringLiteral("Part of a course: ") + course->describe());
        courseLine->setObjectName(QStringLiteral("appointment-course"));
        parts << courseLine;
    }
    if (!past) {
        // The click needs only the save function and the row, so just those are copied. With no
        // save function set, the button still shows and a press does nothing.
        auto save = actions.saveCalendarFile;
        parts << ShellWidgets::row({PatientHubWidgets::button(QStringLiteral("Calendar file"), ClinicalButtonVariant::quiet,
                                                              ClinicalIcon::calendarMonth,
                                                              QStringLiteral("appointment-calendar-file"), [save, row] {
                                                                  if (save)
                                                                      save(row);
                                                              })});
    }
    auto* card = new ClinicalCard(ShellWidgets::column(parts, 8));
    card->setObjectName(QStringLiteral("appointment-card"));
    card->setProperty("appointmentId", ValueText::of(row.value(QStringLiteral("id"))));
    card->setPadding(QMargins(16, 16, 16, 16));
    return card;
}
