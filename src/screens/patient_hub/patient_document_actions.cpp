/*
 * Opens, renames, corrects and deletes a patient's filed documents on behalf of the hub. Opening
 * either pushes the page viewer through the host's navigator or hands decoded JSON to the
 * prescription launcher. The three writes share one path: a dialog closes with a QVariant, its
 * callback checks that result and the hub again, a function copied from env runs in a UiTask, and
 * the outcome becomes a snack. Dialogs and tasks can outlive this object, so their callbacks hold
 * it by QPointer and test it before touching the hooks.
 */
#include "screens/patient_hub/patient_document_actions.h"

#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_document_collection.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/patients/patient_screens_environment.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QPointer>

// documents is a callback rather than a list, so open() works on the rows as they stand at that
// moment. It may be empty; open() then finds no page to show.
PatientDocumentActions::PatientDocumentActions(PatientHubHooks hooks, std::function<QList<JsonObject>()> documents,
                                               QObject* parent)
    : QObject(parent), _hooks(std::move(hooks)), _documents(std::move(documents))
{
}

void PatientDocumentActions::handle(const QString& action, const JsonObject& row)
{
    // rename, editText and remove open their dialogs without a check of their own, so this guard
    // is what keeps a dialog from appearing on an unusable hub. An action string other than the
    // three below does nothing.
    if (!_hooks.usable())
        return;
    if (action == QLatin1String("rename"))
        rename(row);
    else if (action == QLatin1String("text"))
        editText(row);
    else if (action == QLatin1String("delete"))
        remove(row);
}

void PatientDocumentActions::open(const JsonObject& row)
{
    // A digital prescription gets no viewer page (viewerDocumentsFor gives it -1), so it has to
    // branch off before the search below, which would never find it.
    if (PatientHubRules::isDigitalPrescription(PatientHubRules::documentType(row))) {
        openTextPrescription(row);
        return;
    }
    // The page of this row among its collection's pages.
    const QList<JsonObject> documents = _documents ? _documents() : QList<JsonObject>();
    using Kind = PatientDocumentCollection::Kind;
    // The viewer pages through one collection and needs an index within it, so the collections are
    // searched in turn and the first that holds the row with a page wins.
    for (Kind kind : {Kind::documents, Kind::certificates, Kind::prescriptions}) {
        const QList<JsonObject> rows = PatientDocumentCollection::rowsOf(kind, documents);
        QList<int> pageOf;
        const QList<PatientViewerDocument> pages = PatientDocumentCollection::viewerDocumentsFor(rows, &pageOf);
        // Rows are matched by whole value, not by id, so a row whose fields have changed since it
        // was drawn matches nothing and no viewer opens. pageOf runs parallel to rows, while pages
        // leaves out what cannot be opened: with page numbers 0, -1, 1 the third row opens page 1,
        // not 2.
        for (int i = 0; i < rows.size(); ++i)
            if (rows.at(i) == row && pageOf.at(i) >= 0) {
                openPages(pages, pageOf.at(i));
                return;
            }
    }
}

void PatientDocumentActions::openPages(const QList<PatientViewerDocument>& pages, int index)
{
    // usable() is asked before env is dereferenced below. An empty page list is refused here, but
    // index is passed on as given, so the caller must supply one that lies within pages.
    if (!_hooks.usable() || pages.isEmpty() || !_hooks.host)
        return;
    if (auto* nav = ClinicalNavigator::of(_hooks.host))
        nav->push(new PatientDocumentViewer(*_hooks.env, pages, index));
}

void PatientDocumentActions::openTextPrescription(const JsonObject& row)
{
    if (!_hooks.usable())
        return;
    const QString content = ValueText::of(row.value(QStringLiteral("file_content")));
    if (content.isEmpty()) {
        _hooks.snack(QStringLiteral("Prescription content is empty."), true);
        return;
    }
    const QByteArray utf8 = content.toUtf8();
    const JsonReader::Result decoded = JsonReader::read(utf8);
    // Valid JSON is not enough: an array such as [1, 2] parses but is refused, because the
    // launcher is handed an object.
    if (!decoded || !decoded.value.isObject()) {
        _hooks.snack(QStringLiteral("Prescription data could not be read."), true);
        return;
    }
    // The prescription viewer belongs to the prescriptions area.
    PatientHubLaunchers::handDocument(PatientHubScreen::prescription, decoded.value.toObject(),
                                      ValueText::of(row.value(QStringLiteral("id"))));
    // launch is given the screen alone, so the document has to be handed over before this call.
    // Taking it back afterwards keeps an unclaimed prescription from turning up at a later launch
    // of the same screen.
    if (_hooks.launch)
        _hooks.launch(PatientHubScreen::prescription);
    (void)PatientHubLaunchers::takeDocument(PatientHubScreen::prescription);  // when nothing opened
}

