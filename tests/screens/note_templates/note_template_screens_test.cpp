// The note template screens driven through their widgets over the database service's
// encrypted clinic database and the program's own note template composition: the library
// reached from the settings page, the editor, and the fill screen. With
// HALVYRA_SCREENSHOT_DIR set, the screens are also rendered there.

#include "services/visits/note_template_devices.h"

#include "runtime/state_error.h"
#include "screens/meltaris_app.h"
#include "screens/note_templates/note_template_editor_screen.h"
#include "screens/note_templates/note_template_library_screen.h"
#include "screens/note_templates/note_template_screen.h"
#include "services/visits/shipped_note_templates.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_plain_text_edit.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QThreadPool>
#include <QCalendarWidget>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace note_template_test;

namespace {

// Finds a button by its exact label among those visible below root, and returns null when there is
// none. A null root is accepted, so press(cardOf(...), ...) with a missing card ends as a reported
// failure and not as a crash.
ClinicalButton* button(QWidget* root, const QString& label)
{
    if (!root)
        return nullptr;
    for (ClinicalButton* b : root->findChildren<ClinicalButton*>())
        if (b->label() == label && b->isVisibleTo(root->window()) && !b->isHidden())
            return b;
    return nullptr;
}

// Gathers the texts of the visible labels with that object name. A null QString() as the name
// matches every label, which is how the dialog checks look for a title among all of a dialog's
// texts. The root must not be null.
QStringList visibleLabels(QWidget* root, const QString& objectName)
{
    QStringList out;
    for (ClinicalTextLabel* l : root->findChildren<ClinicalTextLabel*>(objectName))
        if (l->isVisibleTo(root->window()))
            out.append(l->text());
    return out;
}

// Presses the button of that label below `root`; a missing one fails the test.
void press(QWidget* root, const QString& label)
{
    ClinicalButton* b = button(root, label);
    if (!b) {
        // ADD_FAILURE marks the test as failed but does not stop it, so the lines after a missing
        // button still run; the return keeps this function from using the null pointer.
        ADD_FAILURE() << "no button " << label.toStdString();
        return;
    }
    b->activate();
}

// Sends real key events, where setText() would replace the text in one go, so input passes through
// the field's own key handling. Fields have either a one-line or a multi-line editor, and the one
// that exists gets the focus first.
void type(ClinicalTextField* field, const QString& text)
{
    QWidget* editor = field->lineEditor() ? static_cast<QWidget*>(field->lineEditor()) : field->multilineEditor();
    editor->setFocus();
    QTest::keyClicks(editor, text);
}

// Gives each test one device with its own database, a template store over it, and a window with a
// navigator. Changes made through the store can therefore be checked through the settings of
// device a. The second device stays null until a test creates it.
class NoteTemplateScreensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The clock stands still at 05:00 UTC on 5 March 2026 unless a test moves it, so times
        // taken from it do not depend on when the tests run.
        clock->set(Instant::fromUtc(2026, 3, 5, 5, 0, 0));
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers);
        store = NoteTemplateServices::forLocalDb(*a->service);
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        scope = new AppThemeScope(window.get(), 0, false);
        // An empty page lies at the bottom of the navigator, so there is a route left when a
        // screen pushed by a test closes. It also serves as the caller for
        // NoteTemplateScreen::open().
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        // The order matters: the window goes first so that its screens start no new reads, then
        // queued events are handled, then running work is waited for, and only then are the
        // devices closed. Resetting b does nothing in tests that never made it.
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();  // the page's reads end before the clinic goes
        b.reset();
        a.reset();
    }

    NoteTemplateLibraryScreen* openLibrary()
    {
        auto* library = new NoteTemplateLibraryScreen(store);
        nav->push(library);
        // A screen starts without templates and gets them later, so callers may use templates()
        // only after this wait. The extra round of events afterwards lets work queued by the load
        // finish before cards are looked up.
        waitUntil([library] { return library->templates().has_value(); });
        QCoreApplication::processEvents();
        return library;
    }
    // Waits for the library's next load after an action.
    template <typename Action>
    void andReload(NoteTemplateLibraryScreen* library, Action action)
    {
        // The connection is made before the action runs, so a load that finishes during the action
        // is not missed. It is cut again afterwards because the handler refers to this local flag.
        bool done = false;
        auto c = QObject::connect(library, &NoteTemplateLibraryScreen::loaded, [&] { done = true; });
        action();
        waitUntil([&] { return done; });
        QObject::disconnect(c);
        QCoreApplication::processEvents();
    }
    // All cards share one object name, so the template is told apart by the id in the card's
    // property. Null means that no visible card has that id, which the tests also use to show that
    // a template is gone.
    QWidget* cardOf(NoteTemplateLibraryScreen* library, const QString& id)
    {
        for (QWidget* card : library->findChildren<QWidget*>(QStringLiteral("note-template-card")))
            if (card->property("templateId").toString() == id && card->isVisibleTo(window.get()))
                return card;
        return nullptr;
    }
    // Null when the top route is not a dialog, so a test can check for null to learn whether a
    // dialog opened at all.
    ClinicalDialog* topDialog() { return qobject_cast<ClinicalDialog*>(nav->topRoute()); }
    void saveAndWait(NoteTemplateEditorScreen* editor)
    {
        bool finished = false;
        auto c = QObject::connect(editor, &NoteTemplateEditorScreen::saveFinished, [&] { finished = true; });
        // A successful save closes the editor, which may be destroyed before this function looks
        // at it again. The guarded pointer turns null in that case, so the wait ends on either the
        // signal or the destruction, and the editor is touched afterwards only if it still exists.
        QPointer<NoteTemplateEditorScreen> alive(editor);
        editor->saveButton()->activate();
        waitUntil([&] { return finished || !alive; });
        if (alive)
            QObject::disconnect(c);
        QCoreApplication::processEvents();
    }
    void shot(const QString& name, QWidget* what = nullptr)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        QTest::qWait(0);
        (what ? what : window.get())->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    // Members are destroyed in reverse order, so the folder is removed after the devices whose
    // databases lie in it.
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Both device ids are known from the start, although the second device is created only in the
    // test that sends it an event.
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
    std::shared_ptr<NoteTemplateStore> store;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
};

