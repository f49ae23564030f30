/*
 * Shows a patient's bills as one card, with a row for each of the first kShown and a line with the
 * full count, or an error or empty notice instead. setBills() rebuilds the whole body each time,
 * and billDay() and billSummary() word the rows. The pane keeps no bills, only the retry callback.
 */
#include "screens/patient_hub/patient_bills_pane.h"

#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/shell_widgets.h"
#include "services/billing/billing_service.h"
#include "utils/rupee_format.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

PatientBillsPane::PatientBillsPane(std::function<void()> retry, QWidget* parent) : QWidget(parent), _retry(std::move(retry))
{
    setObjectName(QStringLiteral("bills-collection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

QString PatientBillsPane::billDay(const JsonObject& bill)
{
    const QString day = PatientHubRules::formatPatientDate(bill.value(QStringLiteral("date")));
    // kNotRecorded is the formatter's marker for a date it can't give; the row's title replaces it
    // with words that say what is missing.
    return day == PatientHubRules::kNotRecorded ? QStringLiteral("Date not recorded") : day;
}

QString PatientBillsPane::billSummary(const JsonObject& bill)
{
    const QString status = PatientHubRules::text(bill.value(QStringLiteral("status")));
    QString summary = RupeeFormat::text(BillingService::amountOf(bill.value(QStringLiteral("amount"))));
    // A blank status reads Pending, while a blank description is left out together with its dot. A
    // Paid bill described as Dressing gives the amount, Paid and Dressing with dots between.
    summary += QStringLiteral(" \u00b7 ") + (status.isEmpty() ? QStringLiteral("Pending") : status);
    const QString description = PatientHubRules::text(bill.value(QStringLiteral("description")));
    if (!description.isEmpty())
        summary += QStringLiteral(" \u00b7 ") + description;
    return summary;
}

void PatientBillsPane::setBills(const QList<JsonObject>& bills, bool readFailed)
{
    QWidget* content = nullptr;
    if (readFailed && bills.isEmpty()) {
        content = PatientHubWidgets::sectionLoadError(_retry);
    } else if (bills.isEmpty()) {
        content = PatientHubWidgets::sectionEmpty(ClinicalIcon::save,
                                                  QStringLiteral("Create a bill to continue in the billing workspace without "
                                                                 "re-entering patient details."),
                                                  QStringLiteral("Ready for the next bill"));
    } else {
        QList<QWidget*> rows;
        // Rows are taken from the front, so the caller has to pass the newest bills first for "the
        // latest shown" below to hold.
        for (qsizetype i = 0; i < bills.size() && i < kShown; ++i)
            rows << PatientHubWidgets::detailRow(billDay(bills.at(i)), billSummary(bills.at(i)), ClinicalIcon::save,
                                                 QStringLiteral("bill"));
        const qsizetype all = bills.size();
        // Counts all the bills, not just the rows above. Exactly kShown bills end with a plain
        // full stop; one more adds the note about the latest.
        auto* total = PatientHubWidgets::smallMuted(
            all == 1 ? QStringLiteral("1 bill for this patient.")
                     : QString::number(all) + QStringLiteral(" bills for this patient")
                           + (all > kShown ? QStringLiteral(", the latest shown.") : QStringLiteral(".")));
        total->setObjectName(QStringLiteral("bills-total"));
        rows << total;
        auto* card = new ClinicalCard(ShellWidgets::column(rows, 0));
        card->setObjectName(QStringLiteral("bills-latest"));
        card->setPadding(QMargins(16, 8, 16, 12));
        content = card;
    }
    PatientHubWidgets::refill(this, content);
}
