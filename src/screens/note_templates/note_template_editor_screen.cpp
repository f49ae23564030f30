/*
 * Builds and runs the form for editing a note template: a name field, then for each SOAP key a
 * section with prompt cards and a button that adds one. The working state is _drafts, which holds
 * each section's DraftPrompt structs in card order; a struct keeps the link id and answer type
 * itself and points to the widgets that hold its texts. Adding, removing and retyping change a
 * draft first and then refresh its card or section. On saving, compile() reads drafts and widgets
 * into a NoteTemplate, save() checks it and hands it to the store. A stored template closes the
 * page with the result true, which tells the library screen to reload.
 */
#include "screens/note_templates/note_template_editor_screen.h"

#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "services/visits/note_template_store.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QSet>
#include <QVBoxLayout>

namespace {

// The value of each choice is the enum member as an int. refreshCard() selects by that int and the
// dropdown's change handler casts it back, so both depend on this mapping. The list is built on
// the first call and shared by all cards.
const QList<ClinicalChoice>& answerChoices()
{
    static const QList<ClinicalChoice> choices{
        {int(NoteTemplateFieldType::text), QStringLiteral("Typed text"), {}, ClinicalIcon::none},
        {int(NoteTemplateFieldType::choice), QStringLiteral("One of a list"), {}, ClinicalIcon::none},
        {int(NoteTemplateFieldType::multiChoice), QStringLiteral("Any of a list"), {}, ClinicalIcon::none},
        {int(NoteTemplateFieldType::quantity), QStringLiteral("A number"), {}, ClinicalIcon::none},
        {int(NoteTemplateFieldType::date), QStringLiteral("A date"), {}, ClinicalIcon::none},
    };
    return choices;
}

// Used both to show the choices field and to read it, so the field is visible for the same types
// whose options are stored.
bool isChoiceType(NoteTemplateFieldType type)
{
    return type == NoteTemplateFieldType::choice || type == NoteTemplateFieldType::multiChoice;
}

}  // namespace

// Reads the widgets at the moment of the call, so it gives what is typed now. A widget that no
// longer exists counts as blank.
std::optional<NoteTemplateItem> NoteTemplateEditorScreen::DraftPrompt::build() const
{
    NoteTemplateItem item;
    item.text = prompt ? TextUtils::trim(prompt->text()) : QString();
    if (item.text.isEmpty())
        return std::nullopt;
    item.linkId = linkId;
    item.type = type;
    // The type has to be tested because hidden fields keep their text: a prompt switched from a
    // list to typed text still has its choices in the field, but must not store them.
    if (isChoiceType(type) && choices) {
        // Blank pieces are dropped: "Improving, , Worse" gives the two options Improving and
        // Worse.
        for (const QString& piece : choices->text().split(u','))
            if (const QString option = TextUtils::trim(piece); !option.isEmpty())
                item.options.append(option);
    }
    if (type == NoteTemplateFieldType::quantity && unit)
        item.unit = TextUtils::trim(unit->text());
    return item;
}

