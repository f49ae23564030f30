/*
 * Shows one patient's conditions in two groups, treated and no longer treated, and lets the user
 * add, edit or resolve entries and change the tag list. Reads and writes run through UiTask on
 * copies of the environment and the values they need; their outcomes come back to set the screen's
 * fields, and rebuild draws the body anew from those fields. A write that succeeds does not patch
 * the list but calls load, so the screen shows what was read back. _busy locks the buttons during
 * a condition write, and _sequence lets only the newest load apply its outcome.
 */
#include "screens/problem_list/problem_list_screen.h"

#include "runtime/ui_task.h"
#include "services/conditions/condition_tags.h"
#include "services/conditions/problem_list.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

// For a save that ran but returned no entry. An error thrown by the store gets kStoreFailed
// instead.
const QString ProblemListScreen::kNotSaved =
    QStringLiteral("That was not saved. A condition needs something written in the first box.");
const QString ProblemListScreen::kStoreFailed = QStringLiteral("The problem list was not saved. Try again.");

namespace {

// Closes the dialog's own route and hands the value to the callback given to showClinicalDialog.
// Does nothing when the dialog is already gone or has no navigator.
void popWith(QWidget* dialog, const QVariant& value)
{
    if (dialog)
        if (auto* nav = ClinicalNavigator::of(dialog))
            nav->popRouteOf(dialog, value);
}

// The key becomes the object name by which the button is found, and the label doubles as its
// accessible name.
ClinicalButton* button(const QString& label, ClinicalButtonVariant variant, const QString& key,
                       std::function<void()> onPressed, bool enabled)
{
    // A button without an action is the design system's disabled button.
    auto* b = new ClinicalButton(label, variant, enabled ? std::move(onPressed) : std::function<void()>());
    b->setObjectName(key);
    b->setAccessibleName(label);
    return b;
}

QString recordedDay(const ClinicDateTime& at)
{
    // The date is derived again from the instant, so two values for the same instant print the
    // same day however they were built.
    const QDate day = ClinicDateTime::fromInstant(at.instant()).date();
    // The C locale keeps the month names English on any system, as in "05 Mar 2024".
    return QLocale::c().toString(day, QStringLiteral("dd MMM yyyy"));
}

}  // namespace

// The scaffold and header are made once; only the contents of _body are replaced afterwards. The
// shipped tags stand in until a load brings the stored ones.
ProblemListScreen::ProblemListScreen(ProblemListEnvironment env, QString patientNumber, QString patientName,
                                     QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _number(std::move(patientNumber)), _name(std::move(patientName)),
      _tags(ConditionTags::shipped())
{
    setObjectName(QStringLiteral("problem-list-screen"));
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("problem-list-body"));
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(16);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_body);
    // Takes up the spare height, so a short list stays at the top of the page.
    layout->addStretch(1);
    auto* page = new ClinicalScaffold(column);
    auto* header = new ClinicalPageHeader(QStringLiteral("Problem list"));
    header->setEyebrow(QStringLiteral("Patient"));
    header->setSubtitle(_name);
    page->setHeader(header);
    page->setMaxContentWidth(880);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // With no conditions yet this draws the loading view, which stays up until the load started
    // next has an outcome.
    rebuild();
    load();
}

