/*
 * Fills a certificate template for one patient, then files it as a PDF and offers it for printing.
 * `load` fetches the templates and the signer's setup; `rebuild` recreates the content whenever
 * the loaded data, the chosen template or the issuing state changes. Typing goes through
 * `setValue` to `refreshPage`, which updates only the preview, the list of blanks and the issue
 * button. Slow work runs through UiTask on captured copies, and the completions check that the
 * page still exists before they touch it. `_issuing` is the shared lock: while it is set, wording
 * and issuing are closed.
 */
#include "screens/certificates/certificate_screen.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/doctor_must_sign.h"

#include "runtime/state_error.h"

#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/certificates/certificate_document.h"
#include "screens/shell_widgets.h"
#include "services/certificates/certificate_store.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/professional_bill_view.h"

#include <QPointer>
#include <QPrinter>
#include <QVBoxLayout>

namespace {

// The message for a failed issue, unless the failure is a `DoctorMustSign`, which brings its own
// text.
const QString kNotIssued = QStringLiteral("The certificate could not be issued. Nothing was filed.");

// Templates and setup come from one task, so the page takes over both together or, when either
// read fails, neither.
struct LoadedState {
    QList<CertificateTemplate> templates;
    CertificateFiling::Setup setup;
};

// Exists only when painting and filing both returned without an exception. `filed.recorded` can
// still be false, and the completion handles that as a case of its own.
struct IssueOutcome {
    QByteArray pdf;
    CertificateFiling::Filed filed;
};

}  // namespace

