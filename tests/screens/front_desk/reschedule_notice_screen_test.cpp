// The reschedule notices over the database service's clinic database and the program's own
// messaging composition (a recording URL launcher in place of the desktop's), the clock set by
// hand and TZ=Asia/Kolkata.

#include "opd_queue_test_clinic.h"

#include "app/messaging_services.h"
#include "services/appointments/appointment_service.h"
#include "models/doctor_profile.h"
#include "screens/front_desk/reschedule_notice_screen.h"
#include "screens/messaging/messaging_screens_wiring.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/message_template_service.h"
#include "services/registry/external_url_launcher.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"

#include <QThreadPool>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <mutex>

namespace {

// Every open reports success, so a test send runs on to its "opened" snackbar without a browser.
// The mutex lets the launch happen on one thread while the test reads from another.
class RecordingUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl& url) override
    {
        std::lock_guard lock(mutex);
        // The fully encoded form keeps Hindi message text percent-encoded, so the stored string
        // can be compared as plain ASCII.
        asked.append(url.toString(QUrl::FullyEncoded));
        return true;
    }
    // Returns a copy made under the lock, so callers can index it without holding the mutex.
    QStringList urls()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
    std::mutex mutex;
    QStringList asked;
};

// One week after the clock's 5 February, so the screen opens on an empty day and rows appear only
// once this date is chosen.
const QDate kUnavailable(2026, 2, 12);  // Thursday 12 February

class RescheduleNoticeScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the clinic is built on this clock. This day is the "today" that the screen's
        // default date and its attempt counts are measured from.
        clock->setLocal(2026, 2, 5, 10, 0, 0);
        clinic = std::make_unique<OpdQueueTestClinic>(clock);
        // The launcher and templates returned here go into the environment below, so this has to
        // come first.
        installed = MessagingServices::install(*clinic->db, urls);
        appointments = AppointmentService::overLocalDb(*clinic->db);
        env = MessagingScreensWiring::forLocalDb(*clinic->db, *installed.launcher, *installed.templates, *appointments);
        // Takes the place of the clipboard. Returning true reports a successful copy, and the
        // tests then expect the "copied" snackbar.
        env.copyText = [this](const QString& text) {
            copied = text;
            return true;
        };
        env.openPatient = [this](QWidget*, const QString& number) { opened.append(number); };
        profile = DoctorProfile()
                      .with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Mehta"))
                      .with(DoctorProfile::Field::doctorNameHindi, QString::fromUtf8("डॉ. मेहता"))
                      .with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic"))
                      .with(DoctorProfile::Field::clinicPhone, QStringLiteral("020 2612 3456"))
                      .with(DoctorProfile::Field::whatsappNumber, QStringLiteral("9822012345"));
        clinic->db->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        // The same profile stays in the fixture, so a test can generate its expected notice from
        // exactly the values the screen loads.
        clinic->db->saveSetting(QStringLiteral("doctor_profile"), profile.toJson());
        window = std::make_unique<QWidget>();
        window->resize(1100, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        // A blank base page, so the screen pushed by open() has something beneath it on the
        // navigator.
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        // The window goes first and takes its widgets with it, then events already queued are
        // delivered while the clinic still exists.
        window.reset();
        QCoreApplication::processEvents();
        QThreadPool::globalInstance()->waitForDone();  // the page's reads end before the clinic goes
        // Needs the clinic's database, so it must run before the clinic is reset.
        MessagingServices::install(*clinic->db, nullptr);
        clinic.reset();
    }
    RescheduleNoticeScreen* open()
    {
        auto* screen = new RescheduleNoticeScreen(env);
        nav->push(screen);
        // The rows arrive after the push, so a test that read them without this wait could see an
        // empty list.
        waitUntil([screen] { return !screen->isLoading(); });
        return screen;
    }
    void settle(RescheduleNoticeScreen* screen, const std::function<void()>& action)
    {
        // The spy is attached before the action runs, so a signal emitted directly inside the
        // action is counted too. Waiting on isLoading() alone could pass at once, before the load
        // has begun.
        QSignalSpy settled(screen, &RescheduleNoticeScreen::settled);
        action();
        waitUntil([&] { return settled.count() > 0 && !screen->isLoading(); });
    }
    // The entry is dated by the clinic's clock, so tests set the clock before they call this.
    void logReschedule(const QString& appointmentId)
    {
        const auto binding = clinic->db->records().captureBinding();
        // A failure here returns from this helper only; the calling test carries on without the
        // log entry.
        ASSERT_TRUE(binding.has_value());
        clinic->db->records().messageLogs().logMessageOpened(appointmentId, QStringLiteral("reschedule"), binding);
    }
    QString snackbar()
    {
        auto* current = ClinicalSnackbar::current(window.get());
        // With no snackbar showing this gives an empty string, so a text check fails cleanly
        // instead of reading through a null pointer.
        return current ? current->widget()->message() : QString();
    }
    void shot(const QString& name)
    {
        // Screenshots are opt-in: without the variable the helper does nothing, and no check
        // depends on it.
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Lets pending layout and paint events run before the window is grabbed.
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    // Members are destroyed in reverse order, so the clock, declared first, is released after the
    // clinic built on it.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<OpdQueueTestClinic> clinic;
    // Shared, so the test can still read the recorded URLs after handing the launcher to the
    // messaging services.
    std::shared_ptr<RecordingUrls> urls = std::make_shared<RecordingUrls>();
    MessagingServices::Installed installed;
    std::shared_ptr<AppointmentService> appointments;
    MessagingScreensEnvironment env;
    DoctorProfile profile;
    QString copied;
    QStringList opened;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

}  // namespace

