// The problem list driven through its widgets from the patient record hub, over a real clinic
// database wired as the program wires it (PatientScreensWiring, ProblemListWiring). With
// HALVYRA_SCREENSHOT_DIR set the main steps are also rendered.

#include "runtime/state_error.h"
#include "services/clinic_users/clinic_user_store.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patients/patient_routes.h"
#include "screens/patients/patient_screens_wiring.h"
#include "screens/problem_list/patient_condition_summary.h"
#include "screens/problem_list/problem_list_screen.h"
#include "screens/problem_list/problem_list_wiring.h"
#include "services/conditions/condition_store.h"
#include "services/conditions/condition_tags.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_records.h"
#include "support/patient_clinic_database.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QDir>
#include <QTest>
#include <QVBoxLayout>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

// Drives the problem list from the patient hub to the store and back, checking both what the
// widgets show and what the database holds. SetUp builds a window with a navigator over a fresh
// clinic database. openHub then opens the patient record, and openList presses its button to reach
// the list. Widget lookups go through the navigator's top route, so they follow whichever screen
// is in front. Loads, reads and writes finish later than the press that starts them, so the
// helpers wait on the screens' own counters (loads, reads) before a test looks at results.
class ProblemListScreen_ : public ::testing::Test {
protected:
    // Builds the environment before any widget, then the window, then the stored data. The hub is
    // opened later by each test, so a test can still call install again with another environment,
    // and the hub it opens then reads through that one.
    void SetUp() override
    {
        env = PatientScreensWiring::forLocalDb(clinic.db());
        install(ProblemListWiring::forLocalDb(clinic.db(), ClinicUserStore::shared()));
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        // A blank bottom route gives openHub a widget to open the patient from, and a route to
        // compare against when it waits for the top one to change.
        nav->push(new QWidget);
        window->show();
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1234")));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        ASSERT_TRUE(env.records()->upsertPatient(fields));
        // This name is what the first test expects as the recorder of a new condition; it later
        // blanks the setting to check that an edit keeps the stored recorder.
        clinic.db().saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    }
    void TearDown() override
    {
        // The window goes first, which deletes the navigator and its screens, so no widget is left
        // to start further reads while the pool is being drained.
        window.reset();
        // The hub's reads still running on the pool use the database: they end before it goes.
        QThreadPool::globalInstance()->waitForDone();
        // The launcher was plugged through a static call and would outlive this fixture, still
        // holding an environment over a database that is about to be destroyed.
        PatientHubLaunchers::plug(PatientHubScreen::problemList, nullptr);
    }
    // The hub's section and the problem list it opens read through `e`.
    void install(ProblemListEnvironment e)
    {
        // Copied here before the move below empties `e`; swapping the two lines would leave the
        // hub with a moved-from environment.
        env.hub.conditions = e;
        ProblemListWiring::plugLaunchers(std::move(e));
    }