NoteTemplateEditorScreen::NoteTemplateEditorScreen(NoteTemplate start, QString saveId, std::shared_ptr<NoteTemplateStore> store,
                                                   QWidget* parent)
    : QWidget(parent), _start(std::move(start)), _saveId(std::move(saveId)),
      _store(std::move(store))
{
    setObjectName(QStringLiteral("note-template-editor-screen"));
    _name = new ClinicalTextField(QStringLiteral("Template name"));
    _name->setObjectName(QStringLiteral("note-template-name"));
    _name->setText(_start.title);
    auto* nameSection = new ClinicalSection(QStringLiteral("Name"), _name);
    QList<QWidget*> blocks{nameSection};
    // Within each round, the layout has to be in _cardLists before any card is made, because
    // appendCard() looks it up by key and adds to it without a check.
    for (const QString& key : NoteTemplate::soapKeys()) {
        auto* list = new QWidget;
        auto* cards = new QVBoxLayout(list);
        cards->setContentsMargins(0, 0, 0, 0);
        cards->setSpacing(12);
        _cardLists.insert(key, cards);
        const QString label = NoteTemplate::sectionLabel(key);
        auto* addButton = new ClinicalButton(QStringLiteral("Add a prompt to ") + label, ClinicalButtonVariant::secondary,
                                             [this, key] { add(key); });
        addButton->setIcon(ClinicalIcon::add);
        addButton->setObjectName(QStringLiteral("note-template-add-prompt-") + key);
        _addButtons.insert(key, addButton);
        auto* section = new ClinicalSection(label, ShellWidgets::column({list, ShellWidgets::row({addButton})}, 12));
        section->setObjectName(QStringLiteral("note-template-editor-section-") + key);
        _sections.insert(key, section);
        blocks.append(section);
        _drafts.insert(key, {});
        // Sections are matched by link id, not by position, so a template that stores them in
        // another order still fills the right blocks.
        for (const NoteTemplateSection& s : _start.sections) {
            if (s.linkId != key)
                continue;
            for (const NoteTemplateItem& item : s.items) {
                auto* draft = new DraftPrompt;
                draft->linkId = item.linkId;
                // The type is set before appendCard(), which ends by showing it in the dropdown.
                // The texts can only follow afterwards, because appendCard() creates their fields.
                draft->type = item.type;
                appendCard(key, draft);
                draft->prompt->setText(item.text);
                // build() splits at commas and trims, so this join reads back as the same options:
                // Improving and Worse become "Improving, Worse" and then two options again.
                draft->choices->setText(item.options.join(QStringLiteral(", ")));
                draft->unit->setText(item.unit);
                // Refreshed again now that the text is in, so that the remove button names the
                // prompt.
                refreshCard(draft);
            }
        }
        refreshSection(key);
    }

    auto* page = new ClinicalScaffold(ShellWidgets::column(blocks, 24));
    auto* header = new ClinicalPageHeader(_start.title);
    header->setEyebrow(QStringLiteral("Template"));
    // Both tests matter: a shipped template saved under another id would replace nothing, so the
    // text about replacing it would not apply.
    header->setSubtitle(_start.shipped && _saveId == _start.id
                            ? QStringLiteral("Your version replaces the one shipped with the app. Deleting it brings the original back.")
                            : QStringLiteral("Prompts left blank when the template is used are left out of the note."));
    page->setHeader(header);
    _save = new ClinicalButton(QStringLiteral("Save template"), ClinicalButtonVariant::primary, [this] { save(); });
    _save->setIcon(ClinicalIcon::save);
    _save->setBusyLabel(QStringLiteral("Saving template"));
    _save->setObjectName(QStringLiteral("note-template-save"));
    page->setActions({_save});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
}

// The drafts are plain structs that no Qt parent deletes, so they are freed here. Their QPointers
// do not own the widgets, which go with their parent widgets.
NoteTemplateEditorScreen::~NoteTemplateEditorScreen()
{
    for (auto& list : _drafts)
        qDeleteAll(list);
}

const QList<NoteTemplateEditorScreen::DraftPrompt*>& NoteTemplateEditorScreen::drafts(const QString& sectionKey) const
{
    // The function returns a reference, so an unknown key needs a list that outlives the call.
    static const QList<DraftPrompt*> none;
    const auto it = _drafts.constFind(sectionKey);
    return it == _drafts.constEnd() ? none : it.value();
}