// Reads conditions and tags together and applies them as one. May be called while another load is
// running; the later call wins.
void ProblemListScreen::load()
{
    const quint64 sequence = ++_sequence;
    // The worker gets copies and never touches the screen, which may be destroyed while the read
    // is running.
    auto env = _env;
    const QString number = _number;
    const bool captureBinding = !_bindingCaptured;
    struct Read {
        ConditionReadResult result;
        QStringList tags;
        std::optional<LocalWriteBinding> binding;
    };
    QPointer<ProblemListScreen> self(this);
    UiTask::run(
        this,
        [env, number, captureBinding] {
            Read read;
            // The binding is taken before the first read, so that what is shown and what is
            // written belong to one database.
            if (captureBinding && env.captureBinding)
                read.binding = env.captureBinding();
            // Either call may throw, and then neither result is used: conditions that were read
            // well are still not shown if the tags fail.
            read.result = env.read(number);
            read.tags = env.tags();
            return read;
        },
        [self, sequence, captureBinding](UiTask::Outcome<Read> outcome) {
            // A load overtaken by a newer one changes nothing, so a slow old read cannot replace
            // fresher entries.
            if (!self || sequence != self->_sequence)
                return;
            // Only a successful load fixes the binding. If the first one fails the flag stays
            // false and Retry captures again; once it is set, later loads keep the same binding
            // for every condition write.
            if (outcome.ok() && captureBinding && !self->_bindingCaptured) {
                self->_binding = outcome.value->binding;
                self->_bindingCaptured = true;
            }
            if (outcome.ok()) {
                self->_failed = false;
                self->_result = outcome.value->result;
                self->_conditions = outcome.value->result.items;
                self->_tags = outcome.value->tags;
            } else {
                // Entries from an earlier load are dropped, so old data is not shown as current.
                // The list becomes empty rather than unset, which is why rebuild has to look at
                // _failed first. The tags keep their last value.
                self->_failed = true;
                self->_result = ConditionReadResult::failure();
                self->_conditions = QList<PatientCondition>();
            }
            ++self->_loads;
            // The widgets are replaced before the signal goes out, so a listener to loaded finds
            // the new ones.
            self->rebuild();
            Q_EMIT self->loaded();
        });
}

void ProblemListScreen::snack(const QString& message, bool error)
{
    ClinicalSnackbar::show(this, message, error ? ClinicalStatusTone::danger : ClinicalStatusTone::success);
}

// Common end of a condition or tag write that threw. Unlocks the screen before it reports the
// error, so the user can try again.
void ProblemListScreen::writeFailed()
{
    _busy = false;
    rebuild();
    snack(kStoreFailed, true);
    // An error does not prove that nothing was written, so the list is read again.
    load();
}

// Marks an entry as no longer treated; it stays on record and moves to the second group with the
// next load.
void ProblemListScreen::resolve(const PatientCondition& condition)
{
    // The buttons are disabled in these states too, but a card built earlier can still deliver a
    // click. An incomplete list is not a basis for changes.
    if (_busy || isIncomplete() || !_conditions)
        return;
    // Set and drawn before the task starts, so a second click cannot start a second write.
    _busy = true;
    rebuild();
    auto env = _env;
    const auto binding = _binding;
    QPointer<ProblemListScreen> self(this);
    UiTask::run(
        this,
        [env, condition, binding] {
            // Asked for in the worker because the environment's calls run off the UI thread.
            // Without the function the name is empty.
            const QString by = env.recordedBy ? env.recordedBy() : QString();
            return env.resolve(condition, by, binding);
        },
        [self](UiTask::Outcome<bool> outcome) {
            if (!self)
                return;
            if (!outcome.ok()) {
                self->writeFailed();
                return;
            }
            self->_busy = false;
            // The old list is usable again while the new read runs, so the entry keeps its former
            // place until that load is applied.
            self->rebuild();
            self->load();
        });
}

