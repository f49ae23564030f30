// The messaging menu, the messaging hub and the reminder workspace driven over the database
// service's encrypted clinic database and the program's own messaging composition, with a
// recording URL launcher in place of the desktop's, the clock set by hand and TZ=Asia/Kolkata.
// With HALVYRA_SCREENSHOT_DIR set, the screens are also rendered there.

#include "screens/messaging/messaging_screens_fixture.h"
#include "widgets/clinical/clinical_split_view.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "app/messaging_services.h"
#include <QMap>
#include "models/doctor_profile.h"
#include "platform/preferences.h"
#include "screens/front_desk/todays_appointments_environment.h"
#include "screens/front_desk/todays_appointments_screen.h"
#include "screens/messaging/appointment_reminders_screen.h"
#include "screens/messaging/central_messaging_dashboard_screen.h"
#include "screens/messaging/messaging_dashboards_screen.h"
#include "screens/messaging/messaging_routes.h"
#include "screens/messaging/messaging_screens_wiring.h"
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
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// These tests drive the menu, the hub and the reminder workspace through their public methods and
// read back what a user would see or what the database holds. A test first books patients, then
// opens a screen, which reads its queue at that point, so data seeded later needs a reload. Today
// is 5 February 2026: reminders default to the 7th, while an appointment on the 6th belongs to the
// reschedule queue. Loads and sends finish through the event loop, hence the waits on isLoading,
// queueLoading or the settled signal before results are read. The last tests measure the hub's
// layout in window coordinates.
class MessagingScreensTest : public MessagingScreensFixture {};

}  // namespace