void PatientDocumentActions::rename(const JsonObject& row)
{
    const QString current = ValueText::of(row.value(QStringLiteral("file_name")));
    auto* field = new ClinicalTextField(QStringLiteral("Document name"));
    field->setObjectName(QStringLiteral("rename-field"));
    field->setHintText(QStringLiteral("Enter a clear clinical label"));
    field->setText(current);
    // The field goes into the dialog and may be gone when a handler runs, so the handlers read it
    // through a QPointer and fall back to an empty string.
    QPointer<ClinicalTextField> input(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("rename-cancel"));
    auto* save = new ClinicalButton(QStringLiteral("Save name"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("rename-save"));
    QPointer<PatientDocumentActions> self(this);
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, QStringLiteral("Rename document"), ClinicalDialogKind::form, {cancel, save}, QString(), field,
        [self, id, current](std::optional<QVariant> result) {
            // Cancel arrives as an invalid QVariant, whose toString() is empty, so one test drops
            // both a cancelled dialog and a blank name. Save trims first: with "Scan 1" stored,
            // typing " Scan 1 " yields "Scan 1", which equals current, and nothing is written.
            if (!self || !result || result->toString().isEmpty() || result->toString() == current || !self->_hooks.usable())
                return;
            const QString name = result->toString();
            // Copied here so that the task's work needs neither this object nor env. If the
            // function is empty the work returns false, which shows the same message as a refused
            // rename.
            auto rename = self->_hooks.env->hub.renameDocument;
            UiTask::run(
                self.data(), [rename, id, name] { return rename && rename(id, name); },
                [self](UiTask::Outcome<bool> outcome) {
                    if (!self || !self->_hooks.usable())
                        return;
                    if (outcome.ok() && *outcome.value)
                        self->_hooks.snack(QStringLiteral("Document renamed."));
                    else
                        self->_hooks.snack(QStringLiteral("This document could not be renamed. It may have been removed."), true);
                    // Reloads after a failure too: the document may have been removed, and the
                    // list would otherwise go on showing it.
                    self->_hooks.reloadDocuments();
                });
        });
    // The buttons are built before the dialog that contains them, so their handlers can be wired
    // only once showClinicalDialog has returned it.
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant()); });
    save->setOnPressed([d, input] { PatientHubWidgets::popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setOnSubmitted(
        [d, input](const QString&) { PatientHubWidgets::popWith(d, QVariant(input ? input->text().trimmed() : QString())); });
    field->setFocus(Qt::OtherFocusReason);
}

void PatientDocumentActions::editText(const JsonObject& row)
{
    const QString current = ValueText::of(row.value(QStringLiteral("file_content")));
    auto* field = ClinicalTextField::multiline(QStringLiteral("Text"), 12, 4, QStringLiteral("No text was found in this photo."));
    field->setObjectName(QStringLiteral("photo-text-field"));
    field->setText(current);
    QPointer<ClinicalTextField> input(field);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("photo-text-cancel"));
    auto* save = new ClinicalButton(QStringLiteral("Save text"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("photo-text-save"));
    QPointer<PatientDocumentActions> self(this);
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, QStringLiteral("Text in this photo"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("Read by this device when the photo was filed, and used only to find the document in search. It "
                       "fills in no clinical value anywhere. Correct it if the reading is wrong."),
        field, [self, id, current](std::optional<QVariant> result) {
            // Unlike in rename, an empty text counts here. Cancel gives an invalid QVariant, while
            // a cleared field gives a valid empty string, which goes on to be saved unless the
            // text was empty already.
            if (!self || !result || !result->isValid() || !self->_hooks.usable())
                return;
            const QString text = result->toString();
            if (text == current)
                return;
            auto update = self->_hooks.env->hub.updateDocumentText;
            UiTask::run(
                self.data(), [update, id, text] { return update && update(id, text); },
                [self](UiTask::Outcome<bool> outcome) {
                    if (!self || !self->_hooks.usable())
                        return;
                    // ok() is tested first because value is dereferenced after it; the bool then
                    // tells whether the update was accepted.
                    if (outcome.ok() && *outcome.value) {
                        self->_hooks.snack(QStringLiteral("Text saved. Search will find this document by it."));
                        self->_hooks.reloadDocuments();
                    } else {
                        self->_hooks.snack(QStringLiteral("That was not saved. The document may have been removed."), true);
                    }
                });
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant()); });
    // The text exactly as typed: trailing spaces are a change.
    save->setOnPressed([d, input] { PatientHubWidgets::popWith(d, QVariant(input ? input->text() : QString())); });
    field->setFocus(Qt::OtherFocusReason);
}

void PatientDocumentActions::remove(const JsonObject& row)
{
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("delete-cancel"));
    auto* confirm = new ClinicalButton(QStringLiteral("Delete document"), ClinicalButtonVariant::destructive);
    confirm->setObjectName(QStringLiteral("delete-confirm"));
    QPointer<PatientDocumentActions> self(this);
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    ClinicalDialog* dialog = showClinicalDialog(
        _hooks.host, QStringLiteral("Delete document?"), ClinicalDialogKind::destructive, {cancel, confirm},
        QStringLiteral("This removes the document from the patient record on this device."), nullptr,
        [self, id](std::optional<QVariant> result) {
            // Deletion needs an explicit true: Cancel sends false, and a dialog closed without a
            // result is dropped by !result.
            if (!self || !result || !result->toBool() || !self->_hooks.usable())
                return;
            auto erase = self->_hooks.env->hub.deleteDocument;
            UiTask::run(
                self.data(),
                [erase, id] {
                    // This task returns void, so a missing delete function cannot be reported as
                    // false. Throwing sends it to the failure branch; returning quietly would
                    // announce "Document deleted." with nothing deleted.
                    if (!erase)
                        throw StateError(QStringLiteral("Database is not initialized."));
                    erase(id);
                },
                [self](UiTask::Outcome<void> outcome) {
                    if (!self || !self->_hooks.usable())
                        return;
                    if (!outcome.ok()) {
                        self->_hooks.snack(QStringLiteral("That document was not deleted. It is still in the patient record."), true);
                        return;
                    }
                    self->_hooks.snack(QStringLiteral("Document deleted."));
                    self->_hooks.reloadDocuments();
                });
        });
    QPointer<ClinicalDialog> d(dialog);
    cancel->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(false)); });
    confirm->setOnPressed([d] { PatientHubWidgets::popWith(d, QVariant(true)); });
    confirm->setFocus(Qt::OtherFocusReason);
}