// Opens the form for a new entry, or for an existing one when it is given. The dialog does not
// block: the answer arrives in a callback, which passes it to saveEdit.
void ProblemListScreen::edit(const std::optional<PatientCondition>& existing)
{
    if (_busy || isIncomplete() || !_conditions)
        return;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* label = new ClinicalTextField(QStringLiteral("Condition"));
    label->setObjectName(QStringLiteral("condition-label"));
    label->setHintText(QStringLiteral("Recurrent UTI, post-menopausal"));
    label->setText(existing ? existing->label : QString());
    layout->addWidget(label);
    auto* onset = new ClinicalTextField(QStringLiteral("Since (optional)"));
    onset->setObjectName(QStringLiteral("condition-onset"));
    onset->setHintText(QStringLiteral("2019, or \"childhood\""));
    onset->setText(existing ? existing->onset : QString());
    layout->addWidget(onset);
    layout->addWidget(new ClinicalTextLabel(QStringLiteral("Tag"), [](const AppTheme& t) { return t.textTheme.labelLarge; }));
    // Shared by the chips and the result callback. If the entry's tag has since left the tag list
    // no chip is checked, yet the old tag stays here and is saved again unless the user picks
    // another.
    auto selected = std::make_shared<QString>(existing ? existing->tag : QString());
    QList<QWidget*> chipWidgets;
    auto chips = std::make_shared<QList<std::pair<QPointer<ClinicalChoiceChip>, QString>>>();
    // The empty string comes first and stands for no tag; its chip reads "None".
    QStringList values{QString()};
    values << _tags;
    for (const QString& value : values) {
        auto* chip = new ClinicalChoiceChip(value.isEmpty() ? QStringLiteral("None") : value, ClinicalIcon::none);
        chip->setCheckable(true);
        chip->setChecked(value == *selected);
        chip->setObjectName(QStringLiteral("condition-tag-chip"));
        chip->setAccessibleName(QStringLiteral("Tag ") + (value.isEmpty() ? QStringLiteral("None") : value));
        chip->setProperty("tag", value);
        // Weak pointers, because the click handlers share this list and may run when some chips
        // are already deleted.
        chips->append({chip, value});
        chipWidgets << chip;
    }
    for (const auto& [chip, value] : *chips) {
        // An ordinary copy for the lambda, since C++17 does not allow a structured binding to be
        // captured.
        const QString v = value;
        connect(chip.data(), &QAbstractButton::clicked, chip.data(), [chips, selected, v] {
            *selected = v;
            // Sets every chip, the clicked one included. A click on the checked chip would
            // otherwise toggle it off and leave no choice visible while `selected` still held its
            // value.
            for (const auto& [other, otherValue] : *chips)
                if (other)
                    other->setChecked(otherValue == v);
        });
    }
    layout->addWidget(ClinicalWrapLayout::hostOf(chipWidgets, 8, 8));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("condition-cancel"));
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("condition-save"));
    QPointer<ClinicalTextField> labelField(label);
    QPointer<ClinicalTextField> onsetField(onset);
    // Carries the typed text from the buttons to the result callback, so that the callback does
    // not depend on the fields still existing.
    auto texts = std::make_shared<std::pair<QString, QString>>();
    QPointer<ProblemListScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, existing ? QStringLiteral("Edit") : QStringLiteral("Add to the problem list"), ClinicalDialogKind::form,
        {cancel, save},
        QStringLiteral("Write it as you would say it. The tag underneath is only for finding everybody with the same "
                       "thing later \u2014 leave it blank if none of them fits."),
        content, [self, existing, texts, selected](std::optional<QVariant> result) {
            // No result means the dialog was closed without an answer, and false means Cancel.
            // Neither writes anything.
            if (!self || !result || !result->toBool())
                return;
            self->saveEdit(existing, texts->first, texts->second, *selected);
        });
    QPointer<ClinicalDialog> d(dialog);
    // The texts must be copied before the pop, because popping ends the dialog and its fields may
    // go with it.
    auto answer = [d, texts, labelField, onsetField](bool yes) {
        texts->first = labelField ? labelField->text() : QString();
        texts->second = onsetField ? onsetField->text() : QString();
        popWith(d, QVariant(yes));
    };
    // The actions are attached only now because they need the dialog pointer, which
    // showClinicalDialog has just returned.
    cancel->setOnPressed([answer] { answer(false); });
    save->setOnPressed([answer] { answer(true); });
    // Submitting either text field does the same as pressing Save.
    label->setOnSubmitted([answer](const QString&) { answer(true); });
    onset->setOnSubmitted([answer](const QString&) { answer(true); });
    label->setFocus(Qt::OtherFocusReason);
}

