/*
 * Shows the clinic's privacy notice and lets its statements and second language be edited. The
 * page is drawn from a few members (_notice, _saving, _failedItem, _languageFailed): code changes
 * them and then calls rebuild(), which makes the content anew. An edit runs from a button to a
 * dialog, from there to saveItem() or saveLanguage(), and on to store(). store() shows the new
 * notice before it is written and puts the previous one back if the write fails.
 */
#include "screens/privacy/privacy_notice_screen.h"

#include "screens/shell_widgets.h"
#include "services/privacy/privacy_notice_store.h"
#include "runtime/ui_task.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

namespace {
const QString kNotSaved = QStringLiteral("This change was not saved. The notice is as it was before; try again.");
}

PrivacyNoticeScreen::PrivacyNoticeScreen(QWidget* parent) : PrivacyNoticeScreen(Options(), parent) {}

PrivacyNoticeScreen::PrivacyNoticeScreen(Options options, QWidget* parent) : QWidget(parent), _o(std::move(options))
{
    // Options left empty are filled in here, so the rest of the class uses the store and the date
    // function without testing them.
    if (!_o.store)
        _o.store = &PrivacyNoticeStore::shared();
    if (!_o.today)
        _o.today = [] { return QDate::currentDate(); };
    setObjectName(QStringLiteral("privacy-notice-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    _header = new ClinicalPageHeader(QStringLiteral("Privacy notice"));
    _header->setEyebrow(QStringLiteral("Settings"));
    _header->setSubtitle(QStringLiteral("What this clinic tells patients it does with their record."));
    page->setHeader(_header);
    page->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // _notice is still empty, so this draws the progress indicator; load() replaces it when its
    // result arrives.
    rebuild();
    load();
}

// Reads the notice through UiTask and redraws. The task gets the store pointer and not `this`, so
// the read itself touches no widget.
void PrivacyNoticeScreen::load()
{
    PrivacyNoticeStore* store = _o.store;
    UiTask::run(
        this, [store] { return store->load(); },
        [this](UiTask::Outcome<PrivacyNotice> outcome) {
            // A failed read falls back to the built-in notice, so after loading there is a notice
            // to show and edit in either case.
            _notice = outcome.ok() ? *outcome.value : PrivacyNotice::builtIn();
            rebuild();
            Q_EMIT loaded();
        });
}

// Replaces everything below the header with widgets made from the current members. Widgets read
// those members only while they are built, so a changed flag or text stays unseen until the next
// call.
void PrivacyNoticeScreen::rebuild()
{
    // The old content stays alive until the event loop runs again, so it is removed from the
    // layout and hidden now. Deferring the deletion also keeps a widget from being destroyed while
    // one of its own handlers is still running.
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    if (!_notice) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
        _body->addWidget(_content);
        return;
    }
    _header->setSubtitle(QStringLiteral("Version ") + _notice->version + QStringLiteral(". Editing any item stamps a new one."));
    const QString language = _notice->localLanguage;
    auto* choose = new ClinicalButton(QStringLiteral("Choose the second language"), ClinicalButtonVariant::secondary,
                                      [this] { editLanguage(); });
    choose->setObjectName(QStringLiteral("privacy-notice-language"));
    choose->setIcon(ClinicalIcon::translate);
    // Disabled while a statement is being saved; the rebuild at the end of that save enables it
    // again.
    choose->setEnabled(!_saving);
    QList<QWidget*> languageParts{ShellWidgets::row({choose})};
    // Set by store() when a language save fails and cleared when the next save of either kind
    // starts.
    if (_languageFailed) {
        auto* failed = ShellWidgets::text(QStringLiteral("The language was not saved. Try again."), ShellWidgets::Role::small);
        failed->setObjectName(QStringLiteral("privacy-notice-language-failed"));
        languageParts.append(failed);
    }
    auto* languageSection = new ClinicalSection(QStringLiteral("Second language"), ShellWidgets::column(languageParts, 8));
    languageSection->setObjectName(QStringLiteral("privacy-notice-language-section"));
    languageSection->setDescription(language.isEmpty()
                                        ? QStringLiteral("Not set. Patients see the English column only.")
                                        : QStringLiteral("Patients see English and ") + language + QStringLiteral("."));
    QList<QWidget*> parts{languageSection};
    // The position in the list is what identifies a statement from here on: the card, its dialog,
    // the save and the failure mark all use it. The third statement has index 2 and its button is
    // named "privacy-notice-edit-2".
    for (int i = 0; i < _notice->items.size(); ++i)
        parts.append(itemCard(i, _notice->items.at(i)));
    _content = ShellWidgets::column(parts, 12);
    _body->addWidget(_content);
}

// Builds the card of one statement: heading, English text, then either the second-language text or
// a chip saying it is missing, the edit button, and a failure line if the last save of this
// statement did not succeed.
QWidget* PrivacyNoticeScreen::itemCard(int index, const PrivacyNoticeItem& item)
{
    QList<QWidget*> lines{ShellWidgets::text(item.heading, ShellWidgets::Role::label),
                          ShellWidgets::text(item.body, ShellWidgets::Role::body)};
    if (!item.bodyLocal.isEmpty()) {
        auto* local = ShellWidgets::text(item.bodyLocal, ShellWidgets::Role::body);
        local->setObjectName(QStringLiteral("privacy-notice-local"));
        lines.append(local);
    } else {
        const QString language = _notice->localLanguage;
        auto* chip = new ClinicalStatusChip(language.isEmpty() ? QStringLiteral("English only")
                                                               : QStringLiteral("Not written in ") + language + QStringLiteral(" yet"),
                                            ClinicalStatusTone::neutral);
        chip->setObjectName(QStringLiteral("privacy-notice-chip"));
        lines.append(ShellWidgets::row({chip}));
    }
    auto* edit = new ClinicalButton(QStringLiteral("Edit this"), ClinicalButtonVariant::quiet, [this, index] { editItem(index); });
    edit->setObjectName(QStringLiteral("privacy-notice-edit-") + QString::number(index));
    edit->setIcon(ClinicalIcon::edit);
    edit->setEnabled(!_saving);
    lines.append(ShellWidgets::row({edit}));
    // An empty _failedItem equals no index, so without a failure no card shows the line.
    if (_failedItem == index) {
        auto* failed = ShellWidgets::text(kNotSaved, ShellWidgets::Role::small);
        failed->setObjectName(QStringLiteral("privacy-notice-save-failed"));
        lines.append(failed);
    }
    auto* card = new ClinicalCard(ShellWidgets::column(lines, 6));
    card->setObjectName(QStringLiteral("privacy-notice-item-") + QString::number(index));
    card->setSemanticLabel(item.heading);
    return card;
}

// Opens the form for one statement. Nothing in the notice changes until Save is pressed and the
// dialog's result reaches saveItem().
void PrivacyNoticeScreen::editItem(int index)
{
    // The dialog opens only for a statement that exists, and not while another statement's save is
    // still running.
    if (!_notice || _saving || index < 0 || index >= _notice->items.size())
        return;
    const PrivacyNoticeItem item = _notice->items.at(index);
    const QString language = _notice->localLanguage;
    auto* english = new ClinicalTextField(QStringLiteral("What the notice says"));
    english->setObjectName(QStringLiteral("privacy-notice-body"));
    english->setLines(3, 8);
    english->setText(item.body);
    auto* local = new ClinicalTextField(language.isEmpty() ? QStringLiteral("The same, in the clinic's second language")
                                                           : QStringLiteral("The same, in ") + language);
    local->setObjectName(QStringLiteral("privacy-notice-body-local"));
    local->setLines(3, 8);
    local->setHintText(QStringLiteral("Left blank until the clinic writes it"));
    local->setText(item.bodyLocal);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    // The result arrives after this method has returned, when the fields or the whole screen may
    // already be gone. QPointer turns null in that case, where a plain pointer would dangle.
    QPointer<ClinicalTextField> e(english), l(local);
    QPointer<PrivacyNoticeScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, item.heading, ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("Saving any change stamps a new version on the notice. Consents already taken keep pointing at the "
                       "version that was in force when they were taken."),
        ShellWidgets::column({english, local}, 12), [self, index, e, l](std::optional<QVariant> result) {
            // Only Save sends true. Cancel sends false, and a dialog closed with no result leaves
            // the optional empty; both end here without a change.
            if (!self || !result || !result->toBool())
                return;
            self->saveItem(index, e ? e->text() : QString(), l ? l->text() : QString());
        });
    // The buttons are handed to the dialog when it is created, but their handlers need the dialog
    // to close it, so they are attached afterwards. The value given to popRouteOf() is what the
    // result handler above receives.
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        save->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

// Works like editItem() with a single field: the dialog answers true or false, and only true goes
// on to saveLanguage().
void PrivacyNoticeScreen::editLanguage()
{
    if (!_notice || _saving)
        return;
    auto* field = new ClinicalTextField(QStringLiteral("Language"));
    field->setObjectName(QStringLiteral("privacy-notice-language-field"));
    field->setHintText(QStringLiteral("हिन्दी"));
    field->setText(_notice->localLanguage);
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* save = new ClinicalButton(QStringLiteral("Save"), ClinicalButtonVariant::primary);
    QPointer<ClinicalTextField> f(field);
    QPointer<PrivacyNoticeScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("The clinic's second language"), ClinicalDialogKind::form, {cancel, save},
        QStringLiteral("Written as patients read it — हिन्दी, मराठी, தமிழ். This is the heading printed above the second "
                       "column of the notice."),
        field, [self, f](std::optional<QVariant> result) {
            if (!self || !result || !result->toBool())
                return;
            self->saveLanguage(f ? f->text() : QString());
        });
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        // Shared by the Save button and by submitting the text field, so both close the dialog
        // with the same result.
        auto submit = [dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); };
        save->setOnPressed(submit);
        field->setOnSubmitted([submit](const QString&) { submit(); });
    }
}

