/*
 * Shows the stored note templates and key phrases as cards and carries out the actions started
 * from them. load() reads both lists together, keeps them in _templates and _phrases and calls
 * rebuild(), which replaces the whole content widget. A change goes to the store first, from the
 * pushed editor or from a dialog's answer, and load() follows when it succeeds, so the page shows
 * what is stored and not what was typed. Key phrases are saved as one whole list, so adding,
 * editing and deleting each build the next list from _phrases.
 */
#include "screens/note_templates/note_template_library_screen.h"

#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/note_templates/note_template_editor_screen.h"
#include "screens/shell_widgets.h"
#include "services/visits/note_template_store.h"
#include "services/visits/shipped_note_templates.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QPointer>
#include <QSet>
#include <QVBoxLayout>
#include <algorithm>

NoteTemplateLibraryScreen::NoteTemplateLibraryScreen(std::shared_ptr<NoteTemplateStore> store, QWidget* parent)
    : QWidget(parent), _store(std::move(store))
{
    setObjectName(QStringLiteral("note-template-library-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    auto* header = new ClinicalPageHeader(QStringLiteral("Note templates"));
    header->setEyebrow(QStringLiteral("Settings"));
    header->setSubtitle(QStringLiteral("Used from a visit note. Edit one and your version replaces the shipped one until you restore it."));
    page->setHeader(header);
    page->setMaxContentWidth(920);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // Nothing is read yet, so this first call puts up the progress indicator, and load() replaces
    // it later. Both need _body, which is why they come last.
    rebuild();
    load();
}

QString NoteTemplateLibraryScreen::promptCount(const NoteTemplate& noteTemplate)
{
    // One gives "1 prompt"; zero and the rest take the plural, as in "0 prompts".
    const qsizetype n = noteTemplate.items().size();
    return QString::number(n) + (n == 1 ? QStringLiteral(" prompt") : QStringLiteral(" prompts"));
}

void NoteTemplateLibraryScreen::load()
{
    auto store = _store;
    UiTask::run(
        this, [store] { return std::make_pair(store->all(), store->phrases()); },
        [this](UiTask::Outcome<std::pair<QList<NoteTemplate>, QList<KeyPhrase>>> outcome) {
            // A failed read leaves the page as it was (the progress indicator before the first load).
            if (!outcome.ok())
                return;
            _templates = outcome.value->first;
            _phrases = outcome.value->second;
            // The cards are rebuilt before the signal, so whoever listens to loaded() finds the
            // new ones in place.
            rebuild();
            Q_EMIT loaded();
        });
}

void NoteTemplateLibraryScreen::rebuild()
{
    if (_content) {
        _body->removeWidget(_content);
        // The old content is deleted later by the event loop; hiding it keeps it from showing
        // together with its replacement until then.
        _content->hide();
        _content->deleteLater();
    }
    // No value means that no read has succeeded yet. An empty list is different: the page then
    // shows just the key phrases.
    if (!_templates) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
        _body->addWidget(_content, 0, Qt::AlignCenter);
        return;
    }
    QList<QWidget*> cards;
    for (const NoteTemplate& t : *_templates)
        cards.append(row(t));
    QList<QWidget*> phraseCards;
    for (const KeyPhrase& p : _phrases)
        phraseCards.append(phraseRow(p));
    // An empty optional tells editPhrase() to add a phrase instead of changing one.
    auto* add = new ClinicalButton(QStringLiteral("Add a phrase"), ClinicalButtonVariant::secondary, [this] { editPhrase(std::nullopt); });
    add->setIcon(ClinicalIcon::add);
    add->setObjectName(QStringLiteral("note-template-add-phrase"));
    phraseCards.append(ShellWidgets::row({add}));
    auto* phrases = new ClinicalSection(QStringLiteral("Key phrases"), ShellWidgets::column(phraseCards, 12));
    phrases->setDescription(
        QStringLiteral("For the sentence you type thirty times a week. In a visit note, type ; then the short word then a space."));
    phrases->setObjectName(QStringLiteral("note-template-phrases"));
    // The phrases block joins the same list after the templates, so it stands at the bottom of the
    // page.
    cards.append(phrases);
    _content = ShellWidgets::column(cards, 12);
    _body->addWidget(_content);
}

// Builds the card of one template. The handlers hold their own copy of it, because each load
// replaces the list it came from.
QWidget* NoteTemplateLibraryScreen::row(const NoteTemplate& t)
{
    auto* chip = t.shipped ? new ClinicalStatusChip(QStringLiteral("Shipped"), ClinicalStatusTone::neutral)
                           : new ClinicalStatusChip(QStringLiteral("Yours"), ClinicalStatusTone::info);
    chip->setObjectName(QStringLiteral("note-template-status"));
    auto* title = ShellWidgets::text(t.title, ShellWidgets::Role::label);
    auto* count = ShellWidgets::text(promptCount(t), ShellWidgets::Role::small);
    count->setObjectName(QStringLiteral("note-template-prompt-count"));
    // The explicit this is needed: inside this statement the bare name edit means the button being
    // declared, not the method.
    auto* edit = new ClinicalButton(QStringLiteral("Edit ") + t.title, ClinicalButtonVariant::secondary, [this, t] { this->edit(t); });
    edit->setIcon(ClinicalIcon::edit);
    edit->setObjectName(QStringLiteral("note-template-edit"));
    auto* copy = new ClinicalButton(QStringLiteral("Duplicate ") + t.title, ClinicalButtonVariant::secondary,
                                    [this, t] { duplicate(t); });
    copy->setIcon(ClinicalIcon::copy);
    copy->setObjectName(QStringLiteral("note-template-duplicate"));
    QList<QWidget*> buttons{edit, copy};
    // A shipped template offers no delete button. The clinic's version of one does, and
    // deleteTemplate() then speaks of restoring.
    if (!t.shipped) {
        auto* remove = new ClinicalButton(QStringLiteral("Delete ") + t.title, ClinicalButtonVariant::secondary,
                                          [this, t] { deleteTemplate(t); });
        remove->setIcon(ClinicalIcon::deleteOutline);
        remove->setObjectName(QStringLiteral("note-template-delete"));
        buttons.append(remove);
    }
    auto* card = new ClinicalCard(ShellWidgets::column({ShellWidgets::row({title, chip}), count, ShellWidgets::row(buttons)}, 8));
    card->setObjectName(QStringLiteral("note-template-card"));
    card->setProperty("templateId", t.id);
    return card;
}

QWidget* NoteTemplateLibraryScreen::phraseRow(const KeyPhrase& p)
{
    // The trigger is kept without its semicolon, which is added for display: gargle is shown as
    // ;gargle.
    auto* trigger = ShellWidgets::text(u';' + p.trigger, ShellWidgets::Role::label);
    auto* text = ShellWidgets::text(p.text, ShellWidgets::Role::small);
    text->setWrap(true);
    auto* edit = new ClinicalButton(QStringLiteral("Edit ;") + p.trigger, ClinicalButtonVariant::secondary, [this, p] { editPhrase(p); });
    edit->setIcon(ClinicalIcon::edit);
    edit->setObjectName(QStringLiteral("note-template-edit-phrase"));
    auto* remove = new ClinicalButton(QStringLiteral("Delete ;") + p.trigger, ClinicalButtonVariant::secondary,
                                      [this, p] { deletePhrase(p); });
    remove->setIcon(ClinicalIcon::deleteOutline);
    remove->setObjectName(QStringLiteral("note-template-delete-phrase"));
    auto* card = new ClinicalCard(ShellWidgets::column({trigger, text, ShellWidgets::row({edit, remove})}, 8));
    card->setObjectName(QStringLiteral("note-template-phrase-card"));
    card->setProperty("trigger", p.trigger);
    return card;
}

// Opens the editor on a template. The save id decides the effect: the template's own id replaces
// it, a new id adds another one.
void NoteTemplateLibraryScreen::openEditor(const NoteTemplate& start, const QString& saveId)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    if (!nav)
        return;
    // The result can arrive after this screen is gone, so the callback checks a guarded pointer
    // instead of capturing this.
    QPointer<NoteTemplateLibraryScreen> self(this);
    nav->push(new NoteTemplateEditorScreen(start, saveId, _store), [self](std::optional<QVariant> result) {
        // The editor gives true only after a successful save. Leaving it in another way changes
        // nothing in the store, so no reload is needed.
        if (self && result && result->toBool())
            self->load();
    });
}