// Writes the form's values as a new entry or over the existing one. The text is passed on as
// typed; whether it is acceptable is decided by env.save.
void ProblemListScreen::saveEdit(const std::optional<PatientCondition>& existing, const QString& label,
                                 const QString& onset, const QString& tag)
{
    // Checked again because another write may have started while the dialog was open.
    if (_busy)
        return;
    _busy = true;
    rebuild();
    auto env = _env;
    const auto binding = _binding;
    const QString number = _number;
    QPointer<ProblemListScreen> self(this);
    UiTask::run(
        this,
        [env, existing, label, onset, tag, number, binding] {
            // Whoever saves this version recorded it; an edit with nobody to name keeps the
            // recorder it had rather than blanking it.
            QString by = env.recordedBy ? env.recordedBy() : QString();
            if (by.isEmpty() && existing)
                by = existing->recordedBy;
            // No id asks for a new entry, which starts as active. An existing entry keeps its
            // status, so correcting the wording of a resolved condition does not put it back under
            // treatment.
            const std::optional<QString> id = existing ? std::optional<QString>(existing->id) : std::nullopt;
            const ConditionStatus status = existing ? existing->status : ConditionStatus::active;
            return env.save(id, label, onset, number, status, tag, by, binding);
        },
        [self](UiTask::Outcome<std::optional<PatientCondition>> outcome) {
            if (!self)
                return;
            if (!outcome.ok()) {
                self->writeFailed();
                return;
            }
            self->_busy = false;
            self->rebuild();
            // Two levels of optional: the outer one is filled because the task succeeded, the
            // inner one is empty when the entry was refused. Nothing was written then, so no
            // reload is needed.
            if (!*outcome.value) {
                self->snack(kNotSaved, true);
                return;
            }
            self->load();
        });
}

// Edits the tag list as plain text, one tag per line. The list is not the patient's own, so the
// save takes neither the patient number nor the binding.
void ProblemListScreen::editTags()
{
    if (_busy || isIncomplete() || !_conditions)
        return;
    auto* field = ClinicalTextField::multiline(QStringLiteral("Tags"), 14, 6);
    field->setObjectName(QStringLiteral("condition-tags-field"));
    field->setText(_tags.join(QLatin1Char('\n')));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("condition-tags-cancel"));
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("condition-tags-save"));
    QPointer<ClinicalTextField> input(field);
    // Filled by the buttons before the dialog closes and read by the result callback, in the same
    // way as the texts in edit.
    auto lines = std::make_shared<QStringList>();
    QPointer<ProblemListScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Edit the tag list"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("One tag per line. Tags are what recall rules select on, so keep them short and reused. "
                       "Clearing the list brings the shipped one back."),
        field, [self, lines](std::optional<QVariant> result) {
            if (!self || !result || !result->toBool())
                return;
            auto env = self->_env;
            // Copied out of the shared list, so the worker has its own value.
            const QStringList tags = *lines;
            QPointer<ProblemListScreen> screen = self;
            UiTask::run(
                self.data(), [env, tags] { env.saveTags(tags); },
                [screen](UiTask::Outcome<void> outcome) {
                    if (!screen)
                        return;
                    if (!outcome.ok()) {
                        screen->writeFailed();
                        return;
                    }
                    // The tags are read back instead of taken from the form, so the chips offer
                    // what the service now returns.
                    screen->load();
                });
        });
    QPointer<ClinicalDialog> d(dialog);
    auto answer = [d, lines, input](bool yes) {
        lines->clear();
        if (input)
            for (const QString& line : input->text().split(QLatin1Char('\n'))) {
                // Blank lines and outer spaces are dropped: "Asthma", an empty line and "  UTI "
                // give the two tags "Asthma" and "UTI". Text with nothing but blanks gives an
                // empty list.
                const QString trimmed = line.trimmed();
                if (!trimmed.isEmpty())
                    lines->append(trimmed);
            }
        popWith(d, QVariant(yes));
    };
    cancel->setOnPressed([answer] { answer(false); });
    save->setOnPressed([answer] { answer(true); });
    field->setFocus(Qt::OtherFocusReason);
}