// Checks the tile table first, without a widget, then the same tiles as cards in a real menu, and
// last the navigation out of the menu and back.
TEST_F(MessagingScreensTest, TheMenuShowsElevenTilesInOrderAndOpensTheBuiltScreens)
{
    QStringList titles;
    for (const auto& tile : MessagingDashboardsScreen::tiles())
        titles.append(tile.title + (tile.opensWhatsApp ? QStringLiteral(" [WhatsApp]") : QString()));
    EXPECT_EQ(titles, (QStringList{"Messaging hub", "Patient recall [WhatsApp]", "Requests by WhatsApp", "Who is due",
                                   "Review & referral [WhatsApp]", "Birthdays", "Appointment reminders", "Today's follow-ups",
                                   "Something went wrong", "5-star patients", "Reschedule notices"}));
    // Both sides of each breakpoint: 1040 is the first width with three columns, 680 the first
    // with two, and one pixel less drops a column in each case.
    for (const auto& [width, columns] : std::initializer_list<std::pair<int, int>>{{1040, 3}, {1039, 2}, {680, 2}, {679, 1}})
        EXPECT_EQ(MessagingDashboardsScreen::columnsFor(width), columns) << width;

    // The menu knows nothing of how a screen is made. It hands the chosen tile to this callback,
    // which builds by id from env as it stands at the moment of opening.
    auto* menu = new MessagingDashboardsScreen([this](const MessagingDashboardsScreen::Tile& tile) {
        return MessagingRoutes::build(tile.id, env);
    });
    nav->push(menu);
    QCoreApplication::processEvents();
    ASSERT_EQ(menu->tileCards().size(), 11);
    QAccessibleInterface* first = QAccessible::queryAccessibleInterface(menu->tileCards().first());
    ASSERT_NE(first, nullptr);
    // The accessible name joins the title and the description into one sentence pair, so a screen
    // reader announces both for a single card.
    EXPECT_EQ(first->text(QAccessible::Name), QStringLiteral("Messaging hub. Edit templates, review queues, and test messages."));
    EXPECT_EQ(menu->columns(), 3) << "the grid at the program's width";
    shot(QStringLiteral("messaging-menu"));
    window->resize(900, 700);
    // The column count follows the resize, so pending events must run before it is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(menu->columns(), 2);
    window->resize(600, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(menu->columns(), 1);
    shot(QStringLiteral("messaging-menu-narrow"));

    // Enter on a focused tile opens it; Escape comes back to the menu.
    menu->tileCards()[6]->setFocus(Qt::TabFocusReason);
    // Index 6 is "Appointment reminders" in the order checked above (0 is the hub), so moving a
    // tile means changing this index too.
    QTest::keyClick(menu->tileCards()[6], Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_NE(qobject_cast<AppointmentRemindersScreen*>(nav->topRoute()), nullptr);
    QTest::keyClick(nav->topRoute(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(nav->topRoute(), menu);

    // "Today's follow-ups" opens the front desk's day over its installed services: today's
    // visit is listed there, and closing it comes back to the menu.
    book(QStringLiteral("appt-today"), patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210")), QDate(2026, 2, 5), 11);
    // These services can be supplied after the menu was pushed because its callback reads env when
    // a tile is opened, not when the menu is built.
    TodaysAppointmentsEnvironment day;
    day.db = service.get();
    day.bus = service->eventBus();
    day.clock = clock;
    // The factory holds its own copy of day, so it does not refer to this local. The database and
    // bus pointers inside it still belong to service, which has to outlive the screen.
    env.followUpsScreen = [day]() -> QWidget* { return new TodaysAppointmentsScreen(day); };
    // Picked by id rather than by position, and opened through the menu's own open method, the
    // path a tile leads to.
    for (const auto& tile : MessagingDashboardsScreen::tiles())
        if (tile.id == QLatin1String("follow_ups"))
            menu->open(tile);
    auto* followUps = qobject_cast<TodaysAppointmentsScreen*>(nav->topRoute());
    ASSERT_NE(followUps, nullptr);
    // The day's list loads after the screen is shown. Reading rows before this would see an
    // unfinished load.
    waitUntil([&] { return !followUps->isLoading(); });
    EXPECT_EQ(followUps->shownView(), QStringLiteral("rows"));
    ASSERT_EQ(followUps->rows().size(), 1);
    EXPECT_TRUE(nav->maybePop());
    EXPECT_EQ(nav->topRoute(), menu);
    // Unknown tiles open nothing (the shell shows its placeholder page).
    EXPECT_EQ(MessagingRoutes::build(QStringLiteral("unknown"), env), nullptr);
}

// Follows one send across two screens: the hub opens the chat and records it, the workspace counts
// the same record, and a later opt-out then stops a second send without touching what was
// recorded.
TEST_F(MessagingScreensTest, AHubReminderIsSentOnceRecordedAndCountedOnBothScreens)
{
    const QString ravi = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210"));
    const QString asha = patient(QStringLiteral("Asha Rao"), QStringLiteral("91234 56780"));
    book(QStringLiteral("appt-ravi"), ravi, QDate(2026, 2, 7), 10);
    book(QStringLiteral("appt-asha"), asha, QDate(2026, 2, 6), 11);  // tomorrow: the reschedule queue, not reminders

    CentralMessagingDashboardScreen* hub = openHub();
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->selectedWorkflow(), QStringLiteral("Reminder"));
    // A fatal check, because the lines below index row 0 and would read out of range on an empty
    // queue.
    ASSERT_EQ(hub->queue().size(), 1);
    auto rows = hub->displayPatients();
    EXPECT_EQ(rows[0].name, QStringLiteral("Ravi Kumar"));
    EXPECT_EQ(rows[0].detail, QStringLiteral("07 Feb 2026 (Saturday)"));
    EXPECT_EQ(rows[0].statusLabel, QStringLiteral("Ready"));
    EXPECT_EQ(hub->readyCount(), QStringLiteral("1 ready"));
    shot(QStringLiteral("messaging-hub-reminder"));

    // The spy is connected before the send, so a signal raised during the call itself is still
    // counted.
    QSignalSpy settled(hub, &CentralMessagingDashboardScreen::settled);
    hub->sendIndividualMessage(rows[0]);
    // Two conditions, because settling and the queue reload that follows a send are separate. The
    // log and the labels are read once both are over.
    waitUntil([&] { return settled.count() > 0 && !hub->queueLoading(); });
    const QStringList asked = urls->urls();
    ASSERT_EQ(asked.size(), 1);
    // The stored number "98765 43210" loses its space and gains the country code, giving
    // 919876543210.
    EXPECT_TRUE(asked[0].startsWith(QStringLiteral("https://web.whatsapp.com/send?phone=919876543210&text=")));
    // The date is encoded with the launcher's own function, so the comparison holds for the spaces
    // and brackets in "07 Feb 2026 (Saturday)".
    EXPECT_TRUE(asked[0].contains(WhatsAppLauncher::encodeComponent(QStringLiteral("07 Feb 2026 (Saturday)"))));
    // One row, tied to the appointment and not just to the patient. The workspace further down
    // finds its attempt through this link.
    EXPECT_EQ(logRows(), (QList<QStringList>{{"reminder", "appt-ravi", "opened"}}));
    // value(0) gives an empty row when the list is momentarily empty during a reload, so polling
    // cannot index out of range.
    waitUntil([&] { return hub->displayPatients().value(0).statusLabel == QLatin1String("Attempts 1"); });
    // A patient with a recorded attempt stays in the list but no longer counts as ready, so the
    // figure falls from 1 to 0.
    EXPECT_EQ(hub->readyCount(), QStringLiteral("0 ready"));
    shot(QStringLiteral("messaging-hub-sent"));

    // The reminder workspace counts the same send against the same appointment.
    nav->pop();
    auto* reminders = openTile<AppointmentRemindersScreen>(QStringLiteral("reminders"));
    ASSERT_NE(reminders, nullptr);
    waitUntil([&] { return !reminders->isLoading(); });
    EXPECT_EQ(reminders->selectedDate(), QDate(2026, 2, 7));
    ASSERT_EQ(reminders->reminders().size(), 1);
    // One logged send gives a sentCount of 1, which attemptText words in the singular. The hub
    // wrote the row and the workspace is reading it here.
    EXPECT_EQ(AppointmentRemindersScreen::attemptText(AppointmentRemindersScreen::sentCount(reminders->reminders()[0])),
              QStringLiteral("1 attempt recorded"));
    EXPECT_EQ(reminders->headerCount(), QStringLiteral("1 patient"));
    shot(QStringLiteral("messaging-reminders"));

    // An opted-out patient: the sentence, no row, the send log as it was.
    clock->set(clock->now().plusSeconds(30));
    // The opt-out is given with +91 while the patient's number was stored without it. The block
    // below works only if both spellings lead to the same person.
    installed.consent->optOut(QStringLiteral("+91 98765 43210"));
    // A full copy of the log, since a row count alone would miss a change made to the existing
    // row.
    const auto logBefore = sendLog();
    QSignalSpy sent(reminders, &AppointmentRemindersScreen::settled);
    reminders->sendOne(reminders->reminders()[0], false);
    // The snackbar has to exist before the next line dereferences it, and the send must have
    // settled before the log is compared.
    waitUntil([&] { return ClinicalSnackbar::current(window.get()) != nullptr && sent.count() > 0; });
    EXPECT_EQ(ClinicalSnackbar::current(window.get())->widget()->message(), QStringLiteral("Messaging is blocked: this patient opted out."));
    EXPECT_EQ(logRows().size(), 1);
    EXPECT_EQ(sendLog(), logBefore);
    // Still the single address from the hub's send, so the refused message never reached the
    // launcher.
    EXPECT_EQ(urls->urls().size(), 1);
}

// Two appointments of one patient on one day share name, phone and date. Only the appointment id
// tells them apart, so a match by phone or patient would mark both rows as sent.
TEST_F(MessagingScreensTest, HubSendsFindTheirEntryByAppointmentAndKeepUnsavedEdits)
{
    const QString ravi = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210"));
    book(QStringLiteral("appt-a"), ravi, QDate(2026, 2, 7), 9);
    book(QStringLiteral("appt-b"), ravi, QDate(2026, 2, 7), 17);
    CentralMessagingDashboardScreen* hub = openHub();
    ASSERT_NE(hub, nullptr);
    // Rows run by time, so index 0 is the 9:00 appointment and index 1 the 17:00 one. The send
    // below relies on this.
    ASSERT_EQ(hub->displayPatients().size(), 2);

    // An edit not yet saved survives the reloads that sends and other settings raise.
    hub->setLanguage(QStringLiteral("en"));
    // The edit goes to the editor of the language chosen just above, here English, and leaves the
    // Hindi text alone.
    hub->editActiveTemplate(QStringLiteral("Hello {{patient_name}}, see you on {{date}}."));
    EXPECT_TRUE(hub->hasUnsavedEdits());
    EXPECT_EQ(hub->statusText(), std::optional<QString>(QStringLiteral("Template has unsaved changes")));
    // The preview uses the unsaved text and fills the placeholders from the queue:
    // {{patient_name}} becomes Ravi Kumar and {{date}} the date with its weekday.
    EXPECT_EQ(hub->previewText(), QStringLiteral("Hello Ravi Kumar, see you on 07 Feb 2026 (Saturday)."));

    // The second appointment of the same patient: its own target.
    QSignalSpy settled(hub, &CentralMessagingDashboardScreen::settled);
    hub->sendIndividualMessage(hub->displayPatients()[1]);
    waitUntil([&] { return settled.count() > 0 && !hub->queueLoading(); });
    EXPECT_EQ(logRows(), (QList<QStringList>{{"reminder", "appt-b", "opened"}}));
    // Another device's template edit of this workflow arrives meanwhile.
    service->saveSetting(QStringLiteral("template_reminder_en"), QStringLiteral("Stored elsewhere"));
    // Gives the event loop a turn so that the change notice can start its reload. Without it the
    // wait below could pass at once, before any reload had begun.
    QTest::qWait(0);
    waitUntil([&] { return !hub->queueLoading(); });
    // The editor keeps the typed text although the stored value is now "Stored elsewhere". A
    // reload may replace an editor's text only while it has no unsaved edits.
    EXPECT_EQ(hub->englishText(), QStringLiteral("Hello {{patient_name}}, see you on {{date}}."));
    EXPECT_TRUE(hub->hasUnsavedEdits());
    QStringList labels;
    for (const auto& row : hub->displayPatients())
        labels.append(row.statusLabel);
    // The 9:00 row is still ready. Only the row whose appointment was sent shows an attempt.
    EXPECT_EQ(labels, (QStringList{"Ready", "Attempts 1"}));

    // Saving stores both editors; a preset then applies to the active editor only.
    settled.clear();
    hub->saveTemplates();
    // The spy had to be cleared first: it already held the signal from the send, and this wait
    // would have passed before the save was done.
    waitUntil([&] { return settled.count() > 0; });
    // Saving overwrites the value that arrived from elsewhere, so the last explicit save wins.
    EXPECT_EQ(service->getSetting(QStringLiteral("template_reminder_en")),
              std::optional<QString>(QStringLiteral("Hello {{patient_name}}, see you on {{date}}.")));
    // The Hindi editor was never touched, yet its default text is now a stored setting, because a
    // save writes both languages.
    EXPECT_EQ(service->getSetting(QStringLiteral("template_reminder_hi")),
              std::optional<QString>(MessageTemplateService::defaultTemplate(QStringLiteral("template_reminder_hi"))));
    EXPECT_FALSE(hub->hasUnsavedEdits());
    // Presets are indexed from zero here but numbered from one for the user, so index 2 is
    // reported as "preset 3" below.
    hub->applyPreset(2);
    EXPECT_EQ(hub->englishText(), CentralMessagingDashboardScreen::presets(QStringLiteral("en"), QStringLiteral("Reminder"))[2]);
    EXPECT_EQ(hub->statusText(), std::optional<QString>(QStringLiteral("English preset 3 applied \u2014 press Save to keep it")));
    EXPECT_EQ(hub->hindiText(), MessageTemplateService::defaultTemplate(QStringLiteral("template_reminder_hi")));
}

TEST_F(MessagingScreensTest, HubWorkflowsQueuesAndPresetsFollowTheirTables)
{
    int presets = 0;
    for (const auto& w : CentralMessagingDashboardScreen::workflows())
        for (const QString language : {QStringLiteral("en"), QStringLiteral("hi")}) {
            const QStringList list = CentralMessagingDashboardScreen::presets(language, w.key);
            EXPECT_EQ(list.size(), 5) << w.key.toStdString() << language.toStdString();
            presets += int(list.size());
            // A stray newline at either end would end up in the message as sent, since presets go
            // into the editor as they are.
            for (const QString& p : list)
                EXPECT_FALSE(p.startsWith(u'\n') || p.endsWith(u'\n'));
        }
    // Seven workflows times two languages times five presets. A new workflow raises this total by
    // 10.
    EXPECT_EQ(presets, 70);
    EXPECT_EQ(CentralMessagingDashboardScreen::presets(QStringLiteral("hi"), QStringLiteral("Birthday"))[3],
              QString::fromUtf8("जन्मदिन की शुभकामनाएँ {{patient_name}}! आपका दिन शुभ हो।\n\n- {{clinic_name}}"));

    const QString ravi = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210"));
    // Asha has no phone number on purpose. She still appears in a queue, and the refusal at the
    // end of the test depends on it.
    const QString asha = patient(QStringLiteral("Asha Rao"), QStringLiteral(""));
    book(QStringLiteral("appt-t"), asha, QDate(2026, 2, 6), 11);
    CentralMessagingDashboardScreen* hub = openHub();
    ASSERT_NE(hub, nullptr);
    // The one appointment is tomorrow, which is outside the reminder day, so the reminder queue
    // has nothing in it.
    EXPECT_TRUE(hub->queue().isEmpty());
    // With an empty queue the preview addresses "Patient" on the day after tomorrow (Hindi first).
    EXPECT_TRUE(hub->previewText().startsWith(QString::fromUtf8("प्रिय Patient,")));
    // Today is the 5th, and two days on gives Saturday the 7th even though no appointment is
    // booked for that day.
    EXPECT_TRUE(hub->previewText().contains(QStringLiteral("07 Feb 2026 (Saturday)")));
    // The preview dialog shows that message as selectable text with one secondary "Close".
    waitUntil([&] { return hub->canSave(); });
    hub->previewMessage();
    ShownPreview preview = shownPreview();
    ASSERT_NE(preview.dialog, nullptr);
    ASSERT_NE(preview.content, nullptr);
    EXPECT_EQ(preview.content->text(), hub->previewText());
    EXPECT_TRUE(preview.content->isSelectable());
    // Selecting everything must give back the whole message, line breaks included, so that a user
    // can copy it exactly from the dialog.
    EXPECT_EQ(selectAllOf(preview.content), hub->previewText());
    ASSERT_EQ(preview.buttons.size(), 1);
    EXPECT_EQ(preview.buttons[0]->label(), QStringLiteral("Close"));
    EXPECT_EQ(preview.buttons[0]->variant(), ClinicalButtonVariant::secondary);
    preview.buttons[0]->click();
    // Waits until the dialog object itself is gone, not merely hidden, before the hub is used
    // again.
    waitUntil([&] { return preview.dialog.isNull(); });

    hub->selectType(QStringLiteral("Reschedule"));
    waitUntil([&] { return !hub->queueLoading() && hub->selectedWorkflow() == QLatin1String("Reschedule") && hub->canSave(); });
    waitUntil([&] { return !hub->queueLoading(); });
    // The same appointment that was missing from the reminder queue is listed here, because this
    // workflow looks at tomorrow.
    ASSERT_EQ(hub->queue().size(), 1);
    EXPECT_EQ(hub->displayPatients()[0].name, QStringLiteral("Asha Rao"));
    QSignalSpy settled(hub, &CentralMessagingDashboardScreen::settled);
    hub->sendIndividualMessage(hub->displayPatients()[0]);
    // Read straight after the call with no wait: the missing number is noticed before anything
    // asynchronous starts.
    EXPECT_EQ(hub->statusText(), std::optional<QString>(QStringLiteral("This patient has no WhatsApp-ready phone number")));
    EXPECT_TRUE(logRows().isEmpty());
    (void)ravi;
}

TEST_F(MessagingScreensTest, TheReminderDayDefaultsToTwoDaysAheadAndMessagesAreHindi)
{
    const QString ravi = patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210"));
    // Four days ahead, so it falls outside the default reminder day (the 7th) and shows up only
    // once the 9th is chosen.
    book(QStringLiteral("appt-9"), ravi, QDate(2026, 2, 9), 10);
    auto* reminders = openTile<AppointmentRemindersScreen>(QStringLiteral("reminders"));
    ASSERT_NE(reminders, nullptr);
    waitUntil([&] { return !reminders->isLoading(); });
    // customDate tells a day picked by the user from the computed default, and resetDate at the
    // end must clear it again.
    EXPECT_FALSE(reminders->customDate());
    EXPECT_TRUE(reminders->reminders().isEmpty());
    EXPECT_EQ(reminders->headerCount(), QStringLiteral("0 patients"));
    // Pulling the list down past its top reads the queue again.
    auto* pull = reminders->findChild<ClinicalPullToSync*>(QStringLiteral("reminders-pull-to-refresh"));
    ASSERT_NE(pull, nullptr);
    QSignalSpy pulled(reminders, &AppointmentRemindersScreen::settled);
    // A negative overscroll is a pull beyond the top of the list. The refresh starts when the
    // scroll ends after a long enough pull, so both calls are needed.
    pull->overscroll(-400);
    pull->scrollEnd();
    waitUntil([&] { return pulled.count() > 0 && !reminders->isLoading(); });
    // A fresh spy starts at zero. The one above already holds the pull's signal and could not show
    // that the new date was loaded.
    QSignalSpy settled(reminders, &AppointmentRemindersScreen::settled);
    reminders->chooseDate(QDate(2026, 2, 9));
    waitUntil([&] { return settled.count() > 0 && !reminders->isLoading(); });
    EXPECT_TRUE(reminders->customDate());
    ASSERT_EQ(reminders->reminders().size(), 1);
    shot(QStringLiteral("messaging-reminders-custom"));

    // The flag selects the message: false copies the reminder text, true (used further down) the
    // follow-up text.
    reminders->copyOne(reminders->reminders()[0], false);
    waitUntil([&] { return !copied.isEmpty(); });
    // The date is written in Hindi with its weekday: 9 February 2026 is a Monday, सोमवार. The
    // doctor, phone and clinic name are filled in as well.
    EXPECT_EQ(copied, QString::fromUtf8("प्रिय Ravi Kumar,\n\nआपकी डॉ. मेहता के साथ 09 फ़रवरी 2026 (सोमवार) को अपॉइंटमेंट है.\n"
                                        "कृपया समय पर उपस्थित रहें.\n\nसंपर्क: 020 2612 3456\n\n- Sunrise Clinic"));
    // The follow-up tab lists appointments booked today for a later day; its message names that day.
    reminders->setCurrentTab(1);
    waitUntil([&] { return !reminders->isLoading(); });
    // The same appointment qualifies on this tab because it was booked today for a later day. The
    // chosen reminder date plays no part.
    ASSERT_EQ(reminders->followUps().size(), 1);
    // Emptied first, or the wait below would be satisfied by the reminder text copied earlier.
    copied.clear();
    reminders->copyOne(reminders->followUps()[0], true);
    waitUntil([&] { return !copied.isEmpty(); });
    EXPECT_TRUE(copied.contains(QString::fromUtf8("अगली अपॉइंटमेंट 09 फ़रवरी 2026 (सोमवार) को तय की गई है.")));

    reminders->setCurrentTab(0);
    reminders->resetDate();
    waitUntil([&] { return !reminders->isLoading(); });
    // Back to the computed default, 5 + 2 = the 7th, and not to the last day chosen.
    EXPECT_EQ(reminders->selectedDate(), QDate(2026, 2, 7));
    EXPECT_FALSE(reminders->customDate());
}

// A patient who asked not to be messaged is never offered as ready in the hub, nor counted
// among the ready ones.
TEST_F(MessagingScreensTest, TheHubNeverOffersAnOptedOutPatientAsReady)
{
    book(QStringLiteral("appt-a"), patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210")), QDate(2026, 2, 7), 9);
    book(QStringLiteral("appt-b"), patient(QStringLiteral("Meena Iyer"), QStringLiteral("91234 56780")), QDate(2026, 2, 7), 11);
    // Recorded before the hub opens, so its very first load already has to take the opt-out into
    // account.
    MessagingConsentService::instance().optOut(QStringLiteral("91234 56780"));
    CentralMessagingDashboardScreen* hub = openHub();
    ASSERT_NE(hub, nullptr);
    // Keyed by name so that the check does not depend on the order of the rows.
    QMap<QString, QString> labels;
    for (const auto& row : hub->displayPatients())
        labels.insert(row.name, row.statusLabel);
    EXPECT_EQ(labels.value(QStringLiteral("Ravi Kumar")), QStringLiteral("Ready"));
    EXPECT_EQ(labels.value(QStringLiteral("Meena Iyer")), QStringLiteral("Opted out"));
    // Two rows are listed but one is ready: an opted-out patient stays visible with a reason and
    // is left out of the count.
    EXPECT_EQ(hub->readyCount(), QStringLiteral("1 ready"));
}

// The list chooser counts every list as soon as the hub opens, not only the one picked.
TEST_F(MessagingScreensTest, TheHubCountsEveryListBeforeOneIsPicked)
{
    // One appointment for each of two lists: the 7th feeds Reminder, the 6th feeds Reschedule,
    // which is never selected in this test.
    book(QStringLiteral("appt-ravi"), patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210")), QDate(2026, 2, 7), 10);
    book(QStringLiteral("appt-asha"), patient(QStringLiteral("Asha Rao"), QStringLiteral("91234 56780")), QDate(2026, 2, 6), 11);
    CentralMessagingDashboardScreen* hub = openHub();
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->selectedWorkflow(), QStringLiteral("Reminder"));
    const auto countOf = [&](const char* key) {
        for (const ClinicalMessagingMode& m : hub->workspace()->options().modes)
            if (m.id == QLatin1String(key))
                return m.count;
        // Minus one marks a key that no mode carries, so a missing list cannot pass for an empty
        // one.
        return -1;
    };
    // Counts for lists that are not selected may arrive after the hub has opened, so this polls
    // while events run, for up to 30 seconds, and prints the last count on failure.
    EXPECT_TRUE(QTest::qWaitFor([&] { return countOf("Reschedule") == 1; }, 30'000)) << countOf("Reschedule");
    EXPECT_EQ(countOf("Reminder"), 1);
}

// The hub's panes fill the window below its header: the page header is counted once, not
// taken off the height the workspace is given a second time.
TEST_F(MessagingScreensTest, TheHubPanesReachTheFootOfTheWindow)
{
    CentralMessagingDashboardScreen* hub = openHub();
    ASSERT_NE(hub, nullptr);
    QApplication::processEvents();
    auto* split = hub->workspace()->findChild<ClinicalSplitView*>();
    ASSERT_NE(split, nullptr);
    QWidget* top = hub->window();
    // The split view's lower edge, translated from its own coordinates to the window's so that it
    // can be compared with the window height.
    const int bottom = split->mapTo(top, QPoint(0, split->height())).y();
    // Up to 48 pixels of margin are allowed. In a window 800 high the panes must end between 752
    // and 800; a header subtracted twice would leave them ending higher.
    EXPECT_GE(bottom, top->height() - 48) << "panes end at " << bottom << " of " << top->height();
    EXPECT_LE(bottom, top->height());
}

// With patients in the queue, "Clear visible queue" stands below the list inside the queue's
// own card, at every window height the hub is used at, never over a row of the list.
TEST_F(MessagingScreensTest, ClearVisibleQueueStandsBelowTheListInsideItsCard)
{
    // Six patients with numbers ending in 0 to 5, booked hourly from 9:00 to 14:00, give the list
    // enough rows to compete with the button for height.
    for (int i = 0; i < 6; ++i)
        book(QStringLiteral("appt-%1").arg(i),
             patient(QStringLiteral("Patient %1").arg(i), QStringLiteral("98765 4321%1").arg(i)), QDate(2026, 2, 7), 9 + i);
    for (const QSize size : {QSize(1280, 800), QSize(1280, 640), QSize(1024, 768)}) {
        // Resized before the hub is opened, so the hub is built at this size rather than adapted
        // to it afterwards.
        window->resize(size);
        CentralMessagingDashboardScreen* hub = openHub();
        ASSERT_NE(hub, nullptr);
        ASSERT_EQ(hub->queue().size(), 6);
        QApplication::processEvents();
        QWidget* top = hub->window();
        // The button, list and card have different parents. Mapping each to the window makes their
        // rectangles comparable.
        const auto rectIn = [top](const QWidget* w) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); };
        auto* list = hub->workspace()->findChild<QWidget*>(QStringLiteral("message-queue-list"));
        ASSERT_NE(list, nullptr);
        ClinicalButton* clear = nullptr;
        // Found by its label, so a change to the button's wording must be made here as well.
        for (ClinicalButton* b : hub->workspace()->findChildren<ClinicalButton*>())
            if (b->text() == QLatin1String("Clear visible queue"))
                clear = b;
        ASSERT_NE(clear, nullptr);
        ASSERT_TRUE(clear->isVisibleTo(top));
        QWidget* pane = clear->parentWidget();
        // Climbs to the nearest enclosing card, which is the queue's own, instead of assuming a
        // fixed nesting depth.
        while (pane && !qobject_cast<ClinicalCard*>(pane))
            pane = pane->parentWidget();
        ASSERT_NE(pane, nullptr);
        shot(QStringLiteral("messaging-hub-queue-%1x%2").arg(size.width()).arg(size.height()));
        const QRect button = rectIn(clear), rows = rectIn(list), card = rectIn(pane);
        EXPECT_FALSE(button.intersects(rows)) << size.height() << ": button " << button.y() << "-" << button.bottom()
                                              << ", list " << rows.y() << "-" << rows.bottom();
        // QRect::bottom() is the last row inside the rectangle. A list at y 100 with height 200
        // ends at 299, so a button directly below starts at 300; a start at 299 is already ruled
        // out by the overlap check above.
        EXPECT_GE(button.top(), rows.bottom()) << size.height();
        EXPECT_TRUE(card.contains(button)) << size.height() << ": button ends at " << button.bottom() << ", card at "
                                           << card.bottom();
        // Keeps the other checks from being met by a list squeezed to almost nothing to make room
        // for the button.
        EXPECT_GE(rows.height(), 120) << size.height();
        if (auto* split = hub->workspace()->findChild<ClinicalSplitView*>())
            EXPECT_TRUE(rectIn(split).contains(button)) << size.height();
        // Opening the hub goes through the menu, so both routes come off and the next size starts
        // from the same navigation stack.
        nav->pop();  // the hub
        nav->pop();  // the menu
    }
}
