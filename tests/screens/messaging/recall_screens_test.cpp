// The recall screens driven over the database service's encrypted clinic database and the program's
// own messaging composition, with a recording URL launcher, the clock set by hand and TZ=Asia/Kolkata.

#include "screens/messaging/messaging_screens_fixture.h"
#include "app/messaging_services.h"
#include "models/doctor_profile.h"
#include "platform/preferences.h"
#include "screens/messaging/appointment_reminders_screen.h"
#include "screens/messaging/central_messaging_dashboard_screen.h"
#include "screens/messaging/messaging_dashboards_screen.h"
#include "screens/messaging/messaging_routes.h"
#include "screens/messaging/messaging_screens_wiring.h"
#include "screens/messaging/low_rating_followup_screen.h"
#include "screens/messaging/recall_rules_screen.h"
#include "services/app_event_bus.h"
#include "services/patients/patient_ratings_store.h"
#include "services/outreach/dental_recall_reasons.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/outreach/recall_service.h"
#include "services/patients/patient_row_sql.h"
#include "widgets/clinical/clinical_button.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_snackbar.h"

#include <QAccessible>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Adds nothing to the fixture; the subclass only gives these tests their own suite name.
// GoogleTest builds a new fixture object for each test, so a test must set up its own patients,
// rules and ratings and cannot count on what an earlier one stored.
class RecallScreensTest : public MessagingScreensFixture {};

// Gives an empty string when no bar is up, so a comparison with the expected wording fails as a
// normal test failure instead of reading through a null pointer.
QString snackbar(QWidget* window)
{
    auto* c = ClinicalSnackbar::current(window);
    return c ? c->widget()->message() : QString();
}

// Finds a rule's switch by object name, prefix plus rule id, and returns null when there is none.
// The tests look the button up again for each use, so none of them relies on a button outliving a
// reload.
ClinicalButton* switchOf(RecallRulesScreen* screen, const QString& id)
{
    return screen->findChild<ClinicalButton*>(QStringLiteral("recall-rule-switch-") + id);
}

}  // namespace

TEST_F(RecallScreensTest, WhoIsDueSwitchesARuleOnAsACompareAndSet)
{
    // One patient is on the books, so the due count of 0 checked after the switch is reached with
    // somebody to consider, not with an empty clinic.
    const QString p1 = patient(QStringLiteral("Asha Rao"), QStringLiteral("9876543210"));
    auto* screen = openTile<RecallRulesScreen>(QStringLiteral("recall_rules"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->objectName(), QStringLiteral("recall-rules-screen"));
    // The first load has to be still running here, because the next check depends on it: a second
    // load() is refused, with false, while one is under way.
    EXPECT_TRUE(screen->isLoading());
    EXPECT_FALSE(screen->load());  // single-flight
    ASSERT_TRUE(waitUntil([&] { return screen->rules().has_value() && !screen->isLoading(); }));
    ASSERT_EQ(screen->rules()->size(), 3);
    EXPECT_TRUE(screen->due().isExact());
    ASSERT_NE(switchOf(screen, QStringLiteral("seed-diabetes")), nullptr);
    EXPECT_EQ(switchOf(screen, QStringLiteral("seed-diabetes"))->label(), QStringLiteral("Switch on"));
    shot(QStringLiteral("recall_rules_all_off"));

    // Switching on "Diabetes review" stores all three rules, canonically.
    QSignalSpy settled(screen, &RecallRulesScreen::settled);
    switchOf(screen, QStringLiteral("seed-diabetes"))->click();
    // The signal alone is not enough to go on. Both flags must be down as well, so that the stored
    // rules, the label and the due list read below all belong to the finished switch and the load
    // that follows it.
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isLoading() && !screen->isSaving(); }));
    QList<RecallRule> expected = RecallEngine::defaults();
    expected[0] = expected[0].copyWith(true);
    // Compares the encoded text, so the order and form of the whole list must match, not just the
    // one rule that changed. Slot 0 of the defaults is the diabetes rule; the other two go in as
    // they were.
    EXPECT_EQ(service->getSetting(MessagingLimitsStore::kRecallRulesKey), RecallRule::encode(expected));
    EXPECT_EQ(snackbar(window.get()), QStringLiteral("\"Diabetes review\" is on. Nothing is sent until you send it."));
    EXPECT_EQ(switchOf(screen, QStringLiteral("seed-diabetes"))->label(), QStringLiteral("Switch off"));
    EXPECT_EQ(screen->due().items.size(), 0);  // nobody carries the tag
    shot(QStringLiteral("recall_rules_diabetes_on"));

    // Another writer changes the rules between this load and the next switch: the save fails
    // and the other change survives.
    QList<RecallRule> theirs = expected;
    theirs[2] = theirs[2].copyWith(true);
    const QString theirText = RecallRule::encode(theirs);
    // Writing the row directly leaves the screen unaware of it: the screen still holds only rule 0
    // as on, while the database now has rules 0 and 2 on.
    service->database()->execute(QStringLiteral("UPDATE device_settings SET value = ? WHERE key = ?"),
                                 {theirText, MessagingLimitsStore::kRecallRulesKey});
    // The spy already holds the signal from the first switch. Without clearing it the count would
    // be above 0 at once and the wait could end before the second save had settled.
    settled.clear();
    switchOf(screen, QStringLiteral("seed-hypertension"))->click();
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isSaving(); }));
    EXPECT_EQ(snackbar(window.get()), QStringLiteral("Could not save recall rules. Try again."));
    // A plain overwrite would have put back the screen's own list, in which the third rule is off.
    // Finding their exact text shows that the save compared the stored value with the loaded one
    // first.
    EXPECT_EQ(service->getSetting(MessagingLimitsStore::kRecallRulesKey), theirText);
    // The failed save also drops the loaded rules, so no further switch can start from the
    // outdated list; a new load has to come first.
    EXPECT_TRUE(screen->loadFailed());
    EXPECT_FALSE(screen->rules().has_value());
    (void)p1;
}