// Draws one entry. `editable` is false for an incomplete list, and the buttons are then shown but
// disabled.
QWidget* ProblemListScreen::conditionCard(const PatientCondition& condition, bool editable)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    auto* title = new ClinicalTextLabel(condition.label, [](const AppTheme& t) { return t.textTheme.titleSmall; });
    title->setObjectName(QStringLiteral("condition-title"));
    top->addWidget(title, 1);
    if (!condition.tag.isEmpty()) {
        auto* chip = new ClinicalStatusChip(condition.tag, ClinicalStatusTone::info);
        chip->setObjectName(QStringLiteral("condition-tag"));
        top->addWidget(chip, 0, Qt::AlignTop);
    }
    column->addLayout(top);
    // The onset is left out when empty; with both parts the line reads like "Since 2019 · Recorded
    // 05 Mar 2024".
    QStringList parts;
    if (!condition.onset.isEmpty())
        parts << QStringLiteral("Since ") + condition.onset;
    parts << QStringLiteral("Recorded ") + recordedDay(condition.recordedAt);
    auto* line = new ClinicalTextLabel(parts.join(QStringLiteral(" \u00B7 ")), [](const AppTheme& t) {
        return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
    });
    line->setObjectName(QStringLiteral("condition-line"));
    column->addWidget(line);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    // Fixed when the card is built, so each change of _busy has to be followed by a rebuild to
    // show on the buttons.
    const bool enabled = editable && !_busy;
    QPointer<ProblemListScreen> self(this);
    // The handler holds its own copy of the entry, because a later load replaces the list it came
    // from.
    actions->addWidget(button(QStringLiteral("Edit"), ClinicalButtonVariant::secondary, QStringLiteral("condition-edit"),
                              [self, condition] {
                                  if (self)
                                      self->edit(condition);
                              },
                              enabled));
    // A resolved entry can only be edited here; the card has no action that makes it active again.
    if (condition.status == ConditionStatus::active)
        actions->addWidget(button(QStringLiteral("No longer treated"), ClinicalButtonVariant::quiet,
                                  QStringLiteral("condition-resolve"),
                                  [self, condition] {
                                      if (self)
                                          self->resolve(condition);
                                  },
                                  enabled));
    actions->addStretch(1);
    column->addLayout(actions);
    auto* card = new ClinicalCard(content);
    card->setObjectName(QStringLiteral("condition-card"));
    // All cards share one object name, so this property tells which entry a card belongs to.
    card->setProperty("conditionId", condition.id);
    card->setPadding(QMargins(16, 16, 16, 16));
    return card;
}