// An unknown id gives an empty template instead of a failure, so a mistyped id shows up later as
// missing prompts or fields.
NoteTemplate shippedNamed(const QString& id)
{
    for (const NoteTemplate& t : ShippedNoteTemplates::all())
        if (t.id == id)
            return t;
    return {};
}

}  // namespace

TEST_F(NoteTemplateScreensTest, SettingsOpenTheLibraryAndADuplicateReachesAnotherDevice)
{
    // Settings → Note templates, as staff reach it.
    MeltarisApp::Callbacks callbacks;
    // The app gets the same store as the fixture but brings its own window and navigator, which is
    // why this test goes through app.navigator() and not nav.
    callbacks.noteTemplates = store;
    MeltarisApp app(callbacks);
    app.resize(1280, 900);
    app.show();
    app.openFromHome(QStringLiteral("settings"));
    ClinicalCard* entry = nullptr;
    // The tile is looked up anew on each try, because it may not exist or may not be enabled yet
    // when the page first opens; entry keeps the last result for the press below.
    waitUntil([&] {
        entry = app.navigator()->topRoute()->findChild<ClinicalCard*>(QStringLiteral("settings-tile-note-templates"));
        return entry && entry->isEnabled() && entry->isVisibleTo(&app);
    });
    entry->activate();
    auto* library = qobject_cast<NoteTemplateLibraryScreen*>(app.navigator()->topRoute());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->property("route").toString(), QStringLiteral("/note-templates"));
    waitUntil([library] { return library->templates().has_value(); });
    QCoreApplication::processEvents();
    ASSERT_EQ(library->templates()->size(), 8);
    EXPECT_EQ(visibleLabels(library, QStringLiteral("note-template-prompt-count")).first(), QStringLiteral("12 prompts"));
    QWidget* opd = cardOf(library, QStringLiteral("opd-general"));
    ASSERT_NE(opd, nullptr);
    EXPECT_EQ(opd->findChild<ClinicalStatusChip*>()->label(), QStringLiteral("Shipped"));
    // A shipped template has nothing of the clinic's to delete, so its card carries no Delete
    // button. The copy made below does have one.
    EXPECT_EQ(button(opd, QStringLiteral("Delete General OPD")), nullptr);

    // Duplicate "General OPD", add a prompt to Plan, save.
    press(opd, QStringLiteral("Duplicate General OPD"));
    auto* editor = qobject_cast<NoteTemplateEditorScreen*>(app.navigator()->topRoute());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("General OPD (copy)"));
    // The id comes from the new name, not from the source's id "opd-general": "General OPD (copy)"
    // is put in lower case, loses its brackets and gets hyphens for spaces, which makes
    // "general-opd-copy".
    EXPECT_EQ(editor->compile().id, QStringLiteral("general-opd-copy"));
    editor->addButton(QStringLiteral("plan"))->activate();
    auto* draft = editor->drafts(QStringLiteral("plan")).last();
    EXPECT_EQ(draft->linkId, QStringLiteral("p0"));
    type(draft->prompt, QStringLiteral("Diet"));
    shot(QStringLiteral("note_template_editor"), &app);
    // andReload() is the outer call, so it is already listening when the save starts; the library
    // may reload before saveAndWait() has returned.
    andReload(library, [&] { saveAndWait(editor); });
    EXPECT_EQ(app.navigator()->topRoute(), library);
    ClinicalSnackbarController* snack = ClinicalSnackbar::current(library);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->widget()->message(), QStringLiteral("Template saved."));

    QWidget* copy = cardOf(library, QStringLiteral("general-opd-copy"));
    ASSERT_NE(copy, nullptr);
    // The clinic's own template comes ahead of the shipped ones, so the copy is first.
    EXPECT_EQ(library->templates()->first().title, QStringLiteral("General OPD (copy)"));
    EXPECT_EQ(copy->findChild<ClinicalStatusChip*>()->label(), QStringLiteral("Yours"));
    EXPECT_NE(button(copy, QStringLiteral("Delete General OPD (copy)")), nullptr);
    const auto stored = a->service->getSetting(QStringLiteral("template_note_general-opd-copy"));
    ASSERT_TRUE(stored.has_value());
    // The prompt is stored with its link id, text and type only; a typed-text prompt without
    // choices or a unit writes no empty entries for them.
    EXPECT_TRUE(stored->contains(QStringLiteral("{\"linkId\":\"p0\",\"text\":\"Diet\",\"type\":\"string\"}")));
    shot(QStringLiteral("note_template_library"), &app);

    // The outbox event, applied to a second device, lists the same template there.
    const QList<SyncEventRecord> events = a->outboxEvents(QStringLiteral("template_note_general-opd-copy"));
    // One save makes one event for this key. With more than one, sending only the first to the
    // other device would prove less.
    ASSERT_EQ(events.size(), 1);
    b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"), QStringLiteral("DEVB5678"), clock, peers);
    EXPECT_EQ(b->receive(events.first(), QStringLiteral("DEVA1234"), peers), SyncApplyOutcome::applied);
    // This store only lists templates, so it gets the two reading functions and a null third
    // dependency. Both read from device b, so what it lists can only have come through the applied
    // event.
    NoteTemplateStore onB({[this] { return b->service->getSharedSettings(); },
                           [this](const QString& key) { return b->service->getSetting(key); }, nullptr});
    const QList<NoteTemplate> there = onB.all();
    // The 8 shipped templates plus the copy make 9, and the copy stands first here too, equal in
    // content to the one on device a.
    ASSERT_EQ(there.size(), 9);
    EXPECT_EQ(there.first(), store->all().first());

    // Duplicating the shipped template again offers the next id.
    press(cardOf(library, QStringLiteral("opd-general")), QStringLiteral("Duplicate General OPD"));
    editor = qobject_cast<NoteTemplateEditorScreen*>(app.navigator()->topRoute());
    ASSERT_NE(editor, nullptr);
    // The name is again "General OPD (copy)", but its id is taken by the stored copy, so "-2" is
    // added and the earlier copy is not overwritten.
    EXPECT_EQ(editor->compile().id, QStringLiteral("general-opd-copy-2"));
    // Escape leaves the editor without storing anything.
    QTest::keyClick(editor, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.navigator()->topRoute(), library);
    EXPECT_FALSE(a->service->getSetting(QStringLiteral("template_note_general-opd-copy-2")).has_value());
}

