// A signed first-visit consent form whose save is killed (SIGKILL) at each boundary of its staged
// filing, three times each, every time on a clinic of its own kept in a device folder. The next
// start opens the patient's consent page (which resolves what the killed save left) and, when no
// form is on file, hands the tablet over once more and signs again. Then the folder holds exactly
// one signed PDF, sealed and matching its document, one "consent_form" document, one signed
// entry per purpose, and no filing intent or pending signed-form record; with and without a
// mobile number on the patient (a messaging follow-up that writes after the entries' commit). Each start is a process
// of its own, over the program's services (the real consent PDF filing and its intents).

#include "app/clinical_document_services.h"
#include "services/clinic_users/clinic_user_store.h"
#include "app/clinical_media_filing_services.h"
#include "app/local_db_composition.h"
#include "screens/consent/consent_screen.h"
#include "screens/consent/patient_consent_form_screen.h"
#include "services/consent/consent_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/registry/external_url_launcher.h"
#include "services/storage_path_manager.h"
#include "storage/sql_row.h"
#include "support/test_child_process.h"
#include "support/test_device_folder.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"

#include <QDirIterator>
#include <QSet>
#include <QThreadPool>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const char* const kTestName = "ConsentFormKillTest.EveryKilledSaveEndsAsOneFormAndOneEntryPerPurpose";
const QString kPatient = QStringLiteral("P-1");
const QList<ConsentPurpose> kFirstVisit = {ConsentPurpose::treatment, ConsentPurpose::recordKeeping,
                                           ConsentPurpose::messaging};

// One start of the clinic in the folder, with the program's record services and the consent PDF
// filing, and a window with the shell's navigator.
struct Start {
    explicit Start(const QString& folder) : clinic(folder)
    {
        class NoUrls final : public ExternalUrlLauncher {
        public:
            bool openExternal(const QUrl&) override { return true; }
        };
        LocalDbService& db = *clinic.service;
        const ClinicalMediaFilingServices::ConsentFiling consent = ClinicalMediaFilingServices::install(db, consentWork);
        LocalDbComposition::installRecordServices(db, std::make_shared<NoUrls>());
        documents = ClinicalDocumentServices::forLocalDb(db, ClinicUserStore::shared(), consent.intents);
        db.waitForSyncStateBootstrap();
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(nav);
        new AppThemeScope(window.get(), 0, false);
        nav->push(new QWidget);
        window->show();
    }
    ~Start()
    {
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
    }

    ClinicalDocumentScreensEnvironment documents;
    qint64 count(const QString& sql) { return clinic.service->database()->queryValue(sql).toInteger(); }
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // Signs the form on top with a scripted stroke and finishes it.
    PatientConsentFormScreen* signTopForm()
    {
        waitUntil([&] { return qobject_cast<PatientConsentFormScreen*>(nav->topRoute()) != nullptr; });
        auto* form = qobject_cast<PatientConsentFormScreen*>(nav->topRoute());
        waitUntil([&] { return form->noticeLoads() > 0; });
        using S = CapturedSignature::Stroke;
        form->setSignature(CapturedSignature({S{QPointF(0.1, 0.7), QPointF(0.3, 0.2), QPointF(0.5, 0.8), QPointF(0.7, 0.3),
                                                QPointF(0.9, 0.6)}}));
        form->finish();
        return form;
    }