// Creates the widgets of a draft, wires them and puts the draft at the end of its section, in
// _drafts and in the layout alike. The draft's type must be set already, and the key must be one
// the constructor registered.
void NoteTemplateEditorScreen::appendCard(const QString& sectionKey, DraftPrompt* draft)
{
    draft->prompt = new ClinicalTextField(QStringLiteral("Prompt"));
    draft->prompt->setObjectName(QStringLiteral("note-template-prompt"));
    draft->answeredWith = new ClinicalChoiceField(QStringLiteral("Answered with"), answerChoices(), ClinicalChoicePresentation::dropdown);
    draft->answeredWith->setObjectName(QStringLiteral("note-template-answered-with"));
    draft->choices = new ClinicalTextField(QStringLiteral("Choices, separated by commas"));
    draft->choices->setHintText(QStringLiteral("Improving, Unchanged, Worse"));
    draft->choices->setObjectName(QStringLiteral("note-template-choices"));
    draft->unit = new ClinicalTextField(QStringLiteral("Unit"));
    draft->unit->setHintText(QStringLiteral("kg"));
    draft->unit->setObjectName(QStringLiteral("note-template-unit"));
    draft->remove = new ClinicalButton(QString(), ClinicalButtonVariant::secondary);
    draft->remove->setIcon(ClinicalIcon::deleteOutline);
    draft->remove->setObjectName(QStringLiteral("note-template-remove-prompt"));
    QPointer<ClinicalButton> removeButton = draft->remove;
    // The index is looked up at each press because it shifts: once the first of three prompts is
    // removed, the third moves from index 2 to 1, and a stored index would hit the wrong card or
    // none. indexOf() only compares pointers.
    draft->remove->setOnPressed([this, sectionKey, draft] {
        const int index = int(_drafts.value(sectionKey).indexOf(draft));
        if (index >= 0)
            remove(sectionKey, index);
    });
    draft->answeredWith->setOnChanged([this, sectionKey, draft](std::optional<QVariant> value) {
        const int index = int(_drafts.value(sectionKey).indexOf(draft));
        // A cleared dropdown counts as typed text.
        if (index >= 0)
            setType(sectionKey, index, value ? NoteTemplateFieldType(value->toInt()) : NoteTemplateFieldType::text);
    });
    // Keeps the label of the remove button in step with the prompt while it is typed.
    draft->prompt->setOnChanged([this, draft](const QString&) { refreshCard(draft); });
    draft->card = new ClinicalCard(ShellWidgets::column(
        {draft->prompt, draft->answeredWith, draft->choices, draft->unit, ShellWidgets::row({draft->remove})}, 12));
    draft->card->setObjectName(QStringLiteral("note-template-prompt-card"));
    _drafts[sectionKey].append(draft);
    _cardLists.value(sectionKey)->addWidget(draft->card);
    refreshCard(draft);
}

// Brings the widgets in line with the draft: a quantity shows the unit and hides the choices, a
// date hides both. Call it after any change of type or of a prompt's text.
void NoteTemplateEditorScreen::refreshCard(DraftPrompt* draft)
{
    draft->answeredWith->setValue(QVariant(int(draft->type)));
    draft->choices->setVisible(isChoiceType(draft->type));
    draft->unit->setVisible(draft->type == NoteTemplateFieldType::quantity);
    const QString text = TextUtils::trim(draft->prompt->text());
    draft->remove->setLabel(QStringLiteral("Remove ") + (text.isEmpty() ? QStringLiteral("this prompt") : text));
}

void NoteTemplateEditorScreen::refreshSection(const QString& sectionKey)
{
    // This looks at whether there are cards, not at whether they are filled in. A section with
    // only blank prompts shows no notice, although compile() leaves it out too.
    if (ClinicalSection* section = _sections.value(sectionKey))
        section->setDescription(_drafts.value(sectionKey).isEmpty() ? QStringLiteral("No prompts. This section is left out of the note.")
                                                                    : QString());
}

QString NoteTemplateEditorScreen::mintLinkId()
{
    QSet<QString> used;
    for (const auto& list : _drafts)
        for (const DraftPrompt* d : list)
            used.insert(d->linkId);
    // With p0 and p1 in use and the counter at 0, this stops at 2; p2 is returned and the counter
    // moves on to 3. Since the counter only grows, an id given out here does not come back after
    // its prompt is removed.
    while (used.contains(u'p' + QString::number(_counter)))
        ++_counter;
    return u'p' + QString::number(_counter++);
}

// The returned draft stays owned by the editor. The reference is valid until the prompt is removed
// or the editor is destroyed.
NoteTemplateEditorScreen::DraftPrompt& NoteTemplateEditorScreen::add(const QString& sectionKey)
{
    auto* draft = new DraftPrompt;
    draft->linkId = mintLinkId();
    appendCard(sectionKey, draft);
    refreshSection(sectionKey);
    draft->prompt->setFocus();
    return *draft;
}