TEST_F(NoteTemplateScreensTest, EditingAShippedTemplateAndRestoringIt)
{
    auto* library = openLibrary();
    press(cardOf(library, QStringLiteral("follow-up")), QStringLiteral("Edit Follow-up"));
    auto* editor = qobject_cast<NoteTemplateEditorScreen*>(nav->topRoute());
    ASSERT_NE(editor, nullptr);
    // The shipped link ids stay; the first new prompt is p0.
    QStringList ids;
    for (const auto* d : editor->drafts(QStringLiteral("subjective")))
        ids.append(d->linkId);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("progress"), QStringLiteral("compliance"), QStringLiteral("new")}));
    EXPECT_EQ(editor->drafts(QStringLiteral("subjective")).first()->choices->text(),
              QStringLiteral("Improving, Unchanged, Worse, Resolved"));
    EXPECT_EQ(editor->drafts(QStringLiteral("subjective")).first()->remove->label(), QStringLiteral("Remove Since last visit"));
    editor->addButton(QStringLiteral("objective"))->activate();
    // Ids such as "progress" do not take part in the numbering, so the first prompt added to a
    // shipped template gets p0. Keeping the existing ids keeps each prompt's identity across the
    // edit.
    EXPECT_EQ(editor->drafts(QStringLiteral("objective")).last()->linkId, QStringLiteral("p0"));
    type(editor->drafts(QStringLiteral("objective")).last()->prompt, QStringLiteral("Pulse"));
    andReload(library, [&] { saveAndWait(editor); });

    // The edited template keeps the shipped id and takes the shipped one's place, now among the
    // clinic's own at the front. The new "Pulse" prompt is one of the 8 counted below.
    EXPECT_EQ(library->templates()->first().id, QStringLiteral("follow-up"));
    QWidget* ours = cardOf(library, QStringLiteral("follow-up"));
    EXPECT_EQ(ours->findChild<ClinicalStatusChip*>()->label(), QStringLiteral("Yours"));
    EXPECT_EQ(visibleLabels(ours, QStringLiteral("note-template-prompt-count")), QStringList{QStringLiteral("8 prompts")});

    // Deleting the clinic's version asks to restore the shipped one; "Keep it" changes nothing.
    press(ours, QStringLiteral("Delete Follow-up"));
    ClinicalDialog* dialog = topDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(visibleLabels(dialog, QString()).indexOf(QStringLiteral("Restore the original Follow-up?")), -1);
    press(dialog, QStringLiteral("Keep it"));
    QCoreApplication::processEvents();
    EXPECT_EQ(store->all().first().id, QStringLiteral("follow-up"));
    // The card is looked up again after the dialog was dismissed, so nothing depends on the
    // earlier pointer still being valid.
    press(cardOf(library, QStringLiteral("follow-up")), QStringLiteral("Delete Follow-up"));
    andReload(library, [&] { press(topDialog(), QStringLiteral("Restore")); });
    EXPECT_EQ(library->templates()->size(), 8);
    // The count stays at 8 because the clinic's version had replaced the shipped one and was not
    // added beside it. Once restored, Follow-up is back at index 1, marked as shipped.
    EXPECT_TRUE(library->templates()->at(1).shipped);
    EXPECT_EQ(library->templates()->at(1).id, QStringLiteral("follow-up"));
    // Deleting leaves the key in place with an empty value. A missing key would give an optional
    // without a value, which does not equal QString(), so this line would fail.
    EXPECT_EQ(a->service->getSetting(QStringLiteral("template_note_follow-up")), QString());

    // A template of the clinic's own is deleted with the other wording.
    NoteTemplate own{QStringLiteral("knee"), QStringLiteral("Knee"), {}, std::nullopt, false};
    store->save(own);
    // The template was saved straight through the store and not from a screen, so the library is
    // asked to load again before its card is looked for.
    andReload(library, [&] { library->load(); });
    EXPECT_EQ(visibleLabels(cardOf(library, QStringLiteral("knee")), QStringLiteral("note-template-prompt-count")),
              QStringList{QStringLiteral("0 prompts")});
    press(cardOf(library, QStringLiteral("knee")), QStringLiteral("Delete Knee"));
    EXPECT_NE(visibleLabels(topDialog(), QString()).indexOf(QStringLiteral("Delete Knee?")), -1);
    andReload(library, [&] { press(topDialog(), QStringLiteral("Delete")); });
    EXPECT_EQ(cardOf(library, QStringLiteral("knee")), nullptr);
}