CertificateScreen::CertificateScreen(QString patientNumber, QString patientName, QString, std::shared_ptr<CertificateStore> store,
                                     std::shared_ptr<CertificateFiling> filing, QWidget* parent)
    : QWidget(parent), _number(std::move(patientNumber)), _name(std::move(patientName)),
      _store(std::move(store)), _filing(std::move(filing)), _chooser(ProfessionalBillView::dialogChooser())
{
    setObjectName(QStringLiteral("certificate-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    _header = new ClinicalPageHeader(_name);
    _header->setEyebrow(QStringLiteral("Certificate"));
    _header->setSubtitle(QStringLiteral("Fill everything in. A certificate is not issued with a blank in it."));
    page->setHeader(_header);
    page->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Shows the progress indicator first, since no templates are there yet. The header and the
    // body layout have to exist by now because `rebuild` uses them.
    rebuild();
    load();
}

// Returns a reference, so the empty list has to be static to outlive the call. A reference to the
// loaded list should not be kept across a `load`, which replaces its contents.
const QList<CertificateTemplate>& CertificateScreen::templates() const
{
    static const QList<CertificateTemplate> none;
    return _templates ? *_templates : none;
}

QHash<QString, QString> CertificateScreen::values() const
{
    QHash<QString, QString> out;
    if (_identity)
        for (const auto& [name, value] : _identity->autoValues())
            out.insert(name, value);
    // Typed values go in after the automatic ones, so under the same name the typed one wins.
    // Choosing another template does not clear them, and a blank that two templates share keeps
    // its text.
    for (auto it = _values.cbegin(); it != _values.cend(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

// Without a chosen template this is a default result that says nothing about blanks, so
// `refreshPage` and `issue` test `_selected` as well.
CertificateTemplate::Resolved CertificateScreen::resolved() const
{
    return _selected ? _selected->resolve(values()) : CertificateTemplate::Resolved{};
}

// The page and the refusal dialog both take their list from here, so they name the blanks alike
// and in the same order.
QString CertificateScreen::missingLabels(const QStringList& missing) const
{
    QStringList labels;
    for (const QString& name : missing)
        labels.append(CertificateTemplate::labelFor(name));
    return labels.join(QStringLiteral(", "));
}

// `keep` is the id to show again after the wording was saved or reset. Without it, or when that id
// is no longer in the list, the first template is chosen. `loaded` is emitted after a failure too,
// so a listener can't take it as a sign of success.
void CertificateScreen::load(std::optional<QString> keep)
{
    auto store = _store;
    auto filing = _filing;
    const QString number = _number;
    const QString name = _name;
    QPointer<CertificateScreen> self(this);
    UiTask::run(
        this, [store, filing, number, name] { return LoadedState{store->all(), filing->setup(number, name)}; },
        [self, keep](UiTask::Outcome<LoadedState> outcome) {
            if (!self)
                return;
            // Counts finished loads, the failed ones included.
            ++self->_loads;
            // A failed read leaves the page as it was (the progress indicator before the first load).
            if (!outcome.ok()) {
                Q_EMIT self->loaded();
                return;
            }
            self->_templates = outcome.value->templates;
            self->_prescriber = outcome.value->setup.canPrescribe;
            self->_signerMaySign = outcome.value->setup.signerMaySign;
            self->_identity = outcome.value->setup.identity;
            // `_selected` is a copy, not a pointer into the list. It has to be taken again from
            // the new list, or the page would go on showing the old wording.
            self->_selected.reset();
            if (!self->_templates->isEmpty())
                self->_selected = self->_templates->first();
            if (keep)
                for (const CertificateTemplate& t : *self->_templates)
                    if (t.id == *keep) {
                        self->_selected = t;
                        break;
                    }
            self->rebuild();
            Q_EMIT self->loaded();
        });
}

// An unknown id changes nothing and keeps the present choice.
void CertificateScreen::select(const QString& templateId)
{
    for (const CertificateTemplate& t : templates())
        if (t.id == templateId) {
            _selected = t;
            rebuild();
            return;
        }
}

void CertificateScreen::setValue(const QString& name, const QString& value)
{
    _values.insert(name, value);
    // A full `rebuild` here would replace the field the user is typing in, and the cursor would be
    // lost with it.
    refreshPage();
}

// Builds one of four contents, tested in this order: loading, no registration, signer not allowed,
// and the form. Each of the first three returns early, so the form code can rely on loaded
// templates and on a signer who may sign.
void CertificateScreen::rebuild()
{
    // The old content is hidden now and deleted later, because this often runs inside a handler of
    // one of its own buttons: `issue` calls it straight from the press. Deleting at once would
    // destroy that button while its handler is still running.
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    // The old widgets stay alive until the deferred deletion, so these pointers would not turn
    // null by themselves yet. Clearing them stops `refreshPage` from writing to hidden widgets.
    _pageSection.clear();
    _pageText.clear();
    _issueButton.clear();
    // The header outlives every rebuild, unlike the content, so the chip is added a single time,
    // as soon as an identity is known.
    if (_identity && !_dateShown) {
        _dateShown = true;
        auto* chip = new ClinicalStatusChip(_identity->date, ClinicalStatusTone::info);
        chip->setIcon(ClinicalIcon::calendarToday);
        chip->setObjectName(QStringLiteral("certificate-date"));
        _header->setStatus(chip);
    }
    if (!_templates) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
        _body->addWidget(_content, 0, Qt::AlignCenter);
        return;
    }
    if (!_prescriber) {
        auto* state = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Add your registration number first"));
        state->setIcon(ClinicalIcon::person);
        state->setMessage(QStringLiteral("A certificate has to name who signed it. Add your name and medical council "
                                         "registration number in Settings, under Doctor profile."));
        state->setObjectName(QStringLiteral("certificate-blocked"));
        _content = state;
        _body->addWidget(_content);
        return;
    }
    if (!_signerMaySign) {
        // Offered to the doctor only: the page says so instead of refusing after the letter is written.
        auto* state = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("A doctor must sign this"));
        state->setIcon(ClinicalIcon::person);
        state->setMessage(ClinicActor::kDoctorMustSign);
        state->setObjectName(QStringLiteral("certificate-doctor-required"));
        _content = state;
        _body->addWidget(_content);
        return;
    }
    QList<QWidget*> sections;

    QList<ClinicalChoice> choices;
    for (const CertificateTemplate& t : *_templates)
        choices.append(ClinicalChoice{t.id, t.title, QString(), ClinicalIcon::none});
    auto* choice = new ClinicalChoiceField(QStringLiteral("Template"), choices, ClinicalChoicePresentation::dropdown);
    choice->setObjectName(QStringLiteral("certificate-template"));
    // The value is set before the handler is attached, so filling the field can't count as a
    // choice by the user.
    if (_selected)
        choice->setValue(QVariant(_selected->id));
    QPointer<CertificateScreen> self(this);
    choice->setOnChanged([self](std::optional<QVariant> value) {
        // `select` rebuilds the page and discards this very field. The queued call lets the field
        // finish its own change handling first, and the pointer is tested again because the page
        // may go away in between.
        if (self && value)
            QMetaObject::invokeMethod(self, [self, id = value->toString()] {
                if (self)
                    self->select(id);
            }, Qt::QueuedConnection);
    });
    QList<QWidget*> which{choice};
    if (_selected) {
        QList<QWidget*> buttons;
        auto* edit = new ClinicalButton(QStringLiteral("Edit the wording"), ClinicalButtonVariant::quiet, [this] { editWording(); });
        edit->setIcon(ClinicalIcon::edit);
        edit->setObjectName(QStringLiteral("certificate-edit-wording"));
        edit->setEnabled(!_issuing);
        buttons.append(edit);
        // Resetting deletes the stored template, so it is offered only when the wording in use is
        // not the shipped one.
        if (!_selected->shipped) {
            auto* reset = new ClinicalButton(QStringLiteral("Reset to shipped wording"), ClinicalButtonVariant::quiet,
                                             [this] { resetWording(); });
            reset->setIcon(ClinicalIcon::restart);
            reset->setObjectName(QStringLiteral("certificate-reset-wording"));
            reset->setEnabled(!_issuing);
            buttons.append(reset);
        }
        which.append(ShellWidgets::row(buttons));
    }
    auto* whichSection = new ClinicalSection(QStringLiteral("Which document"), ShellWidgets::column(which, 12));
    whichSection->setObjectName(QStringLiteral("certificate-which"));
    sections.append(whichSection);

    if (_selected) {
        const QStringList asked = _selected->askedOf();
        // A template that asks for nothing gets no details section, and the page can be issued as
        // it stands.
        if (!asked.isEmpty()) {
            QList<QWidget*> fields;
            for (const QString& name : asked) {
                auto* field = new ClinicalTextField(CertificateTemplate::labelFor(name));
                field->setObjectName(QStringLiteral("certificate-field-") + name);
                // Each rebuild makes new fields, so the text typed so far is put back from
                // `_values`; a name not typed yet gives an empty field.
                field->setText(_values.value(name));
                field->setOnChanged([self, name](const QString& text) {
                    if (self)
                        self->setValue(name, text);
                });
                // Enter issues once nothing is missing.
                field->setOnSubmitted([self](const QString&) {
                    // The button's enabled state already sums up the conditions from
                    // `refreshPage`, so Enter and a click follow the same rule.
                    if (self && self->_issueButton && self->_issueButton->isEnabled())
                        self->issue();
                });
                fields.append(field);
            }
            auto* details = new ClinicalSection(QStringLiteral("Details"), ShellWidgets::column(fields, 12));
            details->setDescription(QStringLiteral("The patient, the date and your registration number are filled in from the record."));
            details->setObjectName(QStringLiteral("certificate-details"));
            sections.append(details);
        }

        // Created empty on purpose: the text arrives with the `refreshPage` call at the end of the
        // rebuild.
        _pageText = ShellWidgets::text(QString(), ShellWidgets::Role::body);
        _pageText->setWrap(true);
        _pageText->setObjectName(QStringLiteral("certificate-page-text"));
        QList<QWidget*> lines{_pageText.data()};
        if (_identity) {
            auto* doctor = new ClinicalTextLabel(_identity->doctorName, [](const AppTheme& t) {
                return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
            });
            doctor->setObjectName(QStringLiteral("certificate-page-doctor"));
            auto* reg = ShellWidgets::text(QStringLiteral("Reg. No. ") + _identity->registration, ShellWidgets::Role::small);
            reg->setObjectName(QStringLiteral("certificate-page-registration"));
            lines << doctor << reg;
        }
        auto* card = new ClinicalCard(ShellWidgets::column(lines, 8));
        card->setTone(ClinicalCardTone::neutral);
        _pageSection = new ClinicalSection(QStringLiteral("The page"), card);
        _pageSection->setObjectName(QStringLiteral("certificate-page"));
        sections.append(_pageSection.data());
    }

    // The button is made even when no template is chosen; it then stays disabled.
    auto* issueButton = new ClinicalButton(QStringLiteral("Issue and file"), ClinicalButtonVariant::primary, [this] { issue(); });
    issueButton->setIcon(ClinicalIcon::print);
    issueButton->setBusyLabel(QStringLiteral("Issuing"));
    issueButton->setObjectName(QStringLiteral("certificate-issue"));
    _issueButton = issueButton;
    sections.append(ShellWidgets::row({issueButton}));
    _content = ShellWidgets::column(sections, 16);
    _body->addWidget(_content);
    // Fills the preview, the list of blanks and the button state, which were all created blank
    // above. It has to come last, once the three pointers are set.
    refreshPage();
}

// Resolves the template once and brings the three live parts of the form in line with it. With one
// blank left the section names it and the button is off; filling it clears the description and
// enables the button. The pointers are null in the loading and blocked states, hence the tests.
void CertificateScreen::refreshPage()
{
    const CertificateTemplate::Resolved page = resolved();
    if (_pageText)
        _pageText->setText(page.text);
    if (_pageSection)
        _pageSection->setDescription(page.missing.isEmpty() ? QString()
                                                            : QStringLiteral("Still needed: ") + missingLabels(page.missing));
    if (_issueButton) {
        _issueButton->setBusy(_issuing);
        _issueButton->setEnabled(!_issuing && _prescriber && _signerMaySign && _selected && page.missing.isEmpty());
    }
}

void CertificateScreen::issue()
{
    // Repeats the button's conditions, so a call from elsewhere can't get past them. `_issuing`
    // keeps a second call from filing the same certificate twice.
    if (!_selected || !_identity || _issuing || !_prescriber || !_signerMaySign)
        return;
    const CertificateTemplate::Resolved page = resolved();
    // Refuses before `_issuing` is set, so closing the dialog leaves the form as it was, with no
    // state to undo.
    if (!page.missing.isEmpty()) {
        auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
        ClinicalDialog* dialog = showClinicalDialog(this, QStringLiteral("Fill in the rest first"), ClinicalDialogKind::destructive,
                                                    {close}, QStringLiteral("Still needed: ") + missingLabels(page.missing) + u'.');
        // The handler needs the dialog it closes, so it can be attached only once the dialog
        // exists.
        if (dialog)
            close->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        return;
    }
    // Set before the rebuild, so that the new wording buttons come up disabled and the issue
    // button busy.
    _issuing = true;
    rebuild();
    // Template, identity and text are copied here. Typing or choosing another template while the
    // task runs can't alter them, so the filed PDF and the printed page carry the same content.
    const CertificateTemplate certificate = *_selected;
    const CertificateIdentity identity = *_identity;
    const QString text = page.text;
    auto filing = _filing;
    QPointer<CertificateScreen> self(this);
    UiTask::run(
        this,
        [filing, certificate, identity, text] {
            IssueOutcome out;
            // Painting comes before filing, so a failure while painting files nothing.
            out.pdf = CertificateDocument::pdf(text, identity, certificate);
            out.filed = filing->file(out.pdf, certificate, identity);
            return out;
        },
        [self, certificate, identity, text](UiTask::Outcome<IssueOutcome> outcome) {
            if (!self)
                return;
            if (!outcome.ok()) {
                // The lock is released before the rebuild, or the new buttons would come up
                // disabled again and the user could not retry.
                self->_issuing = false;
                self->rebuild();
                QString message = kNotIssued;
                try {
                    // The failure arrives as a stored exception; throwing it again is how its type
                    // is told apart. Any other type keeps the general message.
                    std::rethrow_exception(outcome.failure);
                } catch (const DoctorMustSign& refusal) {
                    message = refusal.message();
                } catch (...) {
                }
                ClinicalSnackbar::show(self, message, ClinicalStatusTone::danger);
                return;
            }
            self->_filed = outcome.value->filed;
            // An unrecorded filing is not a failure of the task: the user is told, and the flow
            // goes on to the print dialog, as the page can still be had on paper.
            if (outcome.value->filed.recorded)
                ClinicalSnackbar::show(self, QStringLiteral("Issued and filed to this patient."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(self, QStringLiteral("The page was created but could not be filed. Print it now."),
                                       ClinicalStatusTone::danger);
            // Emitted once the filing step is over and before the print dialog, so a listener
            // still finds `_issuing` set.
            Q_EMIT self->issued();
            // The print dialog; the page is painted again from the same text, not read back.
            self->_chooser(self, QStringLiteral("Document"), [self, certificate, identity, text](QPrinter* printer) {
                // Without a printer nothing is painted, but the steps after this still run.
                if (printer) {
                    try {
                        CertificateDocument::print(*printer, text, identity, certificate);
                    } catch (...) {
                        // A failing printer ends the print without a message; the certificate is filed.
                    }
                }
                // The lock ends only here, whether the user printed or not, so the wording and
                // issue buttons stay closed while the print dialog is open. The page is tested
                // again because it may have gone in the meantime.
                if (self) {
                    self->_issuing = false;
                    self->rebuild();
                }
            });
        });
}

// Opens a form with copies of the title and letter; the page's own template stays untouched until
// a save has succeeded and `load` brings it back. Both buttons close the dialog with a true or
// false answer, and the saving is done in the answer callback.
void CertificateScreen::editWording()
{
    if (!_selected || _issuing)
        return;
    auto* title = new ClinicalTextField(QStringLiteral("Title"));
    title->setObjectName(QStringLiteral("certificate-wording-title"));
    title->setText(_selected->title);
    auto* letter = ClinicalTextField::multiline(QStringLiteral("Letter"), 16, 8);
    letter->setObjectName(QStringLiteral("certificate-wording-letter"));
    letter->setText(_selected->body);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save wording"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("certificate-wording-save"));
    QPointer<ClinicalTextField> titleField(title), letterField(letter);
    QPointer<CertificateScreen> self(this);
    // The id is fixed when the dialog opens, so the save goes to the template being edited even if
    // the choice on the page changes later.
    const QString id = _selected->id;
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Edit the wording"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("Anything in {{double braces}} stays a blank the form asks for. The wording is yours: employers, schools "
                       "and insurers read these documents over your signature."),
        ShellWidgets::column({title, letter}, 12), [self, titleField, letterField, id](std::optional<QVariant> answer) {
            const QString typedTitle = TextUtils::trim(titleField ? titleField->text() : QString());
            const QString typedLetter = letterField ? letterField->text() : QString();
            // A dismissed dialog gives no answer and counts as Cancel: nothing is checked or
            // saved, and no message appears.
            if (!answer || !answer->toBool() || !self)
                return;
            // A letter of spaces alone counts as empty. Only the title is stored trimmed; the
            // letter keeps its spaces and line feeds as typed.
            if (typedTitle.isEmpty() || TextUtils::trim(typedLetter).isEmpty()) {
                ClinicalSnackbar::show(self, QStringLiteral("Not saved. A template needs a title and a letter."),
                                       ClinicalStatusTone::danger);
                return;
            }
            auto store = self->_store;
            // The new wording keeps the id, which lets `load` find and choose it again after the
            // save.
            const CertificateTemplate reworded{id, typedTitle, typedLetter, false};
            UiTask::run(self.data(), [store, reworded] { store->save(reworded); }, [self, id](UiTask::Outcome<void> outcome) {
                // A failed save keeps the templates as they were, without a message.
                if (self && outcome.ok())
                    self->load(id);
            });
        });
    // The buttons and the Enter key are wired only after the dialog was created, because the
    // handlers close that dialog.
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        save->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
        QPointer<ClinicalButton> saveButton(save);
        // Enter in the title works as a press on the save button and so passes the same checks.
        title->setOnSubmitted([saveButton](const QString&) {
            if (saveButton)
                saveButton->activate();
        });
        title->setFocus();
    }
}

// Deletes the stored template under this id and loads again with the same id, so the page comes
// back on that template if the store still lists it, and on the first one if not. A failed
// deletion leaves the page as it is, without a message.
void CertificateScreen::resetWording()
{
    if (!_selected || _issuing)
        return;
    auto store = _store;
    const QString id = _selected->id;
    QPointer<CertificateScreen> self(this);
    UiTask::run(this, [store, id] { store->deleteTemplate(id); }, [self, id](UiTask::Outcome<void> outcome) {
        if (self && outcome.ok())
            self->load(id);
    });
}
