/*
 * Formats dates and row values for the messaging screens and puts up their two kinds of dialog.
 * Both dialogs are made in the same order: buttons first, then the dialog that takes them, then
 * the press handlers, which need the dialog to close it. Neither function waits for the user; ask
 * hands the answer to its callback once the dialog has ended.
 */
#include "screens/messaging/messaging_screen_parts.h"

#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_script_text.h"

#include <QLocale>
#include <QPointer>

namespace MessagingScreenParts {

// The locale is fixed, so month and weekday names do not follow the machine's language.
QString longDay(QDate date) { return QLocale(QLocale::English).toString(date, QStringLiteral("dd MMM yyyy (dddd)")); }

QString shortDay(QDate date) { return QLocale(QLocale::English).toString(date, QStringLiteral("dd MMM yyyy")); }

QString text(const JsonObject& row, const QString& key)
{
    const JsonValue& v = row.value(key);
    if (v.isNull())
        return QString();
    if (v.isString())
        return v.toString();
    if (v.isInteger())
        return QString::number(v.toInteger());
    return v.toString();
}

std::optional<QString> firstPresent(const JsonObject& row, const QStringList& keys)
{
    for (const QString& key : keys)
        if (row.contains(key) && !row.value(key).isNull())
            return text(row, key);
    return std::nullopt;
}

void ask(QWidget* context, const QString& title, const QString& message, const QString& keepLabel,
         const QString& confirmLabel, std::function<void(bool)> done)
{
    auto* keep = new ClinicalButton(keepLabel, ClinicalButtonVariant::secondary);
    auto* confirm = new ClinicalButton(confirmLabel, ClinicalButtonVariant::destructive);
    ClinicalDialog* dialog = showClinicalDialog(context, title, ClinicalDialogKind::destructive, {keep, confirm}, message,
                                                nullptr, [done](std::optional<QVariant> result) {
                                                    // A dialog that ends without a value answers false,
                                                    // the same as the keep button.
                                                    if (done)
                                                        done(result && result->toBool());
                                                });
    // The pointer turns null when the dialog is deleted, so a late press finds nothing to pop.
    QPointer<ClinicalDialog> d(dialog);
    const auto close = [d](bool answer) {
        if (d)
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, QVariant(answer));
    };
    keep->setOnPressed([close] { close(false); });
    confirm->setOnPressed([close] { close(true); });
}

void showText(QWidget* context, const QString& title, const QString& text, ClinicalButtonVariant closeVariant)
{
    auto* close = new ClinicalButton(QStringLiteral("Close"), closeVariant);
    auto* content = new ClinicalScriptText(text);
    content->setSelectable(true);  // the message can be selected and copied from the preview
    ClinicalDialog* dialog = showClinicalDialog(context, title, ClinicalDialogKind::information, {close}, QString(), content);
    QPointer<ClinicalDialog> d(dialog);
    close->setOnPressed([d] {
        if (d)
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, std::nullopt);
    });
}

}  // namespace MessagingScreenParts