TEST_F(NoteTemplateScreensTest, PhrasesAreAddedRenamedAndDeleted)
{
    auto* library = openLibrary();
    // Fills in the open phrase dialog and presses Save without waiting for a load. Callers that
    // expect a change wrap it in andReload(); the blank-text case does not, as nothing is stored
    // there.
    const auto fill = [&](const QString& word, const QString& text) {
        ClinicalDialog* dialog = topDialog();
        ASSERT_NE(dialog, nullptr);
        auto* w = dialog->findChild<ClinicalTextField*>(QStringLiteral("note-template-phrase-word"));
        auto* t = dialog->findChild<ClinicalTextField*>(QStringLiteral("note-template-phrase-text"));
        w->setText(word);
        t->setText(text);
        press(dialog, QStringLiteral("Save"));
    };
    press(library, QStringLiteral("Add a phrase"));
    andReload(library, [&] { fill(QStringLiteral(" Gar gle "), QStringLiteral("Warm saline gargles three times a day")); });
    ASSERT_EQ(library->phrases().size(), 1);
    // The short word is cleaned before it is stored: " Gar gle " loses its spaces, inside as well
    // as outside, and its capital, giving "gargle".
    EXPECT_EQ(library->phrases().first().trigger, QStringLiteral("gargle"));
    EXPECT_NE(button(library, QStringLiteral("Edit ;gargle")), nullptr);
    press(library, QStringLiteral("Add a phrase"));
    andReload(library, [&] { fill(QStringLiteral("ant"), QStringLiteral("Antacid after meals")); });
    EXPECT_EQ(library->phrases().first().trigger, QStringLiteral("ant"));  // sorted by trigger
    shot(QStringLiteral("note_template_phrases"));

    // A blank text stores nothing.
    press(library, QStringLiteral("Add a phrase"));
    fill(QStringLiteral("empty"), QStringLiteral("   "));
    QCoreApplication::processEvents();
    EXPECT_EQ(store->phrases().size(), 2);

    // Renaming gargle to saline leaves one phrase, saline. The dialog's title names the bare
    // short word; the ";" is only on the card's button.
    press(library, QStringLiteral("Edit ;gargle"));
    ASSERT_NE(topDialog(), nullptr);
    const QStringList titles = visibleLabels(topDialog(), QString());
    EXPECT_NE(titles.indexOf(QStringLiteral("Edit gargle")), -1);
    EXPECT_EQ(titles.indexOf(QStringLiteral("Edit ;gargle")), -1);
    // The short word identifies a phrase, so a rename has to remove the old entry as well as write
    // the new one; otherwise gargle and saline would both be listed.
    andReload(library, [&] { fill(QStringLiteral("saline"), QStringLiteral("Warm saline gargles three times a day")); });
    QStringList triggers;
    for (const KeyPhrase& p : store->phrases())
        triggers.append(p.trigger);
    EXPECT_EQ(triggers, (QStringList{QStringLiteral("ant"), QStringLiteral("saline")}));

    andReload(library, [&] { press(library, QStringLiteral("Delete ;ant")); });
    // All phrases share one setting as a JSON list, so deleting one rewrites the list with the
    // rest. The exact text also shows that renamed gargle left nothing behind.
    EXPECT_EQ(a->service->getSetting(QStringLiteral("template_phrases")),
              QStringLiteral("[{\"trigger\":\"saline\",\"text\":\"Warm saline gargles three times a day\"}]"));
}