    // Opens the patient and returns the hub once its record view is shown and the condition
    // summary has read at least once. The patient is stored as P1234 but opened as 1234; the first
    // test then finds P1234 on the saved condition. The final processEvents lets queued updates
    // reach the widgets.
    PatientDetailScreen* openHub()
    {
        QWidget* from = nav->topRoute();
        PatientRoutes::openPatient(from, QStringLiteral("1234"), env);
        waitUntil([&] { return nav->topRoute() != from; });
        auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
        waitUntil([&] { return hub->shownView() == QLatin1String("record") && summaryOf(hub) && summaryOf(hub)->reads() > 0; });
        QCoreApplication::processEvents();
        return hub;
    }
    // Searches direct children only, so the summary must be parented to the hub itself and not to
    // something inside its page. Gives null until it exists, which openHub allows for while
    // waiting.
    static PatientConditionSummary* summaryOf(QWidget* hub)
    {
        return hub->findChild<PatientConditionSummary*>(QString(), Qt::FindDirectChildrenOnly);
    }
    // Takes the text from the summary, but only when the section is really on the page. The marker
    // text makes a missing section show up as a readable mismatch.
    static QString hubDescription(PatientDetailScreen* hub)
    {
        auto* section = hub->page()->findChild<ClinicalSection*>(QStringLiteral("section-problem-list"));
        return section ? summaryOf(hub)->description() : QStringLiteral("<no section>");
    }
    // Waits twice: for the list to become the top route, then for its first load. Without the
    // second wait a test could look at a screen that has not read anything yet.
    ProblemListScreen* openList(PatientDetailScreen* hub)
    {
        auto* open = hub->page()->findChild<ClinicalButton*>(QStringLiteral("problem-list-open"));
        EXPECT_NE(open, nullptr);
        open->activate();
        waitUntil([&] { return qobject_cast<ProblemListScreen*>(nav->topRoute()) != nullptr; });
        auto* screen = qobject_cast<ProblemListScreen*>(nav->topRoute());
        waitUntil([&] { return screen->loads() > 0; });
        return screen;
    }
    // Looks only inside the front screen, so widgets of the hub underneath are not found. Null
    // means the widget is absent, and several checks rely on that to show that a button or view is
    // gone.
    template <typename T = ClinicalButton>
    T* inTop(const QString& name)
    {
        return nav->topRoute() ? nav->topRoute()->findChild<T*>(name) : nullptr;
    }
    template <typename T = ClinicalButton>
    QList<T*> all(QWidget* in, const QString& name)
    {
        return in->findChildren<T*>(name);
    }
    // Runs a write and waits for the reload that follows it.
    void andReload(ProblemListScreen* screen, const std::function<void()>& press)
    {
        // The count is taken before the press, so a reload that ends quickly is still noticed.
        // Waiting for the busy state to end as well keeps the next press from arriving while the
        // screen is still working.
        const int before = screen->loads();
        press();
        waitUntil([&] { return screen->loads() > before && !screen->isBusy(); });
        QCoreApplication::processEvents();
    }
    // An empty string stands for no snackbar, so the result can be compared directly inside a
    // wait.
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // Matches the chip's "tag" property and not its visible text. An empty tag finds the chip for
    // a condition without a tag; null means no chip carries that tag.
    ClinicalChoiceChip* chipFor(const QString& tag)
    {
        for (auto* chip : all<ClinicalChoiceChip>(nav->topRoute(), QStringLiteral("condition-tag-chip")))
            if (chip->property("tag").toString() == tag)
                return chip;
        return nullptr;
    }
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Lets pending events run before the window is grabbed.
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }
    // Reads one column of the stored document straight from the database, past the screen and the
    // condition store. The lookup result is dereferenced unchecked, so the id must belong to a
    // stored document.
    QString column(const QString& id, const char* name)
    {
        return clinic.db().localDocuments().getDocumentById(id)->value(QString::fromLatin1(name)).json().toString();
    }

    // Declared first so that it is destroyed last, after the environment and window that work over
    // it.
    PatientClinicDatabase clinic;
    PatientScreensEnvironment env;
    std::unique_ptr<QWidget> window;
    // Owned by the window through its layout, so it dangles once TearDown has reset the window.
    ClinicalNavigator* nav = nullptr;
};