// Builds the changed notice and passes it to store() along with the old one. The heading is
// carried over, as the form edits only the two texts; both are trimmed, so a translation of blanks
// counts as not written.
void PrivacyNoticeScreen::saveItem(int index, const QString& body, const QString& bodyLocal)
{
    // Tested again although editItem() did so, because the notice and the saving flag can change
    // while the dialog is open.
    if (!_notice || _saving || index < 0 || index >= _notice->items.size())
        return;
    const PrivacyNotice previous = *_notice;
    PrivacyNotice next = previous;
    next.items[index] = PrivacyNoticeItem{previous.items.at(index).heading, body.trimmed(), bodyLocal.trimmed()};
    // The version is the day of the edit: a statement saved on 5 March 2024 gives "2024-03-05".
    next.version = _o.today().toString(QStringLiteral("yyyy-MM-dd"));
    store(next, index, previous);
}

// Changes only the language name; statements and version carry over. Blank input trims to an empty
// name, which the page shows as "Not set".
void PrivacyNoticeScreen::saveLanguage(const QString& language)
{
    if (!_notice)
        return;
    const PrivacyNotice previous = *_notice;
    PrivacyNotice next = previous;
    next.localLanguage = language.trimmed();
    // No item index tells store() that this is a language save, which decides where a failure is
    // shown.
    store(next, std::nullopt, previous);
}