    TestDeviceClinic clinic;
    ClinicalMediaFilingServices::DatabaseWork consentWork;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

void mark(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The child that signs: killed at the named step ("ledger_written#2" is the second entry).
void childSigns(const QString& folder, const QString& at)
{
    const QString name = at.section(u'#', 0, 0);
    const int nth = at.contains(u'#') ? at.section(u'#', 1).toInt() : 1;
    Start start(folder);
    if (!qEnvironmentVariable("HALVYRA_KILL_MOBILE").isEmpty()) {
        // With a mobile number the messaging entry's follow-up commits after the entries.
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(kPatient));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
        fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(qEnvironmentVariable("HALVYRA_KILL_MOBILE")));
        start.clinic.service->patients().upsertPatient(fields);
    }
    ConsentScreen* screen = new ConsentScreen(kPatient, QStringLiteral("Asha Rao"), [] { return true; }, start.documents.consent,
                                              start.documents.consentForms, start.documents.pendingConsentForms);
    start.nav->push(screen);
    waitUntil([&] { return screen->isLoaded(); });
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto killAt = [name, nth, seen](const QString& step) {
        if (step == name && ++*seen == nth)
            ::kill(::getpid(), SIGKILL);
    };
    PatientConsentFormScreen::setStepHook(killAt);
    ConsentStore::setStepHook(killAt);  // "ledger_committed": the entries stored, their follow-up not yet
    screen->openForm(kFirstVisit);
    PatientConsentFormScreen* form = start.signTopForm();
    waitUntil([&] { return !form->isSaving(); });
    mark("NOT KILLED");
}

