#pragma once

#include "runtime/json_value.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QDate>
#include <QString>
#include <functional>

class ClinicalTextLabel;
class QVBoxLayout;
class QWidget;

// Small pieces the billing screens share: text in the theme's styles, the status chip of a bill,
// the figures read from maps, and the date picker.
class ClinicalStatusChip;

class BillingScreenParts {
public:
    BillingScreenParts() = delete;

    enum class Text { title, body, muted, amount, figure };
    static ClinicalTextLabel* label(const QString& text, Text kind, bool bold = false);
    // Takes every widget out of the layout at once (lookups by name see only what comes next)
    // and deletes it later.
    static void clearLayout(QVBoxLayout* layout);
    // A number taken as is, a text read as a decimal number, anything else 0.
    static double number(const JsonValue& value);
    // A number (whole part), a text read as an integer, anything else 0.
    static qint64 integer(const JsonValue& value);
    // What the bill screens show as paid: the status exactly "Paid" (the day's totals count any
    // spelling of it, BillingService::isPaid).
    static bool isPaidStatus(const QString& status);
    static ClinicalStatusTone statusTone(const QString& status);
    // A bill's payment mode as a chip: the mode ("Cash" when none is stored), with a QR code for
    // "UPI" and a banknote otherwise.
    static ClinicalStatusChip* paymentModeChip(const QString& mode);
    // "dd MMM yyyy".
    static QString dayText(QDate day);
    // Asks for a day between `first` and `last` in a dialog over `context`; `picked` only runs
    // when the user chooses one.
    static void pickDate(QWidget* context, QDate current, QDate first, QDate last, std::function<void(QDate)> picked);
};