TEST_F(RescheduleNoticeScreenTest, HindiNoticesForEveryRowAndTodaysAttemptsCounted)
{
    const QString ravi = clinic->patient(QStringLiteral("Ravi Kumar"), QStringLiteral("98765 43210"));
    const QString asha = clinic->patient(QStringLiteral("Asha Rao"), QStringLiteral("91234 56780"));
    // The hours 10 and 11 fix the row order, Ravi then Asha, which the checks on rows 0 and 1 rely
    // on.
    clinic->book(QStringLiteral("appt-ravi"), ravi, kUnavailable, 10);
    clinic->book(QStringLiteral("appt-asha"), asha, kUnavailable, 11);
    // Yesterday's notice for Ravi does not count; today's two for Asha do.
    clock->setLocal(2026, 2, 4, 18, 0, 0);
    logReschedule(QStringLiteral("appt-ravi"));
    clock->setLocal(2026, 2, 5, 9, 0, 0);
    logReschedule(QStringLiteral("appt-asha"));
    clock->setLocal(2026, 2, 5, 9, 30, 0);
    logReschedule(QStringLiteral("appt-asha"));
    // Back to 10:00 on the 5th before the screen opens, since its default date and counts come
    // from the clock.
    clock->setLocal(2026, 2, 5, 10, 0, 0);

    RescheduleNoticeScreen* screen = open();
    EXPECT_EQ(screen->selectedDate(), QDate(2026, 2, 5));
    EXPECT_TRUE(screen->appointments().isEmpty());
    EXPECT_EQ(screen->headerCount(), QStringLiteral("0 patients"));
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("notice-language")), nullptr) << "no message tools without rows";
    EXPECT_EQ(RescheduleNoticeScreen::firstSelectableDate(), QDate(2020, 1, 1));
    // The upper limit moves with the clock: 3650 days after 5 February 2026 is 3 February 2036.
    // The lower limit is fixed.
    EXPECT_EQ(screen->lastSelectableDate(), QDate(2026, 2, 5).addDays(3650));

    settle(screen, [&] { screen->chooseDate(kUnavailable); });
    ASSERT_EQ(screen->appointments().size(), 2);
    EXPECT_EQ(screen->headerCount(), QStringLiteral("2 patients"));
    QStringList statuses;
    for (const JsonObject& row : screen->appointments())
        statuses.append(row.value(QStringLiteral("patient_name")).toString() + QStringLiteral(": ")
                        + RescheduleNoticeScreen::statusFor(row).text);
    // One joined string checks order, names and counts together. Ravi's only entry is from the
    // 4th, so he has none today; Asha's two are from the 5th.
    EXPECT_EQ(statuses.join(u'|').toStdString(), "Ravi Kumar: Notice ready|Asha Rao: 2 notice attempts recorded");
    EXPECT_EQ(RescheduleNoticeScreen::statusFor(screen->appointments()[1]).tone, ClinicalStatusTone::info);
    EXPECT_EQ(RescheduleNoticeScreen::statusFor(screen->appointments()[0]).tone, ClinicalStatusTone::warning);
    // The count alone is enough for a status, and one attempt takes the singular.
    EXPECT_EQ(RescheduleNoticeScreen::statusFor({{QStringLiteral("message_sent_count"), 1}}).text, QStringLiteral("1 notice attempt recorded"));
    ASSERT_NE(screen->findChild<QWidget*>(QStringLiteral("notice-language")), nullptr);
    shot(QStringLiteral("reschedule-notices"));

    // Hindi for every notice, each naming its patient and the unavailable date.
    screen->setLanguage(QStringLiteral("hi"));
    const QString date = QStringLiteral("12 Feb 2026 (Thursday)");
    for (const JsonObject& row : screen->appointments()) {
        // Cleared for each row, so the wait below cannot pass on the previous patient's text.
        copied.clear();
        screen->copyOne(row);
        waitUntil([&] { return !copied.isEmpty(); });
        const QString name = row.value(QStringLiteral("patient_name")).toString();
        // The expected text comes from the template service itself, so a change of wording does
        // not break the test. The English comparison after it proves that the language choice took
        // effect.
        EXPECT_EQ(copied, installed.templates->generateMessage(name, profile, QStringLiteral("template_reschedule_hi"), date));
        EXPECT_NE(copied, installed.templates->generateMessage(name, profile, QStringLiteral("template_reschedule_en"), date));
        EXPECT_TRUE(copied.contains(name)) << copied.toStdString();
        EXPECT_TRUE(copied.contains(MessageTemplateService::hindiDateText(date))) << copied.toStdString();
        // One character in the range is enough. The patient names are in Latin script, so they
        // cannot supply it.
        EXPECT_TRUE(std::any_of(copied.begin(), copied.end(), [](QChar c) { return c.unicode() >= 0x0900 && c.unicode() <= 0x097F; }))
            << "Devanagari: " << copied.toStdString();
        EXPECT_EQ(snackbar(), QStringLiteral("Reschedule notice copied."));
    }
    shot(QStringLiteral("reschedule-notices-hindi"));

    // The preview shows the first row's notice; "Copy notice" copies it and closes the dialog.
    copied.clear();
    settle(screen, [&] { screen->previewMessage(); });
    // The top route may be the dialog itself or a page holding it, so both are tried.
    auto* preview = qobject_cast<ClinicalDialog*>(nav->topRoute());
    if (!preview)
        preview = nav->topRoute()->findChild<ClinicalDialog*>(QStringLiteral("reschedule-preview"));
    ASSERT_NE(preview, nullptr);
    // If no button carries this label nothing is clicked, the copied text stays empty and the
    // comparison below fails.
    for (ClinicalButton* b : preview->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Copy notice"))
            b->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(copied, installed.templates->generateMessage(QStringLiteral("Ravi Kumar"), profile,
                                                           QStringLiteral("template_reschedule_hi"), date));
    EXPECT_EQ(snackbar(), QStringLiteral("Reschedule notice copied."));

    // The test send goes to the clinic's own number with the first row's notice; the screen records nothing.
    QSignalSpy sent(screen, &RescheduleNoticeScreen::settled);
    screen->sendTest();
    waitUntil([&] { return sent.count() > 0; });
    ASSERT_EQ(urls->urls().size(), 1);
    // The profile's ten-digit WhatsApp number gains a leading 91, which shows the message is
    // addressed to the clinic and not to Ravi.
    EXPECT_TRUE(urls->urls()[0].startsWith(QStringLiteral("https://web.whatsapp.com/send?phone=919822012345&text="))) << urls->urls()[0].toStdString();
    EXPECT_EQ(snackbar(), QStringLiteral("WhatsApp opened with the test message."));
    const auto logs = clinic->db->database()->query(QStringLiteral("SELECT COUNT(*) FROM message_logs"));
    // The three are the entries logged before the screen opened, one for Ravi and two for Asha.
    // Copying, previewing and the test send added none.
    EXPECT_EQ(logs.first().at(0).toInteger(), 3);

    // Opening a patient: linked rows open the record, others say why not.
    screen->openPatient(screen->appointments()[0]);
    EXPECT_EQ(opened, QStringList{ravi});
    screen->openPatient({{QStringLiteral("id"), QStringLiteral("x")}, {QStringLiteral("patient_name"), QStringLiteral("Walk-in")}});
    EXPECT_EQ(snackbar(), QStringLiteral("This appointment is not linked to a patient record."));

    // A notice logged elsewhere reaches the counts through the app event.
    settle(screen, [&] { logReschedule(QStringLiteral("appt-ravi")); });
    // Waits on the text itself, in case the first settled signal came before the new count was
    // read. Ravi goes from 0 to 1 because his entry from the 4th still does not count.
    waitUntil([&] { return RescheduleNoticeScreen::statusFor(screen->appointments()[0]).text == QLatin1String("1 notice attempt recorded"); });
}

TEST_F(RescheduleNoticeScreenTest, WithoutAProfileEveryActionAsksForDoctorSetup)
{
    // Replaces the profile stored by SetUp, and does so before open() so the screen loads without
    // one.
    clinic->db->saveSetting(QStringLiteral("doctor_profile"), QString());
    // Booked on the clock's own day, so the row is there on opening with no date chosen.
    clinic->book(QStringLiteral("appt-1"), clinic->patient(QStringLiteral("Ravi Kumar")), QDate(2026, 2, 5), 12);
    RescheduleNoticeScreen* screen = open();
    ASSERT_EQ(screen->appointments().size(), 1);
    EXPECT_EQ(screen->headerCount(), QStringLiteral("1 patient"));
    screen->sendTest();
    // Read without a wait: the refusal comes directly from sendTest(), before any URL is launched.
    EXPECT_EQ(snackbar(), QStringLiteral("Complete Doctor Setup before preparing reschedule notices."));
    EXPECT_TRUE(urls->urls().isEmpty());
}