QByteArray counts(Start& start, const QString& folder)
{
    int files = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files += it.next().contains(QStringLiteral("CONSENT-FORM-")) ? 1 : 0;
    int signedEntries = 0;
    QSet<int> purposes;
    for (const ConsentEvent& e : start.documents.consent->readEventsFor(kPatient).events)
        if (e.method == ConsentMethod::signedOnDevice) {
            ++signedEntries;
            purposes.insert(e.purpose ? int(*e.purpose) : -1);
        }
    return "files=" + QByteArray::number(files) + " forms="
        + QByteArray::number(start.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = 'consent_form'")))
        + " signed=" + QByteArray::number(signedEntries) + " purposes=" + QByteArray::number(purposes.size()) + " intents="
        + QByteArray::number(start.count(
            QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE substr(key, 1, 20) = 'consent_pdf_pending_'")))
        + " pending="
        + QByteArray::number(start.count(
            QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE substr(key, 1, 28) = 'consent_form_ledger_pending_'")));
}

// The filed form's file opens to the bytes its document names.
QByteArray filedFormCheck(Start& start)
{
    LocalDbService& db = *start.clinic.service;
    const auto rows = db.database()->query(
        QStringLiteral("SELECT file_path, media_content_hash FROM local_documents WHERE doc_type = 'consent_form'"));
    for (const SqlRow& row : rows) {
        const QString relative = row.at(0).toText();
        const std::optional<SecureBuffer> plain =
            ClinicalMediaStore::readFile(db.storagePaths().resolveToAbsolutePath(relative), relative);
        if (!plain)
            return "missing";
        if (clinicalMediaContentHash(plain->view()) != row.at(1).toText())
            return "differs";
        if (!QByteArray(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size())).startsWith("%PDF"))
            return "not-pdf";
    }
    return "ok";
}

// The next start: the consent page opens; when no form is on file the tablet is handed over again.
void childRecovers(const QString& folder)
{
    Start start(folder);
    auto* screen = new ConsentScreen(kPatient, QStringLiteral("Asha Rao"), [] { return true; }, start.documents.consent,
                                              start.documents.consentForms, start.documents.pendingConsentForms);
    start.nav->push(screen);
    waitUntil([&] { return screen->isLoaded(); });
    mark("OPENED " + counts(start, folder));
    mark("SNACK " + start.snack().toUtf8());
    if (start.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE doc_type = 'consent_form'")) == 0) {
        const int loads = screen->loads();
        screen->openForm(kFirstVisit);
        start.signTopForm();
        waitUntil([&] { return start.nav->topRoute() == screen && screen->loads() > loads; });
        mark("RETRIED");
    }
    mark("FINAL " + counts(start, folder) + " file=" + filedFormCheck(start));
}

QString lineOf(const QString& output, const QString& prefix)
{
    for (const QString& line : output.split(u'\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    return QString();
}

}  // namespace

TEST(ConsentFormKillTest, EveryKilledSaveEndsAsOneFormAndOneEntryPerPurpose)
{
    const QString role = TestChildProcess::role();
    if (role.startsWith(QStringLiteral("sign:"))) {
        childSigns(qEnvironmentVariable("HALVYRA_KILL_FOLDER"), role.mid(5));
        return;
    }
    if (role == QStringLiteral("recover")) {
        childRecovers(qEnvironmentVariable("HALVYRA_KILL_FOLDER"));
        return;
    }
    if (!role.isEmpty())
        GTEST_SKIP();

    struct Point {
        const char* step;
        bool filed;  // the killed save had filed the form: the page completes it, no second signing
        const char* snack;
        const char* mobile = "";  // the patient's mobile number, when the messaging follow-up writes
    };
    const char* const completed = "The signed form of ";
    const Point points[] = {
        {"form_prepared", false, ""},     // the PDF built, nothing stored
        {"pending_recorded", false, ""},  // the device-local record of the form's events
        {"intent_begun", false, ""},      // the filing intent, no file yet
        {"media_written", false, ""},     // the sealed file written and bound, not filed
        {"document_filed", true, completed},  // between the filing and the ledger
        // No follow-up writes: the record went in the entries' commit, nothing is left to complete.
        {"ledger_written#1", true, ""},
        {"ledger_written#3", true, ""},
        {"pending_cleared", true, ""},
        // The follow-up commits after the entries, and the record's removal with it.
        {"document_filed", true, completed, "9876543210"},
        {"ledger_committed", true, completed, "9876543210"},  // every entry stored, the follow-up not yet
        {"ledger_written#3", true, "", "9876543210"},
        {"pending_cleared", true, "", "9876543210"},
    };
    const QString expected = QStringLiteral("files=1 forms=1 signed=3 purposes=3 intents=0 pending=0 file=ok");
    for (const Point& point : points) {
        for (int run = 0; run < 3; ++run) {
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            const QString folder = dir.filePath(QStringLiteral("device"));
            const QString where = QString::fromLatin1(point.step) + (*point.mobile ? QStringLiteral(" with a mobile") : QString())
                + QStringLiteral(" run ") + QString::number(run);
            const TestChildProcess::Result killed = TestChildProcess::run(
                QString::fromLatin1(kTestName), QStringLiteral("sign:") + QString::fromLatin1(point.step),
                {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder}, {QStringLiteral("HALVYRA_KILL_MOBILE"), QString::fromLatin1(point.mobile)}});
            ASSERT_FALSE(killed.finished) << where.toStdString() << "\n" << killed.output.toStdString();
            ASSERT_FALSE(killed.output.contains(QStringLiteral("NOT KILLED"))) << where.toStdString();

            const TestChildProcess::Result next = TestChildProcess::run(QString::fromLatin1(kTestName),
                                                                        QStringLiteral("recover"),
                                                                        {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder}});
            ASSERT_TRUE(next.passed()) << where.toStdString() << "\n" << next.output.toStdString();
            EXPECT_EQ(lineOf(next.output, QStringLiteral("FINAL ")), expected) << where.toStdString();
            EXPECT_EQ(next.output.contains(QStringLiteral("\nRETRIED")), !point.filed) << where.toStdString();
            EXPECT_TRUE(lineOf(next.output, QStringLiteral("SNACK ")).startsWith(QString::fromLatin1(point.snack)))
                << where.toStdString() << ": " << lineOf(next.output, QStringLiteral("SNACK ")).toStdString();
            if (!point.filed) {  // what the killed save left is gone before the tablet is handed over again
                EXPECT_EQ(lineOf(next.output, QStringLiteral("OPENED ")),
                          QStringLiteral("files=0 forms=0 signed=0 purposes=0 intents=0 pending=0"))
                    << where.toStdString();
            }
        }
    }
}