TEST_F(RecallScreensTest, WhoIsDueSaysTheListIsNotFreshWhenASaveEndsWhileALoadRuns)
{
    auto* screen = openTile<RecallRulesScreen>(QStringLiteral("recall_rules"));
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return screen->rules().has_value() && !screen->isLoading(); }));
    ASSERT_NE(switchOf(screen, QStringLiteral("seed-diabetes")), nullptr);

    // The snackbar is read the moment each switch or load settles, not after its display time.
    QStringList messages;
    QList<ClinicalStatusTone> tones;
    // The handler appends to both lists on every signal, so the same index in messages and tones
    // describes the same moment. An empty text with the neutral tone stands for no bar being
    // shown.
    const QMetaObject::Connection reading = QObject::connect(screen, &RecallRulesScreen::settled, screen, [&] {
        auto* shown = ClinicalSnackbar::current(window.get());
        messages << (shown ? shown->widget()->message() : QString());
        tones << (shown ? shown->widget()->tone() : ClinicalStatusTone::neutral);
    });

    switchOf(screen, QStringLiteral("seed-diabetes"))->click();
    ASSERT_TRUE(screen->isSaving());
    // The save's work ends and its outcome waits in the event queue; a Retry then starts a load,
    // which is still running when that outcome is handled.
    QThreadPool::globalInstance()->waitForDone();
    // A load is accepted although isSaving() is still true, unlike a load during another load,
    // which is refused. waitForDone() blocks this thread without running its event loop, so the
    // save's outcome has not been handled yet.
    ASSERT_TRUE(screen->load());
    // Two signals are needed: the save's outcome, queued first and so handled first, and then the
    // load's. That order is why index 0 below is the message about the save.
    ASSERT_TRUE(waitUntil([&] { return messages.size() >= 2 && !screen->isLoading(); }));

    EXPECT_EQ(messages.at(0), QStringLiteral("Recall rule saved, but the due list could not be refreshed. Try again."));
    EXPECT_EQ(tones.at(0), ClinicalStatusTone::danger);
    EXPECT_FALSE(screen->isSaving());
    QList<RecallRule> expected = RecallEngine::defaults();
    expected[0] = expected[0].copyWith(true);
    // The rule did reach the database in spite of the danger tone. The message is about the list
    // on display, not about a lost save.
    EXPECT_EQ(service->getSetting(MessagingLimitsStore::kRecallRulesKey), RecallRule::encode(expected));
    // The handler holds references to the local lists, so it is disconnected before they go out of
    // scope; the screen lives on in the fixture's window.
    QObject::disconnect(reading);
}

