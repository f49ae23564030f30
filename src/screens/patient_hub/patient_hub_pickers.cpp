/*
 * Builds a small form dialog around a Qt time or date editor and turns its closing into an
 * optional value. pickTime and pickDate configure the editor and pass it to the shared ask
 * template with a function that reads it. The buttons close the dialog with true or false, and the
 * dialog's result callback reads the editor and calls done.
 */
#include "screens/patient_hub/patient_hub_pickers.h"

#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QDateEdit>
#include <QLineEdit>
#include <QPointer>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

// Cancel (no answer) and OK (the editor's value) under `editor`.
template <typename Editor, typename Value>
void ask(QWidget* context, const QString& title, const QString& help, Editor* editor,
         std::function<Value(Editor*)> read, std::function<void(std::optional<Value>)> done)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(editor);
    // The result callback outlives this function, so the editor is tracked by a guarded pointer
    // and not a raw one.
    QPointer<Editor> field(editor);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* ok = new ClinicalButton(QStringLiteral("OK"), ClinicalButtonVariant::primary);
    cancel->setObjectName(QStringLiteral("picker-cancel"));
    ok->setObjectName(QStringLiteral("picker-ok"));
    ClinicalDialog* dialog = showClinicalDialog(
        context, title, ClinicalDialogKind::form, {cancel, ok}, help, content,
        [field, read, done](std::optional<QVariant> result) {
            // Three cases give no answer: a dismissal without a result, Cancel's false, and an
            // editor that no longer exists.
            if (!result || !result->toBool() || !field) {
                done(std::nullopt);
                return;
            }
            done(read(field.data()));
        });
    // The handlers need the dialog, which exists only once it has been shown, so they are attached
    // afterwards. The guarded pointer turns a late press into a no-op.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] {
        if (d)
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, QVariant(false));
    });
    // Shared by the OK button and the Enter key, so both close with the same result.
    const auto accept = [d] {
        if (d)
            if (auto* nav = ClinicalNavigator::of(d))
                nav->popRouteOf(d, QVariant(true));
    };
    ok->setOnPressed(accept);
    // Enter in the field answers OK, as it does in any dialog with a default button.
    if (auto* line = editor->template findChild<QLineEdit*>())
        QObject::connect(line, &QLineEdit::returnPressed, ok, accept);
    editor->setFocus(Qt::OtherFocusReason);
}

}  // namespace

void PatientHubPickers::pickTime(QWidget* context, QTime initial, const QString& help,
                                 std::function<void(std::optional<QTime>)> done)
{
    auto* editor = new QTimeEdit(initial);
    editor->setObjectName(QStringLiteral("picker-time"));
    editor->setAccessibleName(QStringLiteral("Booked time"));
    editor->setDisplayFormat(QStringLiteral("HH:mm"));
    ask<QTimeEdit, QTime>(context, QStringLiteral("Booked time"), help, editor, [](QTimeEdit* e) { return e->time(); },
                          std::move(done));
}

void PatientHubPickers::pickDate(QWidget* context, QDate initial, QDate first, QDate last, const QString& help,
                                 std::function<void(std::optional<QDate>)> done)
{
    auto* editor = new QDateEdit(initial);
    editor->setObjectName(QStringLiteral("picker-date"));
    editor->setAccessibleName(help);
    editor->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    editor->setCalendarPopup(true);
    // Qt moves an initial day outside this range to the nearest bound, so the value offered at
    // opening may differ from the one passed in.
    editor->setDateRange(first, last);
    // The help text serves as the dialog title here, so the help argument is left empty.
    ask<QDateEdit, QDate>(context, help, QString(), editor, [](QDateEdit* e) { return e->date(); }, std::move(done));
}