TEST_F(ProblemListScreen_, AddResolveAndEditTagsFromTheHubAndTheHubFollows)
{
    PatientDetailScreen* hub = openHub();
    EXPECT_EQ(hubDescription(hub), QStringLiteral("Nothing recorded yet. Read before prescribing."));
    ProblemListScreen* screen = openList(hub);
    ASSERT_EQ(screen->shownState(), QStringLiteral("list"));
    // No tag setting has been saved in this new database, so the screen falls back to the shipped
    // list.
    EXPECT_EQ(screen->tags(), ConditionTags::shipped());
    EXPECT_NE(inTop<ClinicalStateView>(QStringLiteral("problem-list-empty")), nullptr);

    // Add Asthma, tagged Asthma, the label typed with spaces round it; Enter in the box saves.
    inTop(QStringLiteral("problem-list-add"))->activate();
    auto* label = inTop<ClinicalTextField>(QStringLiteral("condition-label"));
    ASSERT_NE(label, nullptr);
    label->setText(QStringLiteral("  Asthma  "));
    inTop<ClinicalTextField>(QStringLiteral("condition-onset"))->setText(QStringLiteral("childhood"));
    ASSERT_NE(chipFor(QStringLiteral("Asthma")), nullptr);
    // A new condition starts with the untagged chip chosen; picking Asthma must release it, since
    // a condition holds one tag.
    EXPECT_TRUE(chipFor(QString())->isChecked());
    chipFor(QStringLiteral("Asthma"))->click();
    EXPECT_TRUE(chipFor(QStringLiteral("Asthma"))->isChecked());
    EXPECT_FALSE(chipFor(QString())->isChecked());
    shot(QStringLiteral("problem-list-add"));
    andReload(screen, [&] {
        // The key goes to whichever widget holds the focus after setFocus, where a typed Enter
        // would land, and not to the field object directly.
        label->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    ASSERT_EQ(screen->conditions()->size(), 1);
    const PatientCondition asthma = screen->conditions()->first();
    EXPECT_EQ(asthma.label, QStringLiteral("Asthma"));
    EXPECT_EQ(asthma.tag, QStringLiteral("Asthma"));
    EXPECT_EQ(asthma.patientId, QStringLiteral("P1234"));
    EXPECT_EQ(asthma.recordedBy, QStringLiteral("Front desk"));
    // The stored words are the document type, Asthma twice and a lower-case asthma. Label and tag
    // are the same word here, so this value does not show which of them comes first.
    EXPECT_EQ(column(asthma.id, "search_tags"), QStringLiteral("condition Asthma Asthma asthma"));
    EXPECT_EQ(column(asthma.id, "doc_type"), QStringLiteral("condition"));
    auto cards = all<ClinicalCard>(nav->topRoute(), QStringLiteral("condition-card"));
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(inTop<ClinicalStateView>(QStringLiteral("problem-list-empty")), nullptr);
    shot(QStringLiteral("problem-list-one"));

    // Resolve it: it moves under "No longer being treated" without the resolve button.
    andReload(screen, [&] { inTop(QStringLiteral("condition-resolve"))->activate(); });
    ASSERT_EQ(screen->conditions()->size(), 1);
    EXPECT_EQ(screen->conditions()->first().status, ConditionStatus::resolved);
    EXPECT_NE(inTop<ClinicalSection>(QStringLiteral("problem-list-resolved")), nullptr);
    // The empty view is back although one condition exists: it speaks of active entries, and the
    // only entry is now resolved.
    EXPECT_NE(inTop<ClinicalStateView>(QStringLiteral("problem-list-empty")), nullptr);
    EXPECT_EQ(inTop(QStringLiteral("condition-resolve")), nullptr);
    EXPECT_EQ(screen->conditions()->first().onset, QStringLiteral("childhood"));

    // Edit the tag list: the second spelling and the empty line go, inner spaces stay.
    inTop(QStringLiteral("problem-list-edit-tags"))->activate();
    auto* tagsField = inTop<ClinicalTextField>(QStringLiteral("condition-tags-field"));
    ASSERT_NE(tagsField, nullptr);
    EXPECT_EQ(tagsField->text().split(u'\n').size(), 20);
    // Splits into five pieces: "Asthma", "asthma ", "Chronic  kidney" and two empty ones. Trimmed
    // and compared without case, the second repeats the first, so two remain, in the spelling met
    // first.
    tagsField->setText(QStringLiteral("Asthma\nasthma \nChronic  kidney\n\n"));
    andReload(screen, [&] { inTop(QStringLiteral("condition-tags-save"))->activate(); });
    EXPECT_EQ(screen->tags(), (QStringList{QStringLiteral("Asthma"), QStringLiteral("Chronic  kidney")}));
    EXPECT_EQ(clinic.db().getSetting(ConditionTags::kSettingKey), QStringLiteral("[\"Asthma\",\"Chronic  kidney\"]"));

    // An edit with no one to name keeps the recorder and the status.
    clinic.db().saveSetting(QStringLiteral("device_name"), QString());
    inTop(QStringLiteral("condition-edit"))->activate();
    ASSERT_EQ(inTop<ClinicalTextField>(QStringLiteral("condition-label"))->text(), QStringLiteral("Asthma"));
    EXPECT_TRUE(chipFor(QStringLiteral("Asthma"))->isChecked());
    inTop<ClinicalTextField>(QStringLiteral("condition-onset"))->setText(QStringLiteral("2019"));
    andReload(screen, [&] { inTop(QStringLiteral("condition-save"))->activate(); });
    ASSERT_EQ(screen->conditions()->size(), 1);
    EXPECT_EQ(screen->conditions()->first().onset, QStringLiteral("2019"));
    EXPECT_EQ(screen->conditions()->first().status, ConditionStatus::resolved);
    EXPECT_EQ(screen->conditions()->first().recordedBy, QStringLiteral("Front desk"));

    // A blank condition is refused with its message and adds nothing.
    inTop(QStringLiteral("problem-list-add"))->activate();
    inTop<ClinicalTextField>(QStringLiteral("condition-label"))->setText(QStringLiteral("   "));
    // Pressed without andReload, because a refused save is recognised by its message and not by a
    // new load.
    inTop(QStringLiteral("condition-save"))->activate();
    waitUntil([&] { return snack() == ProblemListScreen::kNotSaved; });
    EXPECT_FALSE(screen->isBusy());

    // Add a second, active one and go back: the hub names it.
    inTop(QStringLiteral("problem-list-add"))->activate();
    inTop<ClinicalTextField>(QStringLiteral("condition-label"))->setText(QStringLiteral("Hypertension"));
    andReload(screen, [&] { inTop(QStringLiteral("condition-save"))->activate(); });
    // Two and not three: the resolved Asthma and Hypertension. This also shows that the blank
    // attempt above stored nothing.
    ASSERT_EQ(screen->conditions()->size(), 2);
    EXPECT_EQ(screen->conditions()->first().label, QStringLiteral("Hypertension"));
    shot(QStringLiteral("problem-list-two"));
    // Taken while the list is still in front, so the wait below can only be met by a read made
    // after this point.
    const int reads = summaryOf(hub)->reads();
    inTop(QStringLiteral("problem-list-add"))->setFocus(Qt::TabFocusReason);
    // Escape is sent to a focused button inside the list; the ClinicalEscapeIsBack wrapper around
    // the navigator turns it into a step back.
    QTest::keyClick(inTop(QStringLiteral("problem-list-add")), Qt::Key_Escape);
    QCoreApplication::processEvents();
    // The same hub object must return, since the read count above was taken from its summary.
    ASSERT_EQ(nav->topRoute(), hub);
    waitUntil([&] { return summaryOf(hub)->reads() > reads; });
    // Asthma is left out because it is resolved.
    EXPECT_EQ(hubDescription(hub), QStringLiteral("Hypertension"));
    shot(QStringLiteral("hub-problem-list"));
}

TEST_F(ProblemListScreen_, ACappedReadIsShownReadOnlyAndTheHubSaysItIsIncomplete)
{
    // The same store with a cap of three over four stored entries (the store's own test reads
    // 20,001 entries against the cap of 20,000).
    const ConditionStore store = ConditionStore::forLocalDb(clinic.db());
    // Written directly through a store without the small cap, so all four entries are in place
    // before the capped environment reads them.
    for (const char* label : {"Diabetes", "Asthma", "Anaemia", "Obesity"})
        ASSERT_TRUE(store.save(std::nullopt, QString::fromLatin1(label), QString(), QStringLiteral("P1234"),
                               ConditionStatus::active, QString::fromLatin1(label)));
    // Replaces what SetUp installed, and must come before openHub, which hands the environment to
    // the hub it opens.
    install(ProblemListWiring::forLocalDb(clinic.db(), ClinicUserStore::shared(), 3));
    PatientDetailScreen* hub = openHub();
    EXPECT_EQ(hubDescription(hub),
              QStringLiteral("Problem list incomplete. Some entries may not be shown; read the full list before prescribing."));
    auto* hubView = hub->page()->findChild<ClinicalStateView*>(QStringLiteral("problem-list-hub-incomplete"));
    ASSERT_NE(hubView, nullptr);
    EXPECT_EQ(hubView->kind(), ClinicalStateKind::warning);

    ProblemListScreen* screen = openList(hub);
    // A capped read counts as successful but partial: the entries are shown with a warning, while
    // readFailed stays false and no retry is offered.
    ASSERT_TRUE(screen->readResult()->isCapped());
    EXPECT_FALSE(screen->readFailed());
    auto* warning = inTop<ClinicalStateView>(QStringLiteral("problem-list-incomplete"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->kind(), ClinicalStateKind::warning);
    EXPECT_EQ(inTop(QStringLiteral("problem-list-retry")), nullptr);
    EXPECT_EQ(all(nav->topRoute(), QStringLiteral("condition-edit")).size(), 3);
    // A name with no buttons would pass this loop unnoticed; the count of three edit buttons above
    // guarantees that at least those are checked.
    for (const char* name : {"problem-list-add", "problem-list-edit-tags", "condition-edit", "condition-resolve"})
        for (ClinicalButton* b : all(nav->topRoute(), QString::fromLatin1(name))) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(b->isEnabled());
        }
    shot(QStringLiteral("problem-list-capped"));
    // Pressing is refused by the screen too.
    screen->edit();
    // edit() was called directly, past the disabled buttons, so the absence of the label field
    // shows that the screen itself declined to open the form.
    EXPECT_EQ(inTop<ClinicalTextField>(QStringLiteral("condition-label")), nullptr);
}

TEST_F(ProblemListScreen_, AFailedTagReadOrAThrownWriteLeavesTheScreenUsable)
{
    ProblemListEnvironment failing = ProblemListWiring::forLocalDb(clinic.db(), ClinicUserStore::shared());
    // Shared by pointer so that the copy of the environment held by the screen sees the change
    // when the test later lets the read succeed.
    auto tagsFail = std::make_shared<bool>(true);
    // The working reader is kept before the field is overwritten; the replacement needs it once
    // the flag is cleared.
    auto real = failing.tags;
    failing.tags = [real, tagsFail] {
        if (*tagsFail)
            throw StateError(QStringLiteral("setting_unreadable"));
        return real();
    };
    // Accepts whatever arguments save is called with. The return type is spelled out because a
    // body that only throws would otherwise be deduced as void.
    failing.save = [](auto&&...) -> std::optional<PatientCondition> { throw StateError(QStringLiteral("disk_full")); };
    auto* screen = new ProblemListScreen(failing, QStringLiteral("P1234"), QStringLiteral("Asha Rao"));
    nav->push(screen);
    waitUntil([&] { return screen->loads() > 0; });
    // The conditions could be read, yet the failed tag read alone fails the whole load: no
    // conditions are shown and the tags fall back to the shipped list.
    EXPECT_TRUE(screen->readFailed());
    EXPECT_EQ(screen->shownState(), QStringLiteral("failed"));
    EXPECT_TRUE(screen->conditions()->isEmpty());
    EXPECT_EQ(screen->tags(), ConditionTags::shipped());

    *tagsFail = false;
    andReload(screen, [&] { inTop(QStringLiteral("problem-list-retry"))->activate(); });
    ASSERT_EQ(screen->shownState(), QStringLiteral("list"));
    inTop(QStringLiteral("problem-list-add"))->activate();
    inTop<ClinicalTextField>(QStringLiteral("condition-label"))->setText(QStringLiteral("Asthma"));
    inTop(QStringLiteral("condition-save"))->activate();
    // The message and the end of the busy state are awaited separately, so the test does not
    // depend on which comes first.
    waitUntil([&] { return snack() == ProblemListScreen::kStoreFailed; });
    waitUntil([&] { return !screen->isBusy(); });
    EXPECT_TRUE(inTop(QStringLiteral("problem-list-add"))->isEnabled());
}

}  // namespace