// Common end of both kinds of save. `item` holds the statement's index, or nothing for the
// language; `previous` is the notice to return to if the write fails.
void PrivacyNoticeScreen::store(const PrivacyNotice& next, std::optional<int> item, const PrivacyNotice& previous)
{
    // The new notice shows at once; a statement save disables the edit buttons until it ends.
    _notice = next;
    // Marks of an earlier failure are cleared before the redraw, so an old message does not stand
    // beside a new attempt.
    _failedItem.reset();
    _languageFailed = false;
    if (item)
        _saving = true;
    // Comes after the notice and the flags are set, since the buttons take their enabled state
    // from _saving as they are built.
    rebuild();
    PrivacyNoticeStore* st = _o.store;
    // The write works on its own copy of the notice, so later changes to _notice cannot alter what
    // is being saved.
    UiTask::run(
        this, [st, next] { st->save(next); },
        [this, item, next, previous](UiTask::Outcome<void> outcome) {
            // Cleared on success and on failure alike, and before the redraw below; otherwise the
            // edit buttons would stay disabled.
            if (item)
                _saving = false;
            if (outcome.ok()) {
                if (item)
                    ClinicalSnackbar::show(this, QStringLiteral("Saved as version ") + next.version + QStringLiteral("."),
                                           ClinicalStatusTone::success);
            } else {
                // Nothing was stored: show what is, and say so beside what was being changed.
                _notice = previous;
                if (item)
                    _failedItem = item;
                else
                    _languageFailed = true;
            }
            // Needed on both outcomes: it enables the buttons again, and after a failure it also
            // brings back the old text with its message. saveFinished() follows, so a listener
            // finds the page already up to date.
            rebuild();
            Q_EMIT saveFinished();
        });
}