TEST_F(NoteTemplateScreensTest, TheEditorBuildsPromptsFromItsDrafts)
{
    NoteTemplate start{QStringLiteral("t"), QStringLiteral("Mine"), {}, std::nullopt, false};
    // The ids are out of order on purpose: the last prompt is p0, so numbering on from the last
    // one would give p1 again. The next prompt must get p2, beyond the highest in use.
    start.sections = {{QStringLiteral("plan"),
                       {{QStringLiteral("p1"), QStringLiteral("A"), NoteTemplateFieldType::text, {}, {}},
                        {QStringLiteral("p0"), QStringLiteral("B"), NoteTemplateFieldType::text, {}, {}}}}};
    auto* editor = new NoteTemplateEditorScreen(start, QStringLiteral("t"), store);
    nav->push(editor);
    EXPECT_EQ(editor->add(QStringLiteral("subjective")).linkId, QStringLiteral("p2"));
    // A section explains itself only while it has no prompts: objective is still empty here, while
    // subjective has just been given one.
    EXPECT_EQ(editor->sectionBlock(QStringLiteral("objective"))->showsDescription(), true);
    EXPECT_FALSE(editor->sectionBlock(QStringLiteral("subjective"))->showsDescription());
    editor->remove(QStringLiteral("subjective"), 0);
    EXPECT_EQ(editor->add(QStringLiteral("subjective")).linkId, QStringLiteral("p3"));  // p2 is not handed out again

    auto& choice = *editor->drafts(QStringLiteral("subjective")).last();
    type(choice.prompt, QStringLiteral(" Progress "));
    // Emitting the dropdown's signal stands in for a user's pick and runs the same handler,
    // without opening the popup. The number is the position in the list of answer types.
    Q_EMIT choice.answeredWith->dropdown()->activated(1);  // "One of a list"
    EXPECT_FALSE(choice.choices->isHidden());
    // Choices are split at commas, trimmed, and dropped when blank, so this text yields exactly
    // "Improving" and "Worse", as the compiled item below shows.
    choice.choices->setText(QStringLiteral(",Improving,, Worse ,"));
    QCoreApplication::processEvents();
    EXPECT_EQ(button(editor, QStringLiteral("Remove Progress")), choice.remove.data());

    // The reference is used again after further prompts are added, even at the end of the test, so
    // add() must not move existing drafts in memory.
    auto& number = editor->add(QStringLiteral("objective"));
    number.prompt->setText(QStringLiteral("Weight"));
    Q_EMIT number.answeredWith->dropdown()->activated(3);  // "A number"
    number.unit->setText(QStringLiteral("kg"));
    Q_EMIT number.answeredWith->dropdown()->activated(0);  // back to "Typed text": no unit saved
    EXPECT_TRUE(number.unit->isHidden());
    EXPECT_EQ(number.unit->text(), QStringLiteral("kg"));

    auto& empty = editor->add(QStringLiteral("objective"));
    Q_EMIT empty.answeredWith->dropdown()->activated(2);  // "Any of a list" with no choices
    empty.prompt->setText(QStringLiteral("Signs"));
    editor->add(QStringLiteral("assessment"));  // blank: dropped

    const NoteTemplate built = editor->compile();
    // Three sections remain of the four that had drafts: assessment held only a blank prompt and
    // is left out altogether. They come out in the fixed order of the note, so plan is last
    // although its prompts were there first.
    ASSERT_EQ(built.sections.size(), 3);
    EXPECT_EQ(built.sections[0].linkId, QStringLiteral("subjective"));
    EXPECT_EQ(built.sections[0].items.first(),
              (NoteTemplateItem{QStringLiteral("p3"), QStringLiteral("Progress"), NoteTemplateFieldType::choice,
                                {QStringLiteral("Improving"), QStringLiteral("Worse")}, {}}));
    EXPECT_EQ(built.sections[1].items[0], (NoteTemplateItem{QStringLiteral("p4"), QStringLiteral("Weight"), NoteTemplateFieldType::text, {}, {}}));
    EXPECT_EQ(built.sections[1].items[1], (NoteTemplateItem{QStringLiteral("p5"), QStringLiteral("Signs"), NoteTemplateFieldType::multiChoice, {}, {}}));
    EXPECT_EQ(built.sections[2].linkId, QStringLiteral("plan"));
    // Switching back to a number brings "kg" back without typing it again. The hidden field keeps
    // its text, and compile() uses it only while the answer type has a unit.
    Q_EMIT number.answeredWith->dropdown()->activated(3);
    EXPECT_EQ(editor->compile().sections[1].items[0].unit, QStringLiteral("kg"));
}