TEST_F(RecallScreensTest, WhoIsDueShowsTheDueCardsAndTheUnreadableStates)
{
    // Only the parts that are set show up. With no tag the text opens with "Every patient", an
    // upper age of 12 without a lower one reads "aged 0 to 12", and the unset day and missed-visit
    // limits leave no text behind.
    EXPECT_EQ(RecallRulesScreen::describe([] {
                  RecallRule r;
                  r.id = QStringLiteral("x");
                  r.name = QStringLiteral("X");
                  r.maxAge = 12;
                  r.cadenceDays = 90;
                  return r;
              }()),
              QStringLiteral("Every patient \u00b7 aged 0 to 12 \u00b7 at most once every 90 days"));
    EXPECT_EQ(RecallRulesScreen::describe(RecallEngine::defaults().at(0)),
              QStringLiteral("Diabetes \u00b7 not seen for 120 days \u00b7 at most once every 120 days \u00b7 skipped after 3 "
                             "missed appointments in a row"));
    EXPECT_EQ(DentalRecallReasons::labelOf(QStringLiteral("implant")), QStringLiteral("Implant review"));
    // An id without a label of its own gives an empty string, not the id itself, so a caller can
    // tell that there is nothing to show.
    EXPECT_TRUE(DentalRecallReasons::labelOf(QStringLiteral("other")).isEmpty());
    EXPECT_EQ(RecallRulesScreen::cohortLine(0), QStringLiteral("Nobody on the problem lists carries this tag yet."));
    EXPECT_EQ(RecallRulesScreen::cohortLine(1), QStringLiteral("1 patient carries this tag."));
    EXPECT_EQ(RecallRulesScreen::cohortLine(4), QStringLiteral("4 patients carry this tag."));

    // A patient not seen for a year, due under the switched-on lapsed rule.
    const QString p = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("9876500011"));
    // The appointment is inserted by SQL with a date well in the past. It is the patient's only
    // visit, so it alone decides how long ago the patient was seen.
    service->database()->execute(QStringLiteral("INSERT INTO appointments (id, patient_id, appointment_date, status) "
                                                "VALUES ('old', ?, '2024-12-01', 'done')"),
                                 {p});
    QList<RecallRule> rules = RecallEngine::defaults();
    rules[2] = rules[2].copyWith(true);
    rules[2].reasonId = QStringLiteral("routine");
    // Both changes to rule 2 must be made before this line: the screen works from the stored text,
    // and later edits to the local list would not reach it.
    service->saveSetting(MessagingLimitsStore::kRecallRulesKey, RecallRule::encode(rules));
    auto* screen = openTile<RecallRulesScreen>(QStringLiteral("recall_rules"));
    ASSERT_TRUE(waitUntil([&] { return screen->rules().has_value() && !screen->isLoading(); }));
    ASSERT_EQ(screen->due().items.size(), 1);
    // The card's name carries the patient id, which ties the single due entry to this patient; the
    // count above would also accept somebody else.
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("recall-due-") + p), nullptr);
    shot(QStringLiteral("recall_rules_one_due"));

    // A malformed stored list: "Recall data unavailable" with Retry.
    service->saveSetting(MessagingLimitsStore::kRecallRulesKey, QStringLiteral("[{\"id\":\"x\"}]"));
    // The screen still holds the good rules from its first load, so the test asks for a new one to
    // make it read the damaged text.
    screen->load();
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_TRUE(screen->loadFailed());
    bool found = false;
    for (auto* b : screen->findChildren<ClinicalButton*>())
        found = found || b->label() == QLatin1String("Retry");
    EXPECT_TRUE(found);
}

TEST_F(RecallScreensTest, SomethingWentWrongAsksLowRatersPrivatelyAndRecordsTheAttempt)
{
    // A name of only spaces counts as blank, just like a null string: the greeting falls back to
    // "the clinic" and leaves no gap where a name would stand.
    EXPECT_EQ(ServiceRecoveryScreen::message(QStringLiteral("  "), QString()),
              QStringLiteral("Hello, this is the clinic. Thank you for your honest feedback \u2014 we would like to understand "
                             "what went wrong and put it right. Please tell us here, directly."));
    EXPECT_EQ(ServiceRecoveryScreen::chipText(1, QStringLiteral("bad")), QStringLiteral("1 star"));
    // 09:00 UTC is 14:30 in Asia/Kolkata, so the chip shows 1 February. The unreadable date in the
    // line above is left out, together with its separator.
    EXPECT_EQ(ServiceRecoveryScreen::chipText(2, QStringLiteral("2026-02-01T09:00:00.000Z")), QStringLiteral("2 stars \u00b7 01 Feb 2026"));

    const QString low = patient(QStringLiteral("Meera Iyer"), QStringLiteral("9876500021"));
    const QString high = patient(QStringLiteral("Kiran Shah"), QStringLiteral("9876500022"));
    service->patients().ratings().insertRating(low, QStringLiteral("Meera Iyer"), QStringLiteral("9876500021"), 2);
    service->patients().ratings().insertRating(high, QStringLiteral("Kiran Shah"), QStringLiteral("9876500022"), 5);

    auto* screen = openTile<ServiceRecoveryScreen>(QStringLiteral("service_recovery"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->objectName(), QStringLiteral("service-recovery-screen"));
    ASSERT_TRUE(waitUntil([&] { return screen->ratings().has_value(); }));
    // Of the ratings 2 and 5 only the 2 is listed; the next line checks that it is the right
    // patient and not just the right number.
    ASSERT_EQ(screen->ratings()->size(), 1);
    EXPECT_EQ(screen->ratings()->first().patientNumber, low);
    auto* ask = screen->findChild<ClinicalButton*>(QStringLiteral("service-recovery-ask-") + low);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->label(), QStringLiteral("Ask what happened"));

    // Two quick presses open one chat; the attempt is recorded and the card says so.
    QSignalSpy settled(screen, &ServiceRecoveryScreen::settled);
    // Both calls are made without returning to the event loop in between, so the second one
    // arrives while the first is still in progress and must open nothing.
    screen->reachOut(screen->ratings()->first());
    screen->reachOut(screen->ratings()->first());
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isBusy(); }));
    EXPECT_EQ(urls->urls().size(), 1);
    EXPECT_TRUE(urls->urls().value(0).contains(QStringLiteral("Sunrise%20Clinic")));
    EXPECT_TRUE(screen->asked().contains(low));
    EXPECT_EQ(screen->findChild<ClinicalButton*>(QStringLiteral("service-recovery-ask-") + low)->label(), QStringLiteral("Ask again"));
    shot(QStringLiteral("service_recovery_asked"));
}