// Keeping the id is what makes an edited shipped template the clinic's version of it.
void NoteTemplateLibraryScreen::edit(const NoteTemplate& t) { openEditor(t, t.id); }

void NoteTemplateLibraryScreen::duplicate(const NoteTemplate& t)
{
    // Shipped ids count as taken even when they are not in the list, because a copy saved under
    // one would be treated as a version of that shipped template.
    QSet<QString> taken(ShippedNoteTemplates::ids().cbegin(), ShippedNoteTemplates::ids().cend());
    if (_templates)
        for (const NoteTemplate& listed : *_templates)
            taken.insert(listed.id);
    // Only the title and the sections are carried over; the other members keep their defaults. The
    // copy is not stored until it is saved in the editor.
    NoteTemplate copy;
    copy.title = t.title + QStringLiteral(" (copy)");
    copy.sections = t.sections;
    copy.id = NoteTemplateStore::uniqueId(t.title + QStringLiteral(" copy"), taken);
    openEditor(copy, copy.id);
}

void NoteTemplateLibraryScreen::deleteTemplate(const NoteTemplate& t)
{
    // Under a shipped id, deleting removes just the clinic's version and the shipped one shows
    // again, so the dialog speaks of restoring. Under any other id the template is gone.
    const bool restores = ShippedNoteTemplates::isShippedId(t.id);
    auto* keep = new ClinicalButton(QStringLiteral("Keep it"), ClinicalButtonVariant::secondary);
    auto* confirm = new ClinicalButton(restores ? QStringLiteral("Restore") : QStringLiteral("Delete"), ClinicalButtonVariant::destructive);
    // The answer comes after this method has returned, when t may no longer exist, so the callback
    // takes a copy of the id.
    const QString id = t.id;
    ClinicalDialog* dialog = showClinicalDialog(
        this, (restores ? QStringLiteral("Restore the original ") : QStringLiteral("Delete ")) + t.title + u'?',
        ClinicalDialogKind::destructive, {keep, confirm},
        restores ? QStringLiteral("Your changes to this template are discarded and the version shipped with the app comes back.")
                 : QStringLiteral("This template is removed. Notes already written with it are not affected."),
        nullptr, [this, id](std::optional<QVariant> result) {
            // Closing the dialog without pressing a button gives no result and counts as keeping
            // the template.
            if (!result || !result->toBool())
                return;
            auto store = _store;
            // After a failed delete the list stays as it was, and so does the card.
            UiTask::run(this, [store, id] { store->deleteTemplate(id); }, [this](UiTask::Outcome<void> outcome) {
                if (outcome.ok())
                    load();
            });
        });
    if (dialog) {
        // The value passed to popRouteOf() is the result that the callback above receives.
        keep->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        confirm->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

// Takes the complete new list, not a change to it: a phrase left out of it is deleted. _phrases
// itself is not touched here; it changes when load() reads the stored list back.
void NoteTemplateLibraryScreen::storePhrases(QList<KeyPhrase> phrases)
{
    auto store = _store;
    UiTask::run(this, [store, phrases] { store->savePhrases(phrases); }, [this](UiTask::Outcome<void> outcome) {
        if (outcome.ok())
            load();
    });
}

void NoteTemplateLibraryScreen::deletePhrase(const KeyPhrase& phrase)
{
    QList<KeyPhrase> kept;
    // The trigger identifies a phrase, so the text is not compared. The list is taken from the
    // latest load, not from the time the card was built.
    for (const KeyPhrase& p : _phrases)
        if (p.trigger != phrase.trigger)
            kept.append(p);
    storePhrases(std::move(kept));
}

// With a phrase it edits that one, without one it adds a new one. The same dialog serves both, and
// the callback tells them apart by the captured optional.
void NoteTemplateLibraryScreen::editPhrase(std::optional<KeyPhrase> phrase)
{
    auto* word = new ClinicalTextField(QStringLiteral("Short word"));
    word->setHintText(QStringLiteral("gargle"));
    word->setObjectName(QStringLiteral("note-template-phrase-word"));
    auto* becomes = ClinicalTextField::multiline(QStringLiteral("Becomes"), 5, 2, QStringLiteral("Warm saline gargles three times a day"));
    becomes->setObjectName(QStringLiteral("note-template-phrase-text"));
    if (phrase) {
        word->setText(phrase->trigger);
        becomes->setText(phrase->text);
    }
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    save->setObjectName(QStringLiteral("note-template-phrase-save"));
    // The fields belong to the dialog and may be gone when the callback runs. A guarded pointer
    // then reads as empty text.
    QPointer<ClinicalTextField> wordField(word), textField(becomes);
    ClinicalDialog* dialog = showClinicalDialog(
        this, phrase ? QStringLiteral("Edit ") + phrase->trigger : QStringLiteral("Add a phrase"), ClinicalDialogKind::information,
        {cancel, save}, QStringLiteral("Type ; then the short word, then a space, and the text below takes its place."),
        ShellWidgets::column({word, becomes}, 12), [this, phrase, wordField, textField](std::optional<QVariant> result) {
            // The short word is normalised before it is compared, so that it is matched in the
            // form in which it will be stored.
            const KeyPhrase typed{KeyPhrase::normaliseTrigger(wordField ? wordField->text() : QString()),
                                  textField ? textField->text() : QString()};
            // Nothing is stored on cancel, on closing, or when the typed phrase is not usable.
            if (!result || !result->toBool() || !typed.isUsable())
                return;
            // Drops the phrase being edited and any other with the new trigger, so that one entry
            // is left for it. Changing gargle to rinse where rinse already exists removes both old
            // entries and adds the new rinse.
            QList<KeyPhrase> next;
            for (const KeyPhrase& p : _phrases)
                if (p.trigger != typed.trigger && !(phrase && p.trigger == phrase->trigger))
                    next.append(p);
            next.append(typed);
            // The new phrase was appended at the end, so sorting puts an edited or added one in
            // its place by trigger.
            std::stable_sort(next.begin(), next.end(),
                             [](const KeyPhrase& a, const KeyPhrase& b) { return TextUtils::lessUtf16(a.trigger, b.trigger); });
            storePhrases(std::move(next));
        });
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        save->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
        word->setFocus();
    }
}
