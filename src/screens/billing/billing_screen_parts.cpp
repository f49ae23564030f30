/*
 * Shared pieces of the billing pages: themed labels, chips, lenient number reading, date text and
 * the date dialog. The functions keep no state, and the widgets they return have no parent yet, so
 * the caller places them in a layout.
 */
#include "screens/billing/billing_screen_parts.h"

#include "widgets/clinical/clinical_status_chip.h"

#include "runtime/text_utils.h"
#include "services/billing/billing_service.h"
#include "theme/app_theme.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QCalendarWidget>
#include <QLocale>
#include <QVBoxLayout>
#include <cmath>

ClinicalTextLabel* BillingScreenParts::label(const QString& text, Text kind, bool bold)
{
    // The style is a function of the theme, so the label takes its fonts and colours from the
    // theme it is handed and not from fixed values.
    auto style = [kind, bold](const AppTheme& t) {
        TextStyle s;
        switch (kind) {
        case Text::title:
            s = t.textTheme.titleMedium.withColor(t.colors.ink);
            break;
        case Text::body:
            s = t.textTheme.bodyMedium.withColor(t.colors.ink);
            break;
        case Text::muted:
            s = t.textTheme.bodySmall.withColor(t.colors.inkMuted);
            break;
        case Text::amount:
            s = t.textTheme.headlineSmall.withColor(t.colors.accent);
            break;
        case Text::figure:
            s = t.textTheme.titleLarge.withColor(t.colors.ink);
            break;
        }
        return bold ? s.withWeight(700) : s;
    };
    auto* l = new ClinicalTextLabel(text, style);
    l->setWrap(true);
    return l;
}

// Empties the layout, spacers included. Widgets inside a nested layout are not reached, so a group
// of widgets should be added as one container widget.
void BillingScreenParts::clearLayout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The widget leaves the screen and its parent at once, so a search by name no longer
            // finds it. Its deletion waits for the event loop, because the call may come from a
            // handler of that same widget.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

double BillingScreenParts::number(const JsonValue& value) { return BillingService::amountOf(value); }

// Reads a whole number leniently: 12.9 gives 12 and -12.9 gives -12, " 42 " gives 42, and text
// that does not parse, null or any other type gives 0.
qint64 BillingScreenParts::integer(const JsonValue& value)
{
    if (value.isInteger())
        return value.toInteger();
    if (value.isReal())
        return qint64(std::trunc(value.toReal()));
    if (value.isString())
        return ValueText::parseInteger(TextUtils::trim(value.toString())).value_or(0);
    return 0;
}

// The match is exact, so "paid" in lower case counts as unpaid and gets the warning tone.
bool BillingScreenParts::isPaidStatus(const QString& status) { return status == u"Paid"; }

ClinicalStatusTone BillingScreenParts::statusTone(const QString& status)
{
    return isPaidStatus(status) ? ClinicalStatusTone::success : ClinicalStatusTone::warning;
}

ClinicalStatusChip* BillingScreenParts::paymentModeChip(const QString& mode)
{
    // A bill without a mode is shown as Cash. Only the exact text "UPI" gets the QR icon; other
    // modes share the payments icon.
    auto* chip = new ClinicalStatusChip(mode.isEmpty() ? QStringLiteral("Cash") : mode);
    chip->setIcon(mode == QLatin1String("UPI") ? ClinicalIcon::qrCode : ClinicalIcon::payments);
    return chip;
}

// The locale is fixed to English, so the month name does not follow the device's language: 2 May
// 2024 reads "02 May 2024".
QString BillingScreenParts::dayText(QDate day) { return QLocale(QLocale::English).toString(day, QStringLiteral("dd MMM yyyy")); }

// Opens the dialog and returns at once; the chosen day arrives later through picked. Select closes
// the dialog with the calendar's day and Cancel closes it with no value, in which case picked is
// not called.
void BillingScreenParts::pickDate(QWidget* context, QDate current, QDate first, QDate last, std::function<void(QDate)> picked)
{
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("billing-date-picker"));
    // The range is set before the day, because narrowing it can move the selected day.
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(current);
    calendar->setGridVisible(false);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::quiet);
    auto* choose = new ClinicalButton(QStringLiteral("Select"), ClinicalButtonVariant::primary);
    cancel->setOnPressed([cancel] {
        if (auto* nav = ClinicalNavigator::of(cancel))
            nav->popRouteOf(cancel, std::nullopt);
    });
    choose->setOnPressed([choose, calendar] {
        if (auto* nav = ClinicalNavigator::of(choose))
            nav->popRouteOf(choose, QVariant(calendar->selectedDate()));
    });
    // Enter on the calendar chooses the day it shows.
    QObject::connect(calendar, &QCalendarWidget::activated, choose, [choose] { choose->click(); });
    // The result is checked for a valid date before it is passed on, so picked never receives an
    // empty one.
    showClinicalDialog(context, QStringLiteral("Select billing date"), ClinicalDialogKind::form, {cancel, choose}, QString(),
                       calendar, [picked](std::optional<QVariant> result) {
                           if (result && result->canConvert<QDate>() && result->toDate().isValid())
                               picked(result->toDate());
                       });
    // Focus goes to the calendar once the dialog is up, so the arrow keys move the day straight
    // away.
    calendar->setFocus();
}
