#pragma once

#include "runtime/json_value.h"
#include "widgets/clinical/clinical_button_variant.h"

#include <QDate>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

// Small pieces the messaging screens share.
namespace MessagingScreenParts {
// "07 Feb 2026 (Saturday)": day, short month, year and the full weekday, in English.
QString longDay(QDate date);
// "07 Feb 2026".
QString shortDay(QDate date);
// The text of a row value (numbers written out), the empty text when absent or null.
QString text(const JsonObject& row, const QString& key);
// The first present (non-null) of the keys, as text; none when none is present.
std::optional<QString> firstPresent(const JsonObject& row, const QStringList& keys);
// A destructive or confirming question with two buttons: `done` gets true only for the
// confirming button (both close it on the root navigator).
void ask(QWidget* context, const QString& title, const QString& message, const QString& keepLabel,
         const QString& confirmLabel, std::function<void(bool)> done);
// An information dialog with the text as selectable content and one "Close" button of the
// given variant (secondary unless the screen's preview asks for a primary one).
void showText(QWidget* context, const QString& title, const QString& text,
              ClinicalButtonVariant closeVariant = ClinicalButtonVariant::secondary);
}  // namespace MessagingScreenParts