TEST_F(NoteTemplateScreensTest, TheEditorRefusesWhatCannotBeSavedAndSaysWhenTheStoreFails)
{
    NoteTemplate start{QStringLiteral("t"), QStringLiteral("  "), {}, std::nullopt, false};
    auto* editor = new NoteTemplateEditorScreen(start, QStringLiteral("t"), store);
    nav->push(editor);
    // Both the name and the only prompt consist of spaces, so two checks would refuse this
    // template. The name is checked first; the prompt is reported once the name is filled in.
    editor->add(QStringLiteral("plan")).prompt->setText(QStringLiteral("  "));
    editor->saveButton()->activate();
    ASSERT_NE(topDialog(), nullptr);
    EXPECT_NE(visibleLabels(topDialog(), QString()).indexOf(QStringLiteral("Give the template a name")), -1);
    press(topDialog(), QStringLiteral("Close"));
    editor->nameField()->setText(QStringLiteral("Mine"));
    editor->saveButton()->activate();
    ASSERT_NE(topDialog(), nullptr);
    EXPECT_NE(visibleLabels(topDialog(), QString()).indexOf(QStringLiteral("Add at least one prompt")), -1);
    press(topDialog(), QStringLiteral("Close"));
    EXPECT_EQ(nav->topRoute(), editor);

    // A store that fails: the editor stays open, not saving, and says so.
    auto failing = std::make_shared<NoteTemplateStore>(NoteTemplateStore::Dependencies{});
    // A shipped template has a name and prompts, so it passes the editor's own checks and the save
    // really gets as far as the failing store.
    auto* second = new NoteTemplateEditorScreen(shippedNamed(QStringLiteral("procedure")), QStringLiteral("procedure"), failing);
    nav->push(second);
    // The editor is not closed after a failure, so this wait ends through saveFinished, which
    // therefore has to be sent for failed saves too.
    saveAndWait(second);
    EXPECT_EQ(nav->topRoute(), second);
    EXPECT_FALSE(second->isSaving());
    EXPECT_FALSE(second->saveButton()->isBusy());
    ClinicalSnackbarController* snack = ClinicalSnackbar::current(second);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->widget()->message(), QStringLiteral("The template was not saved. Try again."));
}