// Draws the body from the fields alone and starts no read, so it can be called after any change of
// state. The outcome is a failure view, a loading view or the two groups.
void ProblemListScreen::rebuild()
{
    // Layout items are deleted at once but their widgets later, since rebuild is often reached
    // from a click on one of those very buttons.
    while (QLayoutItem* item = _bodyLayout->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    QPointer<ProblemListScreen> self(this);
    // Makes a new button on each call, as the failure view and the incomplete notice each need
    // their own.
    auto retry = [this, self] {
        auto* b = button(QStringLiteral("Retry"), ClinicalButtonVariant::secondary, QStringLiteral("problem-list-retry"),
                         [self] {
                             // Looks at _busy at the time of the click, which may have changed
                             // since the button was drawn.
                             if (self && !self->_busy)
                                 self->load();
                         },
                         !_busy);
        b->setIcon(ClinicalIcon::refresh);
        return b;
    };
    // Tested first because a failed load also leaves an empty list, which would otherwise be shown
    // as a patient without conditions. A retry keeps this view until its outcome arrives.
    if (_failed) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Condition data unavailable"));
        view->setMessage(QStringLiteral("The problem list or its tag list could not be read. Retry before treating this "
                                        "record as complete."));
        view->setSecondaryAction(retry());
        view->setBoundedHeight(false);
        view->setObjectName(QStringLiteral("problem-list-unavailable"));
        _bodyLayout->addWidget(view);
        _state = QStringLiteral("failed");
    } else if (!_conditions) {
        auto* view = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Reading the problem list"));
        view->setBoundedHeight(false);
        _bodyLayout->addWidget(view);
        _state = QStringLiteral("loading");
    } else {
        const bool incomplete = isIncomplete();
        if (incomplete) {
            // _result is set together with _conditions in load, so it has a value in this branch.
            const bool capped = _result->isCapped();
            auto* view = new ClinicalStateView(capped ? ClinicalStateKind::warning : ClinicalStateKind::recoverableError,
                                               QStringLiteral("Problem list incomplete"));
            view->setMessage(capped ? QStringLiteral("Some entries are not shown. This list is incomplete.")
                                    : QStringLiteral("Some entries are unavailable to read. The entries shown may be "
                                                     "incomplete. Retry before treating this list as complete."));
            // Retry is offered only when entries could not be read. A capped list gets the warning
            // without it.
            if (!capped)
                view->setSecondaryAction(retry());
            view->setBoundedHeight(false);
            view->setObjectName(QStringLiteral("problem-list-incomplete"));
            _bodyLayout->addWidget(view);
        }
        QList<PatientCondition> active;
        QList<PatientCondition> resolved;
        // The conditional picks the list to append to. Any status other than active goes to the
        // second group, and both keep the order of the read.
        for (const PatientCondition& c : *_conditions)
            (c.status == ConditionStatus::active ? active : resolved).append(c);

        auto* treated = new QWidget;
        auto* treatedLayout = new QVBoxLayout(treated);
        treatedLayout->setContentsMargins(0, 0, 0, 0);
        treatedLayout->setSpacing(12);
        // The empty notice claims that nothing is recorded, so it appears only for a complete
        // read. An incomplete one without active entries has just the notice above.
        if (active.isEmpty() && !incomplete) {
            auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nothing on the list"));
            empty->setMessage(QStringLiteral("Add what this patient is being treated for, so the next visit starts from it."));
            empty->setBoundedHeight(false);
            empty->setObjectName(QStringLiteral("problem-list-empty"));
            treatedLayout->addWidget(empty);
        }
        for (const PatientCondition& c : active)
            treatedLayout->addWidget(conditionCard(c, !incomplete));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        // The same condition locks both buttons: no changes during a write or on an incomplete
        // list.
        auto* add = button(QStringLiteral("Add a condition"), ClinicalButtonVariant::secondary,
                           QStringLiteral("problem-list-add"),
                           [self] {
                               if (self)
                                   self->edit();
                           },
                           !_busy && !incomplete);
        add->setIcon(ClinicalIcon::add);
        buttons->addWidget(add);
        buttons->addWidget(button(QStringLiteral("Edit the tag list"), ClinicalButtonVariant::quiet,
                                  QStringLiteral("problem-list-edit-tags"),
                                  [self] {
                                      if (self)
                                          self->editTags();
                                  },
                                  !_busy && !incomplete));
        buttons->addStretch(1);
        treatedLayout->addLayout(buttons);
        auto* being = new ClinicalSection(QStringLiteral("Being treated"), treated);
        being->setDescription(QStringLiteral("What this patient is under treatment for. Read before prescribing."));
        being->setObjectName(QStringLiteral("problem-list-active"));
        _bodyLayout->addWidget(being);

        // This group is left out altogether when it has no entries, while the one above always
        // appears because it holds the buttons.
        if (!resolved.isEmpty()) {
            auto* past = new QWidget;
            auto* pastLayout = new QVBoxLayout(past);
            pastLayout->setContentsMargins(0, 0, 0, 0);
            pastLayout->setSpacing(12);
            for (const PatientCondition& c : resolved)
                pastLayout->addWidget(conditionCard(c, !incomplete));
            auto* section = new ClinicalSection(QStringLiteral("No longer being treated"), past);
            section->setDescription(QStringLiteral("Kept, not removed. That this patient had tuberculosis in 2019 is "
                                                   "something the next doctor needs to know."));
            section->setObjectName(QStringLiteral("problem-list-resolved"));
            _bodyLayout->addWidget(section);
        }
        // Names the branch that was drawn. An incomplete list is also "list", since its entries
        // are shown.
        _state = QStringLiteral("list");
    }
    // Sent last, when the new widgets and _state are in place. The widgets they replaced may still
    // await deletion.
    Q_EMIT rebuilt();
}