// The chat opens and the attempt is recorded, but the reload after it fails: the list still shows
// the patient as not yet asked, so the screen warns before anyone asks again.
TEST_F(RecallScreensTest, SomethingWentWrongWarnsWhenTheListCannotBeRefreshedAfterAChatOpened)
{
    const QString low = patient(QStringLiteral("Meera Iyer"), QStringLiteral("9876500023"));
    service->patients().ratings().insertRating(low, QStringLiteral("Meera Iyer"), QStringLiteral("9876500023"), 2);
    auto* screen = openTile<ServiceRecoveryScreen>(QStringLiteral("service_recovery"));
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return screen->ratings().has_value(); }));
    ASSERT_EQ(screen->ratings()->size(), 1);

    // The record's event is emitted after the record is written and reaches the UI thread ahead of
    // the reach-out's outcome, which starts the reload: taking the ratings away there leaves the
    // write in place and fails the reload.
    bool moved = false;
    AppEventSubscription moveRatings = service->eventBus()->on(
        QStringLiteral("message_log_updated"),
        [this, &moved](const JsonObject&) {
            // The event may arrive more than once, and a second rename would fail because the
            // table no longer has its old name.
            if (moved)
                return;
            moved = true;
            service->database()->execute(QStringLiteral("ALTER TABLE star_ratings RENAME TO star_ratings_away"));
        },
        window.get());
    QSignalSpy settled(screen, &ServiceRecoveryScreen::settled);
    screen->reachOut(screen->ratings()->first());
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0 && !screen->isBusy(); }));
    EXPECT_TRUE(moved);
    EXPECT_EQ(urls->urls().size(), 1);
    // Only star_ratings was renamed, so message_logs can still be queried. Exactly one row shows
    // that the attempt was kept although the reload failed.
    EXPECT_EQ(service->database()
                  ->queryValue(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE target_id = ? AND message_type = ?"),
                               {low, QStringLiteral("service_recovery")})
                  .toInteger(),
              1);
    EXPECT_TRUE(screen->loadFailed());
    auto* bar = ClinicalSnackbar::current(window.get());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->widget()->message(), QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again."));
    EXPECT_EQ(bar->widget()->tone(), ClinicalStatusTone::warning);
    // The list shown before stays as it was.
    ASSERT_TRUE(screen->ratings().has_value());
    // The failed reload leaves the earlier list in place, so the patient does not count as asked
    // even though the log has the row. The warning covers that gap.
    EXPECT_FALSE(screen->asked().contains(low));
    // The handler refers to the local flag, so the subscription is ended before the flag goes out
    // of scope.
    moveRatings.cancel();
}

TEST_F(RecallScreensTest, SomethingWentWrongOffersTryAgainWhenTheLoadFails)
{
    // Renaming the table before the screen opens makes its very first load fail, and keeps the
    // table intact so that it can be put back for the retry.
    service->database()->execute(QStringLiteral("ALTER TABLE message_logs RENAME TO message_logs_away"));
    auto* screen = openTile<ServiceRecoveryScreen>(QStringLiteral("service_recovery"));
    ASSERT_TRUE(waitUntil([&] { return screen->loadFailed(); }));
    ClinicalButton* retry = nullptr;
    for (auto* b : screen->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Try again"))
            retry = b;
    ASSERT_NE(retry, nullptr);
    shot(QStringLiteral("service_recovery_failed"));
    service->database()->execute(QStringLiteral("ALTER TABLE message_logs_away RENAME TO message_logs"));
    QSignalSpy settled(screen, &ServiceRecoveryScreen::settled);
    // The table is back and the spy was created after the failed load, so the signal awaited next
    // can only come from this retry.
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
    EXPECT_FALSE(screen->loadFailed());
    EXPECT_TRUE(screen->ratings().has_value());
}