TEST_F(NoteTemplateScreensTest, AnEditedDentalTemplateStaysDentalAndADuplicateHasNoAvailability)
{
    auto* library = openLibrary();
    press(cardOf(library, QStringLiteral("dental-visit")), QStringLiteral("Edit Dental visit"));
    // Nothing is changed before saving. Storing the template as it is already makes it the
    // clinic's own, and the checks below show that this keeps it out of general use.
    andReload(library, [&] { saveAndWait(qobject_cast<NoteTemplateEditorScreen*>(nav->topRoute())); });
    const NoteTemplate edited = store->all().first();
    EXPECT_EQ(edited.id, QStringLiteral("dental-visit"));
    EXPECT_FALSE(edited.shipped);
    EXPECT_FALSE(edited.isAvailableInGeneral());

    press(cardOf(library, QStringLiteral("dental-visit")), QStringLiteral("Duplicate Dental visit"));
    auto* editor = qobject_cast<NoteTemplateEditorScreen*>(nav->topRoute());
    EXPECT_EQ(editor->compile().id, QStringLiteral("dental-visit-copy"));
    // A copy gets a new id and loses the availability of its source, whereas an edit under the
    // same id keeps it.
    EXPECT_FALSE(editor->compile().availabilityText.has_value());
}

TEST_F(NoteTemplateScreensTest, TheFillScreenComposesWhatWasAnswered)
{
    const NoteTemplate anc = shippedNamed(QStringLiteral("antenatal"));
    QDate initial, first, last;
    std::function<void(QDate)> pick;
    auto* fill = new NoteTemplateScreen(
        anc, [] { return QDate(2026, 3, 5); },
        [&](QWidget*, QDate i, QDate f, QDate l, std::function<void(QDate)> picked) {
            initial = i;
            first = f;
            last = l;
            pick = std::move(picked);
        });
    // The outer optional tells whether the screen has closed, the inner one whether it returned
    // anything. A cancelled screen would set the outer and leave the inner empty.
    std::optional<std::optional<QVariant>> closed;
    nav->push(fill, [&](std::optional<QVariant> result) { closed = result; });
    EXPECT_EQ(fill->fieldFor(QStringLiteral("gestation"))->label(), QStringLiteral("Gestation (weeks)"));
    QStringList chips;
    for (ClinicalChoiceChip* c : fill->chipsFor(QStringLiteral("movements")))
        chips.append(c->text());
    EXPECT_EQ(chips, (QStringList{QStringLiteral("Present"), QStringLiteral("Reduced"), QStringLiteral("Not yet felt")}));

    // LMP is a date field: the picker runs from 1 January five years back to 1 January next year.
    ClinicalTextField* lmp = fill->fieldFor(QStringLiteral("lmp"));
    // The field takes no typing, so its text can only come from the picker and is always written
    // in the one format, day first.
    EXPECT_TRUE(lmp->isReadOnly());
    fill->pickDate(QStringLiteral("lmp"));
    EXPECT_EQ(initial, QDate(2026, 3, 5));
    EXPECT_EQ(first, QDate(2021, 1, 1));
    EXPECT_EQ(last, QDate(2027, 1, 1));
    pick(QDate(2026, 3, 5));
    EXPECT_EQ(lmp->text(), QStringLiteral("05/03/2026"));

    // The quantity field lets through digits, ".", "/", space and "-" only.
    type(fill->fieldFor(QStringLiteral("weight")), QStringLiteral("6a2.5kg"));
    EXPECT_EQ(fill->fieldFor(QStringLiteral("weight"))->text(), QStringLiteral("62.5"));
    EXPECT_EQ(NoteTemplateScreen::quantityFilter(QStringLiteral("1/2 -x.3")), QStringLiteral("1/2 -.3"));

    // A single choice tapped twice is unanswered; the chips say what is selected.
    ClinicalChoiceChip* reduced = fill->chipsFor(QStringLiteral("movements"))[1];
    // Traces one single-choice prompt: "Reduced" is selected, "Present" then replaces it, and a
    // second tap on "Present" clears it. After that the prompt has no entry in the answers at all,
    // not an empty one.
    reduced->click();
    EXPECT_TRUE(reduced->isChecked());
    EXPECT_EQ(reduced->accessibleName(), QStringLiteral("Fetal movements, Reduced, selected"));
    fill->chipsFor(QStringLiteral("movements"))[0]->click();
    EXPECT_FALSE(reduced->isChecked());
    fill->chipsFor(QStringLiteral("movements"))[0]->click();
    EXPECT_FALSE(fill->answers().contains(QStringLiteral("movements")));
    EXPECT_EQ(reduced->accessibleName(), QStringLiteral("Fetal movements, Reduced"));
    shot(QStringLiteral("note_template_fill"));

    fill->addButton()->activate();
    QCoreApplication::processEvents();
    ASSERT_TRUE(closed.has_value() && closed->has_value());
    // The map holds only sections with an answer. Movements was cleared and so adds no line, the
    // date goes under subjective, and the weight gets its unit appended from the template, not
    // from the typed text.
    EXPECT_EQ(closed->value().toMap(), (QVariantMap{{QStringLiteral("subjective"), QStringLiteral("LMP: 05/03/2026")},
                                                    {QStringLiteral("objective"), QStringLiteral("Weight: 62.5 kg")}}));
}