void NoteTemplateEditorScreen::remove(const QString& sectionKey, int index)
{
    // A reference, so that takeAt() changes the stored list and not a copy.
    QList<DraftPrompt*>& list = _drafts[sectionKey];
    if (index < 0 || index >= list.size())
        return;
    DraftPrompt* draft = list.takeAt(index);
    if (draft->card) {
        // deleteLater() waits for the event loop, so the card is hidden to make it vanish at once.
        // It cannot be deleted here: the press handler of its own button may still be running, and
        // sectionKey may refer to a value which that handler holds and which is used again below.
        draft->card->hide();
        draft->card->deleteLater();
    }
    // By now the draft is out of the list, so no later lookup or compile() can reach it.
    delete draft;
    refreshSection(sectionKey);
}

void NoteTemplateEditorScreen::setType(const QString& sectionKey, int index, NoteTemplateFieldType type)
{
    const QList<DraftPrompt*>& list = _drafts[sectionKey];
    if (index < 0 || index >= list.size())
        return;
    // The type is written first because refreshCard() reads it from the draft.
    list[index]->type = type;
    refreshCard(list[index]);
}

NoteTemplate NoteTemplateEditorScreen::compile() const
{
    NoteTemplate t;
    t.id = _saveId;
    t.title = TextUtils::trim(_name->text());
    // The availability goes with the template: the clinic's version of a dental template stays
    // dental. A duplicate starts without one.
    t.availabilityText = _start.availabilityText;
    // The loop runs over the SOAP keys and not over _drafts, because a QHash has no dependable
    // order.
    for (const QString& key : NoteTemplate::soapKeys()) {
        NoteTemplateSection section{key, {}};
        for (const DraftPrompt* draft : _drafts.value(key))
            if (std::optional<NoteTemplateItem> item = draft->build())
                section.items.append(std::move(*item));
        // Blank prompts were skipped above, so a section holding nothing else is dropped. No
        // sections at all therefore means that no prompt in the whole template has any text, which
        // save() relies on.
        if (!section.items.isEmpty())
            t.sections.append(std::move(section));
    }
    return t;
}

void NoteTemplateEditorScreen::refuse(const QString& title, const QString& message)
{
    auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
    ClinicalDialog* dialog = showClinicalDialog(this, title, ClinicalDialogKind::destructive, {close}, message);
    // The button can only be wired once the dialog exists, because the handler needs it to find
    // the route to close. It closes without a result, and the editor keeps all that was typed.
    if (dialog)
        close->setOnPressed([dialog] {
            if (auto* nav = ClinicalNavigator::of(dialog))
                nav->popRouteOf(dialog, std::nullopt);
        });
}

void NoteTemplateEditorScreen::save()
{
    // A second press while a save is running does nothing.
    if (_saving)
        return;
    // Compiled once, so that what is checked is exactly what is stored, even if the fields change
    // meanwhile.
    const NoteTemplate compiled = compile();
    if (compiled.title.isEmpty()) {
        refuse(QStringLiteral("Give the template a name"),
               QStringLiteral("A template without a name cannot be told apart from the others in the list."));
        return;
    }
    if (compiled.sections.isEmpty()) {
        refuse(QStringLiteral("Add at least one prompt"), QStringLiteral("A template with no prompts would add nothing to a note."));
        return;
    }
    _saving = true;
    _save->setBusy(true);
    // The task gets its own share of the store and a copy of the template, so the saving function
    // does not touch this widget or its fields.
    auto store = _store;
    UiTask::run(
        this, [store, compiled] { store->save(compiled); },
        [this](UiTask::Outcome<void> outcome) {
            // Cleared before the outcome is looked at, so that a failed save can be tried again.
            // In that case the page stays open with its edits.
            _saving = false;
            _save->setBusy(false);
            if (!outcome.ok()) {
                ClinicalSnackbar::show(this, QStringLiteral("The template was not saved. Try again."), ClinicalStatusTone::danger);
                Q_EMIT saveFinished(false);
                return;
            }
            ClinicalSnackbar::show(this, QStringLiteral("Template saved."), ClinicalStatusTone::success);
            // The signal goes out before the page is popped, since the pop can end the life of
            // this widget. It is therefore the last step.
            Q_EMIT saveFinished(true);
            if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
                nav->popRouteOf(this, QVariant(true));
        });
}