TEST_F(NoteTemplateScreensTest, TheFillScreenOpensFromItsCallerAndReturnsItsSections)
{
    std::optional<std::optional<QMap<QString, QString>>> result;
    // open() hands its caller plain text per section, where the test above read the navigator's
    // raw result. The current top route acts as the page that the screen is opened from.
    NoteTemplateScreen::open(nav->topRoute(), shippedNamed(QStringLiteral("paediatric-growth")),
                             [&](std::optional<QMap<QString, QString>> sections) { result = sections; });
    auto* fill = qobject_cast<NoteTemplateScreen*>(nav->topRoute());
    ASSERT_NE(fill, nullptr);
    type(fill->fieldFor(QStringLiteral("weight")), QStringLiteral("12.5"));
    type(fill->fieldFor(QStringLiteral("height")), QStringLiteral("80"));
    // The multiChoice-free sheet with a picked immunisation then cleared.
    fill->chipsFor(QStringLiteral("immunisation"))[1]->click();
    fill->chipsFor(QStringLiteral("immunisation"))[1]->click();
    fill->addButton()->activate();
    QCoreApplication::processEvents();
    ASSERT_TRUE(result.has_value() && result->has_value());
    // Two answers in one section are joined by a line break in the order of the template. The
    // immunisation chip was tapped twice and so leaves no line.
    EXPECT_EQ(**result, (QMap<QString, QString>{{QStringLiteral("objective"), QStringLiteral("Weight: 12.5 kg\nHeight: 80 cm")}}));

    // Cancel closes with no result, and so does the back key; the real calendar keeps to its range.
    result.reset();
    NoteTemplateScreen::open(nav->topRoute(), shippedNamed(QStringLiteral("antenatal")),
                             [&](std::optional<QMap<QString, QString>> sections) { result = sections; });
    fill = qobject_cast<NoteTemplateScreen*>(nav->topRoute());
    fill->pickDate(QStringLiteral("lmp"));
    auto* calendar = nav->topRoute()->findChild<QCalendarWidget*>(QStringLiteral("note-template-date-picker"));
    ASSERT_NE(calendar, nullptr);
    // No date is passed in here, so the range follows the computer's own date and the expected
    // years are worked out from it.
    EXPECT_EQ(calendar->maximumDate(), QDate(QDate::currentDate().year() + 1, 1, 1));
    EXPECT_EQ(calendar->minimumDate(), QDate(QDate::currentDate().year() - 5, 1, 1));
    // 9 February of the current year lies inside the range whatever day the test runs, and 9 and 2
    // differ, so "09/02" shows that the day comes first.
    calendar->setSelectedDate(QDate(QDate::currentDate().year(), 2, 9));
    press(nav->topRoute(), QStringLiteral("Select"));
    QCoreApplication::processEvents();
    EXPECT_EQ(fill->fieldFor(QStringLiteral("lmp"))->text(), QStringLiteral("09/02/") + QString::number(QDate::currentDate().year()));
    fill->cancelButton()->activate();
    QCoreApplication::processEvents();
    // The outer value shows that the callback ran, the empty inner one that nothing was returned.
    // The date picked before cancelling is dropped.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}
