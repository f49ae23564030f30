#include "screens/csv_import/csv_import_preview_screen.h"

#include "screens/csv_import/csv_import_completion_action.h"
#include "screens/csv_import/csv_issue_summary.h"
#include "screens/csv_import/csv_preview_table.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_toggle_tile.h"
#include "widgets/clinical/clinical_text_label.h"

#include "screens/csv_import/csv_import_progress_dialog.h"
#include "screens/csv_import/csv_mapping_panel.h"
#include "services/clinical_file_save.h"
#include "services/compression_engine.h"
#include "services/clinical_file_save_dialog.h"
#include "services/csv_import/csv_import_store_fixture.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "support/qt_printers.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_modal_barrier.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QScrollArea>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

using namespace csvstore;

namespace {

const QByteArray kExport = QByteArray("\xEF\xBB\xBF") +
    "Patient Number,Patient Name,Mobile Number,Address\r\n"
    "P101,\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE \xE0\xA4\xB6\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAE\xE0\xA4\xBE,9876543210,\"12 MG Road\r\nPune\"\r\n"
    "P102,Asha Rao,9123456780,Nashik\r\n"
    ",Meena Iyer,9988776655,\"Flat 3, Lake View\"\r\n"
    ",,,\"=cmd no name\"\r\n";

const QByteArray kHindiRam = "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE";  // राम

// A spreadsheet export of n patients: BOM, CR LF, quoted multi-line addresses on every
// seventh row, Hindi names on every tenth, chart numbers on every other row.
QByteArray spreadsheetExport(int n)
{
    QByteArray out("\xEF\xBB\xBF" "Patient Number,Patient Name,Mobile Number,Address,City\r\n");
    out.reserve(n * 64);
    for (int i = 0; i < n; ++i) {
        if (i % 2)
            out += "P" + QByteArray::number(200'000 + i);
        out += ',';
        out += i % 10 == 0 ? kHindiRam + ' ' + QByteArray::number(i) : "Patient " + QByteArray::number(i) + " Sharma";
        out += ",98" + QByteArray::number(10'000'000 + i) + ",\"" + QByteArray::number(i % 500) + " MG Road"
               + (i % 7 == 0 ? "\r\nWard " : ", Ward ") + QByteArray::number(i % 40) + "\",Pune\r\n";
    }
    return out;
}

class ScriptedSaveDialog : public ClinicalFileSaveDialog {
public:
    explicit ScriptedSaveDialog(QString path) : _path(std::move(path)) {}
    std::optional<QString> pickSavePath(const QString&, const QString&, FileType, const QStringList&, const QByteArray*) override
    {
        return _path;
    }

private:
    QString _path;
};

class CsvImportPreviewScreenTest : public CsvStoreTest {
protected:
    void TearDown() override
    {
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
        ClinicalFileSave::setDialog(nullptr);
        CsvStoreTest::TearDown();
    }
    QString write(const QByteArray& bytes, const QString& name = QStringLiteral("patients.csv"))
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    // A coordinator of the fixture's clinic database, made for each file as the program's
    // factory makes one.
    std::unique_ptr<CsvImportCoordinator> coordinator()
    {
        CsvImportCoordinator::Callbacks callbacks;
        callbacks.authorize = [this](const QString&, const QByteArray& d) { return rig->grants.authorize(d); };
        callbacks.sync = [this] {
            if (rig->syncFails)
                throw StateError(QStringLiteral("drive_flush_failed"));
        };
        return std::make_unique<CsvImportCoordinator>(rig->repository, rig->planner, rig->committer, callbacks);
    }
    // The navigator the import is shown in (it also hosts the dialogs), over the page the import
    // was opened from.
    void screen(QSize size = QSize(1280, 720), std::optional<bool> dark = std::nullopt)
    {
        window = std::make_unique<QWidget>();
        if (dark) {
            auto* scope = new AppThemeScope(window.get(), 0, false);
            scope->setTheme(*dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        }
        nav = new ClinicalNavigator;
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(nav);
        nav->push(new QWidget);  // the page the import was opened from
        popped.clear();
        window->resize(size);
        window->show();
    }
    // Opens the preview page of the file at path as the patient directory does for the chosen
    // file; what the page pops with is appended to `popped`.
    CsvImportPreviewScreen* open(const QString& path)
    {
        const QFileInfo info(path);
        EXPECT_TRUE(info.isFile()) << path.toStdString();
        auto source = std::make_shared<FileCsvByteSource>(info.absoluteFilePath(), info.fileName(), info.size());
        auto* page = new CsvImportPreviewScreen(source, coordinator());
        nav->push(page, [this](std::optional<QVariant> value) { popped.append(closing(value)); });
        return page;
    }
    // A page's closing value as text: the completion action it carries as an int
    // ("importAnotherFile", "viewPatients"), "nothing", or any other value as it stands.
    static QString closing(const std::optional<QVariant>& value)
    {
        if (!value)
            return QStringLiteral("nothing");
        if (value->typeId() == QMetaType::Int) {
            if (value->toInt() == int(CsvImportCompletionAction::importAnotherFile))
                return QStringLiteral("importAnotherFile");
            if (value->toInt() == int(CsvImportCompletionAction::viewPatients))
                return QStringLiteral("viewPatients");
        }
        return QStringLiteral("%1(%2)").arg(QString::fromLatin1(value->typeName()), value->toString());
    }
    static QString said(CsvImportPreviewScreen* s) { return s->phaseStatus() + u' ' + s->errorMessage().value_or(QString()); }
    // The mapping layout with its "Stage data" action.
    static bool mapping(CsvImportPreviewScreen* s, int ms = 120'000)
    {
        return QTest::qWaitFor([&] { return !s->analysing() && (s->stageButton() || s->errorMessage()); }, ms)
               && s->stageButton() && !s->staging();
    }
    // The review layout with its "Import patients" action.
    static bool reviewing(CsvImportPreviewScreen* s, int ms = 120'000)
    {
        return QTest::qWaitFor([&] { return s->importButton() || (!s->staging() && s->errorMessage()); }, ms)
               && s->importButton();
    }
    static bool dialogShows(CsvImportPreviewScreen* s, CsvImportProgressDialog::View view, int ms = 120'000)
    {
        return QTest::qWaitFor([&] { return s->progressDialog() && s->progressDialog()->view() == view; }, ms);
    }
    // The page closes itself after "View patients" and may be deleted by then: the caller takes
    // its pointer before pressing the button. The result dialog over the page is a route of its
    // own, so the page is closed once it is no route of the navigator at all.
    bool closes(const QPointer<QWidget>& page)
    {
        return QTest::qWaitFor([&] { return !page || !nav->canPop(page); }, 60'000);
    }
    // A button of the dialog on top of the navigator (a confirmation over the import dialog).
    ClinicalButton* topButton(const QString& label)
    {
        for (auto* b : nav->topRoute()->findChildren<ClinicalButton*>())
            if (b->label() == label)
                return b;
        return nullptr;
    }

    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
    // What each page opened here popped with, in order (see closing()).
    QStringList popped;
};

TEST_F(CsvImportPreviewScreenTest, AFileGoesFromChoiceToImportThroughTheKeyboard)
{
    const QString review = dir.filePath(QStringLiteral("review"));
    ClinicalFileSave::setDialog(std::make_shared<ScriptedSaveDialog>(review));
    screen();
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s)) << said(s).toStdString();
    ASSERT_TRUE(s->mappingPanel());
    EXPECT_TRUE(s->mappingConfirmed());
    EXPECT_EQ(s->phaseStatus(), QStringLiteral("Mapping confirmed"));
    s->stageButton()->setFocus();
    QTest::keyClick(s->stageButton(), Qt::Key_Return);  // Stage data
    ASSERT_TRUE(reviewing(s)) << said(s).toStdString();
    EXPECT_EQ(s->phaseStatus(), QStringLiteral("Ready to import"));
    EXPECT_EQ(s->plan()->newPatients, 3);
    EXPECT_EQ(rig->patients(), 0);  // nothing is imported before the import is pressed
    s->importButton()->setFocus();
    QTest::keyClick(s->importButton(), Qt::Key_Return);  // Import patients
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    CsvImportProgressDialog* d = s->progressDialog();
    EXPECT_EQ(d->current()->objectName(), QStringLiteral("csv-import-result"));
    EXPECT_EQ(d->result()->inserted, 3);
    EXPECT_EQ(rig->patients(), 3);
    EXPECT_EQ(rig->patientEvents(), 3);

    // The rows needing review, after the protected-health confirmation.
    ASSERT_TRUE(d->button(QStringLiteral("Export rejected rows")));
    d->button(QStringLiteral("Export rejected rows"))->activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return topButton(QStringLiteral("Choose secure location")); }));
    ClinicalButton* choose = topButton(QStringLiteral("Choose secure location"));
    EXPECT_FALSE(choose->isActionEnabled());  // until the acknowledgement is ticked
    auto chips = nav->topRoute()->findChildren<ClinicalChoiceChip*>();
    ASSERT_EQ(chips.size(), 1);
    chips.first()->click();
    ASSERT_TRUE(choose->isActionEnabled());
    choose->activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->notice().has_value(); }, 60'000));
    EXPECT_EQ(*d->notice(), QStringLiteral("Rejected-row review CSV saved securely."));
    QFile saved(review + QStringLiteral(".csv"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains(",'=cmd no name,"));

    const QString session = s->sessionId();
    const QPointer<QWidget> page(s);
    d->button(QStringLiteral("View patients"))->activate();  // the staging copy goes, the page closes
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig->repository->loadSession(session); }, 60'000));
    ASSERT_TRUE(closes(page));
    EXPECT_EQ(popped, QStringList{QStringLiteral("viewPatients")});
}

// Staff press "Stage data" and "Import patients" with the mouse, close the result with "Import
// another file" and import the same file a second time. Each press replaces the page's actions;
// the pressed button must outlive its own click (it was deleted inside it, and the button's
// release handler then read the freed widget: the crash of a repeated import).
TEST_F(CsvImportPreviewScreenTest, TheSameFileImportedTwiceWithTheMouseKeepsEachPressedButtonThroughItsClick)
{
    screen();
    const QString path = write(kExport);
    const auto press = [](ClinicalButton* button) {
        QPointer<ClinicalButton> pressed(button);
        bool clicking = true;
        bool goneInClick = false;
        const QMetaObject::Connection watch =
            QObject::connect(button, &QObject::destroyed, [&] { goneInClick = goneInClick || clicking; });
        QTest::mouseClick(button, Qt::LeftButton);
        clicking = false;
        QObject::disconnect(watch);  // the button goes later, after these flags
        return !goneInClick;
    };
    CsvImportPreviewScreen* s = open(path);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(s) << round;
        ASSERT_TRUE(mapping(s)) << said(s).toStdString();
        EXPECT_TRUE(press(s->stageButton())) << "Stage data, import " << round;
        ASSERT_TRUE(reviewing(s)) << said(s).toStdString();
        if (round == 2)
            EXPECT_EQ(s->plan()->newPatients, 0) << "the second import finds the patients of the first";
        EXPECT_TRUE(press(s->importButton())) << "Import patients, import " << round;
        ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
        EXPECT_EQ(rig->patients(), 3);
        CsvImportProgressDialog* d = s->progressDialog();
        const QPointer<QWidget> page(s);
        d->button(round == 1 ? QStringLiteral("Import another file") : QStringLiteral("View patients"))->activate();
        ASSERT_TRUE(closes(page));
        // The page hands the choice back; the patient directory then picks the next file.
        ASSERT_EQ(popped.size(), round);
        EXPECT_EQ(popped.last(), round == 1 ? QStringLiteral("importAnotherFile") : QStringLiteral("viewPatients"));
        if (round == 1)
            s = open(path);
    }
}

TEST_F(CsvImportPreviewScreenTest, MappingChangesFollowTheRulesOfOneFieldPerColumn)
{
    screen();
    auto* s = open(write(QByteArray("First Name,Last Name,Phone,Other Phone,Notes\r\nAsha,Rao,9123456780,9988776655,x\r\n")));
    ASSERT_TRUE(mapping(s)) << said(s).toStdString();
    EXPECT_EQ(s->phaseStatus(), QStringLiteral("Mapping review"));
    // First and last name compose one patient name, unconfirmed: staging waits for it.
    ASSERT_TRUE(s->mappings().contains(0));
    EXPECT_EQ(s->mappings()[0].sourceIndexes, (QList<int>{0, 1}));
    EXPECT_TRUE(s->mappings()[0].composed);
    EXPECT_FALSE(s->mappings()[0].confirmed);
    EXPECT_FALSE(s->canStage());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->mappingPanel()->rowControls(0).destination; }));
    EXPECT_EQ(s->mappingPanel()->rowControls(0).status->label(), QStringLiteral("Needs confirmation"));
    s->mappingPanel()->rowControls(0).destination->activate();  // confirm the suggestion
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->mappings()[0].confirmed; }));
    EXPECT_EQ(s->mappings()[0].sourceIndexes, (QList<int>{0, 1}));
    EXPECT_TRUE(s->mappings()[0].composed);
    // Only the first of two phone columns takes the mobile number.
    int mobiles = 0;
    for (const auto& m : s->mappings())
        mobiles += m.destination == PatientCsvField::mobileNumber;
    EXPECT_EQ(mobiles, 1);
    // Any other suggestion that asks for a look is confirmed as it stands.
    for (const int index : s->mappings().keys()) {
        CsvColumnMapping m = s->mappings().value(index);
        if (!m.confirmed) {
            m.confirmed = true;
            s->changeMapping(index, m);
        }
    }
    EXPECT_TRUE(s->canStage());

    // Moving the mobile number to the other column leaves one mapping of it.
    s->mappingPanel()->chooseDestination(3, PatientCsvField::mobileNumber);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->mappings().contains(3); }));
    EXPECT_FALSE(s->mappings().contains(2));
    EXPECT_TRUE(s->mappings()[3].confirmed);
    // Ignoring a column, then appending it to the notes with its header as label.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->mappingPanel()->rowControls(3).ignoreOrNotes; }));
    EXPECT_EQ(s->mappingPanel()->rowControls(3).ignoreOrNotes->label(), QStringLiteral("Ignore"));
    s->mappingPanel()->rowControls(3).ignoreOrNotes->activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->mappings().contains(3); }));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return s->mappingPanel()->rowControls(3).ignoreOrNotes->label() == QStringLiteral("Append to notes");
    }));
    EXPECT_EQ(s->mappingPanel()->rowControls(3).status->label(), QStringLiteral("Ignored"));
    s->mappingPanel()->rowControls(3).ignoreOrNotes->activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->notesColumns().contains(3); }));
    EXPECT_EQ(s->notesColumns()[3], QStringLiteral("Other Phone"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return s->mappingPanel()->rowControls(3).status->label() == QStringLiteral("Added to notes");
    }));
    // Choosing a field on the composed row makes it a single, confirmed column.
    s->mappingPanel()->chooseDestination(0, PatientCsvField::patientName);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->mappings()[0].composed; }));
    EXPECT_EQ(s->mappings()[0].sourceIndexes, (QList<int>{0}));
    // Without a patient name nothing can be staged.
    s->changeMapping(0, std::nullopt);
    EXPECT_FALSE(s->canStage());

    // Texts of the panel.
    EXPECT_EQ(CsvMappingPanel::confidenceText(0.875), QStringLiteral("88% confidence"));
    EXPECT_EQ(CsvMappingPanel::confidenceText(1.0), QStringLiteral("100% confidence"));
    EXPECT_EQ(CsvMappingPanel::titleFor(CsvMappingProposal{2, QStringLiteral("  ")}), QStringLiteral("Column 3"));
}

TEST_F(CsvImportPreviewScreenTest, TheNumericDateOrderDecidesAmbiguousDatesAndItsConfirmationGatesThem)
{
    const QByteArray file("Patient Name,Mobile Number,Date of Birth\r\nAsha Rao,9123456780,03/04/1990\r\n");
    struct Case {
        CsvDateOrder order;
        bool confirmed;
        std::optional<QString> stored;  // none: the row waits for review
    };
    const QList<Case> cases{{CsvDateOrder::dayMonthYear, true, QStringLiteral("1990-04-03")},
                            {CsvDateOrder::monthDayYear, true, QStringLiteral("1990-03-04")},
                            {CsvDateOrder::monthDayYear, false, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.order) * 10 + c.confirmed);
        rig->device.db->execute(QStringLiteral("DELETE FROM patients"));
        screen();
        auto* s = open(write(file));
        ASSERT_TRUE(mapping(s)) << said(s).toStdString();
        s->setDateOrder(c.order, c.confirmed);
        EXPECT_EQ(s->dateOrderConfirmation()->isChecked(), c.confirmed);
        s->stageButton()->activate();
        ASSERT_TRUE(reviewing(s)) << said(s).toStdString();
        s->importButton()->activate();
        ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
        const auto rows = rig->device.db->query(QStringLiteral("SELECT date_of_birth FROM patients"));
        if (c.stored) {
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(rows.first().at(0).toText(), *c.stored);
        } else {
            EXPECT_TRUE(rows.isEmpty());
            EXPECT_EQ(s->progressDialog()->result()->rejected + s->progressDialog()->result()->ambiguous, 1);
        }
        const QPointer<QWidget> page(s);
        s->progressDialog()->button(QStringLiteral("View patients"))->activate();
        ASSERT_TRUE(closes(page));
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}

TEST_F(CsvImportPreviewScreenTest, StoppingTheCommitRollsEverythingBackAndARetryImports)
{
    screen();
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s));
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s));
    // The first patient write waits until Stop has been pressed.
    QSemaphore pressed;
    rig->writes = 0;
    rig->beforeWrite = [&](int n) {
        if (n == 1)
            pressed.acquire();
    };
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::committing));
    CsvImportProgressDialog* d = s->progressDialog();
    EXPECT_FALSE(d->allowsPop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->progress() && d->progress()->showsBar(); }));
    ASSERT_TRUE(d->button(QStringLiteral("Stop import")));
    d->button(QStringLiteral("Stop import"))->activate();
    pressed.release();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::failure));
    EXPECT_EQ(d->current()->objectName(), QStringLiteral("csv-import-failure"));
    EXPECT_EQ(rig->patients(), 0);
    EXPECT_EQ(rig->patientEvents(), 0);
    EXPECT_TRUE(d->allowsPop());
    d->button(QStringLiteral("Retry finalization"))->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    EXPECT_EQ(rig->patients(), 3);
    EXPECT_EQ(rig->patientEvents(), 3);
}

// A tap on the scrim around the import dialog asks it to close, as Escape and back do: the
// failure view closes with nothing and the page keeps the staging session for a retry, the
// commit in progress refuses, and the result view closes into the patient list.
TEST_F(CsvImportPreviewScreenTest, ABarrierTapClosesTheFailureAndResultViewsButNotTheCommit)
{
    screen();
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s));
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s));
    const QString session = s->sessionId();
    const auto tapBarrier = [&] {
        auto* barrier = qobject_cast<ClinicalModalBarrier*>(s->progressDialog()->parentWidget());
        ASSERT_TRUE(barrier);
        ASSERT_FALSE(s->progressDialog()->geometry().contains(QPoint(2, 2)));
        QTest::mouseClick(barrier, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    };

    rig->beforeWrite = [](int) { throw StateError(QStringLiteral("disk_fault")); };
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::failure));
    tapBarrier();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->progressDialog() && nav->routeCount() == 2; }, 10'000));
    EXPECT_EQ(s->errorMessage().value_or(QString()),
              QStringLiteral("Finalization paused. The encrypted staging session is available to retry."));
    EXPECT_TRUE(rig->repository->loadSession(session));
    EXPECT_TRUE(popped.isEmpty());
    EXPECT_EQ(rig->patients(), 0);

    // The retry's first patient write waits until the barrier has been tapped.
    // (Held by the writer too, and released when the test ends early, so the commit never
    // waits on a semaphore that is gone.)
    const auto tapped = std::make_shared<QSemaphore>();
    struct Release {
        std::shared_ptr<QSemaphore> s;
        ~Release() { s->release(); }
    } release{tapped};
    rig->writes = 0;
    rig->beforeWrite = [tapped](int n) {
        if (n == 1)
            tapped->acquire();
    };
    ASSERT_TRUE(s->importButton());
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::committing));
    CsvImportProgressDialog* d = s->progressDialog();
    tapBarrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(s->progressDialog(), d);
    EXPECT_EQ(nav->routeCount(), 3);
    tapped->release();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    EXPECT_EQ(rig->patients(), 3);

    const QPointer<QWidget> page(s);
    tapBarrier();
    ASSERT_TRUE(closes(page));
    EXPECT_EQ(popped, QStringList{QStringLiteral("viewPatients")});
}

TEST_F(CsvImportPreviewScreenTest, AFailedFlushShowsTheSyncPendingCard)
{
    rig->syncFails = true;
    screen();
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s));
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s));
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    const auto& warnings = s->progressDialog()->result()->warnings;
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings.first().code, QStringLiteral("post_commit_sync_pending"));
    bool card = false;
    for (auto* c : s->progressDialog()->current()->findChildren<ClinicalCard*>())
        card = card || c->toneLineText().contains(QStringLiteral("Saved locally; sync pending"));
    EXPECT_TRUE(card);
    EXPECT_EQ(rig->patients(), 3);
}

TEST_F(CsvImportPreviewScreenTest, TheReviewShowsThePlanTheOutcomeFilterAndTheUpdateSwitch)
{
    screen();
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s));
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s)) << said(s).toStdString();
    // The plan: three new patients and one rejected row, which asks for a decision.
    CsvIssueSummary* summary = s->issueSummary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->card()->toneLineText(), QStringLiteral("Rows need a decision"));
    EXPECT_EQ(summary->status()->label(), QStringLiteral("Review required"));
    QStringList tiles;
    for (auto* tile : summary->tiles()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        tiles.append(tile->accessibleName());
    EXPECT_EQ(tiles, (QStringList{"New patients: 3", "Matched patients: 0", "Updates: 0", "Repaired rows: 0",
                                  "Ambiguous rows: 0", "Rejected rows: 1"}));
    struct Width {
        int width;
        double scale;
        int perLine;
    };
    for (const Width& w : {Width{640, 1.0, 6}, Width{400, 1.0, 2}, Width{250, 1.0, 1}, Width{900, 1.5, 1}})
        EXPECT_EQ(CsvIssueSummary::tilesPerLine(w.width, w.scale), w.perLine) << w.width;

    // The outcome filter: valid rows first, one outcome at a time, an empty state for none.
    CsvPreviewTable* table = s->previewTable();
    ASSERT_TRUE(table && table->table());
    EXPECT_EQ(table->selected(), CsvPreviewDisposition::valid);
    EXPECT_EQ(table->table()->tableModel()->rowCount(), 3);
    EXPECT_EQ(table->table()->accessibleName(), QStringLiteral("Valid CSV preview rows"));
    table->chip(CsvPreviewDisposition::rejected)->setFocus();
    QTest::keyClick(table->chip(CsvPreviewDisposition::rejected), Qt::Key_Space);
    ASSERT_EQ(table->selected(), CsvPreviewDisposition::rejected);
    ASSERT_TRUE(table->table());
    ASSERT_EQ(table->table()->tableModel()->rowCount(), 1);
    const ClinicalDataRow& rejected = table->table()->tableModel()->rowAt(0);
    EXPECT_TRUE(rejected.key.startsWith(QStringLiteral("csv-preview-")) && rejected.key.endsWith(QStringLiteral("-rejected")))
        << rejected.key.toStdString();
    EXPECT_EQ(rejected.cells.at(1), QStringLiteral("Name unavailable"));
    EXPECT_EQ(rejected.cells.at(2), QStringLiteral("Not available"));
    EXPECT_EQ(rejected.cells.at(3), QStringLiteral("Rejected row"));
    table->select(CsvPreviewDisposition::ambiguous);
    EXPECT_FALSE(table->table());
    ASSERT_TRUE(table->emptyView());

    // Cell texts of the table.
    CsvPreviewRow row{42, CsvPreviewDisposition::ambiguous, JsonObject{{QStringLiteral("patient_name"), "   "}}, {}};
    EXPECT_EQ(CsvPreviewTable::keyOf(row), QStringLiteral("csv-preview-42-ambiguous"));
    EXPECT_EQ(CsvPreviewTable::cellsOf(row).at(4), QStringLiteral("No issues detected"));
    EXPECT_EQ(CsvPreviewTable::cellsOf(row).at(1), QStringLiteral("Name unavailable"));
    for (const char* m : {"one", "two", "three"})
        row.issues.append(CsvIssue{QStringLiteral("x"), CsvIssueSeverity::warning, 42, std::nullopt, QString::fromLatin1(m)});
    EXPECT_EQ(CsvPreviewTable::cellsOf(row).at(4), QStringLiteral("one \u2022 two"));

    // The update policy is a switch, turned off from the keyboard; the commit takes its value.
    ClinicalToggleTile* update = s->updateMatchedSwitch();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->kind(), ClinicalToggleTile::Kind::switchControl);
    EXPECT_TRUE(update->isChecked());
    update->setFocus();
    QTest::keyClick(update, Qt::Key_Space);
    EXPECT_FALSE(s->updateMatchedPatients());
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    EXPECT_EQ(s->progressDialog()->result()->inserted, 3);
}

TEST_F(CsvImportPreviewScreenTest, AnUncertainEncodingWaitsForItsConfirmation)
{
    screen();
    auto* s = open(write(QByteArray("Patient Name,Mobile Number,City\r\nJos\xE9 Rao,9123456780,\x80 Pune and a longer line\r\n")));
    ASSERT_TRUE(mapping(s)) << said(s).toStdString();
    ASSERT_TRUE(s->analysis()->encodingNeedsConfirmation);
    ClinicalToggleTile* box = s->structuralConfirmation(QStringLiteral("encoding"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Confirm Windows-1252 encoding"));
    EXPECT_EQ(box->kind(), ClinicalToggleTile::Kind::checkbox);
    EXPECT_FALSE(s->structuralConfirmation(QStringLiteral("separator")));
    EXPECT_TRUE(s->mappingConfirmed());
    EXPECT_FALSE(s->canStage());  // the encoding is not confirmed yet
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    ASSERT_TRUE(s->canStage());
    ASSERT_TRUE(s->stageButton()->isActionEnabled());
    ASSERT_TRUE(s->structuralConfirmation(QStringLiteral("encoding")));
    EXPECT_TRUE(s->structuralConfirmation(QStringLiteral("encoding"))->isChecked());
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s)) << said(s).toStdString();
    EXPECT_EQ(s->plan()->newPatients, 1);
}

TEST_F(CsvImportPreviewScreenTest, MappingRowsStackBelowTheirBreakpointAndTakeTheHeightTheyNeed)
{
    // A row's two parts stand side by side while the row is at least 720 px wide: at 800 px the
    // row is exactly that; a little narrower, they stack, and nothing overlaps either way.
    for (const auto& [size, beside] :
         {std::pair{QSize(1280, 720), true}, std::pair{QSize(800, 600), true}, std::pair{QSize(760, 600), false}}) {
        screen(size);
        auto* s = open(write(kExport));
        ASSERT_TRUE(mapping(s));
        QTest::qWait(0);
        const auto rows = s->mappingPanel()->findChildren<ClinicalAdaptiveRow*>();
        ASSERT_FALSE(rows.isEmpty());
        for (auto* row : rows) {
            EXPECT_EQ(row->isSideBySide(), beside) << size.width() << " row width " << row->width();
            EXPECT_GE(row->height(), row->heightForWidth(row->width())) << size.width();  // nothing squeezed
        }
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}

TEST_F(CsvImportPreviewScreenTest, AnUnreadableFileOffersTryAgainAndLeavingDiscardsTheStaging)
{
    screen();
    auto* bad = open(write(QByteArray("\x00\x01\x02" "binary" "\x00\x00\x00\x00\x00", 14)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bad->analysing(); }, 60'000));
    ASSERT_TRUE(bad->errorMessage()) << said(bad).toStdString();
    EXPECT_EQ(bad->phaseStatus(), QStringLiteral("Needs attention"));
    EXPECT_TRUE(bad->retryButton());
    EXPECT_FALSE(bad->stageButton());
    ASSERT_TRUE(nav->maybePop());  // back: the page closes with nothing
    // A staged review that is left is discarded.
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s));
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s));
    const QString session = s->sessionId();
    ASSERT_TRUE(rig->repository->loadSession(session));
    ASSERT_TRUE(nav->maybePop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig->repository->loadSession(session); }, 60'000));
    EXPECT_EQ(rig->patients(), 0);
    // Both pages were left: neither asks for the patient list or another file.
    EXPECT_EQ(popped, (QStringList{QStringLiteral("nothing"), QStringLiteral("nothing")}));
}

// The result's count tiles by line, top to bottom, as counts ("3,3"); empty without the grid.
QString tileLines(const QWidget* grid)
{
    if (!grid)
        return QString();
    QMap<int, int> perLine;
    for (const auto* tile : grid->findChildren<ClinicalCard*>(Qt::FindDirectChildrenOnly))
        ++perLine[tile->geometry().y()];
    QStringList out;
    for (int n : perLine)
        out << QString::number(n);
    return out.join(u',');
}

// The tiles of a laid-out grid: (width - gaps) / per line wide, 12 px apart across and between
// lines, inside the grid, in reading order.
void expectTileGeometry(const QWidget* grid, int perLine)
{
    QList<ClinicalCard*> tiles = grid->findChildren<ClinicalCard*>(Qt::FindDirectChildrenOnly);
    std::sort(tiles.begin(), tiles.end(), [](const QWidget* a, const QWidget* b) {
        return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
    });
    ASSERT_EQ(tiles.size(), 6);
    const double width = (grid->width() - (perLine - 1) * 12) / double(perLine);
    QStringList order;
    for (int i = 0; i < tiles.size(); ++i) {
        const QRect r = tiles[i]->geometry();
        order << tiles[i]->accessibleName();
        EXPECT_NEAR(r.width(), width, 1.0) << "tile " << i << " of a grid " << grid->width() << " px wide";
        EXPECT_NEAR(r.x(), (i % perLine) * (width + 12), 1.0) << "tile " << i;
        if (i >= perLine) {
            EXPECT_EQ(r.y(), tiles[i - perLine]->geometry().bottom() + 1 + 12) << "tile " << i;
        }
        EXPECT_LE(r.right(), grid->width() - 1) << "tile " << i;
        EXPECT_LE(r.bottom(), grid->height() - 1) << "tile " << i;
        EXPECT_GE(r.height(), tiles[i]->heightForWidth(r.width())) << "tile " << i << " is squeezed";
    }
    EXPECT_EQ(order, (QStringList{"New patients: 3", "Updated: 0", "Repaired: 0", "Needs review: 0", "Rejected: 1",
                                  "Matched: 0"}));
}

TEST_F(CsvImportPreviewScreenTest, TheResultTilesGoThreeTwoOrOnePerLineByWidthAndTextScale)
{
    struct Rule {
        int width;
        double scale;
        int perLine;
    };
    for (const Rule& r : {Rule{640, 1.0, 3}, Rule{520, 1.0, 3}, Rule{519, 1.0, 2}, Rule{320, 1.0, 2}, Rule{319, 1.0, 1},
                          Rule{100, 1.0, 1}, Rule{640, 1.5, 1}, Rule{640, 1.49, 3}, Rule{400, 2.0, 1}})
        EXPECT_EQ(CsvImportProgressDialog::tilesPerLine(r.width, r.scale), r.perLine) << r.width << " at " << r.scale;

    screen();
    auto* s = open(write(kExport));
    ASSERT_TRUE(mapping(s));
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s));
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    CsvImportProgressDialog* d = s->progressDialog();
    const auto grid = [d] { return d->current()->findChild<QWidget*>(QStringLiteral("csv-import-result-tiles")); };
    ASSERT_TRUE(grid());

    // In the dialog: three to a line in a wide window, two in a narrow one (its grid is about
    // 400 px wide there).
    ASSERT_TRUE(QTest::qWaitFor([&] { return tileLines(grid()) == QLatin1String("3,3"); }, 10'000))
        << tileLines(grid()).toStdString() << " at " << grid()->width();
    expectTileGeometry(grid(), 3);
    window->resize(480, 720);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tileLines(grid()) == QLatin1String("2,2,2"); }, 10'000))
        << tileLines(grid()).toStdString() << " at " << grid()->width();
    expectTileGeometry(grid(), 2);

    // At the breakpoints, and with large text at any width. The grid is laid out at once when
    // resized (the first resize makes sure the second one is a change).
    struct Restore {
        ~Restore() { AppTheme::setTextScaleOverride(0); }
    } restore;
    struct Case {
        int width;
        double scale;
        const char* lines;
    };
    for (const Case& c : {Case{520, 1.0, "3,3"}, Case{519, 1.0, "2,2,2"}, Case{320, 1.0, "2,2,2"},
                          Case{319, 1.0, "1,1,1,1,1,1"}, Case{600, 1.5, "1,1,1,1,1,1"}}) {
        AppTheme::setTextScaleOverride(c.scale);
        QWidget* g = grid();
        g->resize(c.width + 1, 1);
        g->resize(c.width, g->heightForWidth(c.width));
        ASSERT_EQ(g->width(), c.width);
        EXPECT_EQ(tileLines(g), QLatin1String(c.lines)) << c.width << " at " << c.scale;
        expectTileGeometry(g, QString::fromLatin1(c.lines).section(u',', 0, 0).toInt());
    }
}

TEST(CsvImportProgressDialogTexts, DurationsAndExportPaths)
{
    using std::chrono::microseconds;
    const QList<std::pair<long long, QString>> durations{{800'000, QStringLiteral("800 ms")},
                                                         {42'700'000, QStringLiteral("42 s")},
                                                         {125'000'000, QStringLiteral("2 min 5 s")},
                                                         {3'600'000'000, QStringLiteral("60 min 0 s")}};
    for (const auto& [us, text] : durations)
        EXPECT_EQ(CsvImportProgressDialog::formatDuration(microseconds(us)), text);
    EXPECT_EQ(CsvImportProgressDialog::withCsvSuffix(QStringLiteral("rows.CSV")), QStringLiteral("rows.CSV"));
    EXPECT_EQ(CsvImportProgressDialog::withCsvSuffix(QStringLiteral("rows")), QStringLiteral("rows.csv"));
    EXPECT_EQ(CsvImportProgressDialog::withCsvSuffix(QStringLiteral("rows.txt")), QStringLiteral("rows.txt.csv"));
}

// A spreadsheet export through the screens: 3,000 rows here; HALVYRA_CSV_UI_ROWS=100000 runs the
// full-size file (bench/csv_import_ui_100k.sh).
TEST_F(CsvImportPreviewScreenTest, ASpreadsheetExportImportsWholeThroughTheScreens)
{
    const int n = qEnvironmentVariableIsSet("HALVYRA_CSV_UI_ROWS") ? qEnvironmentVariableIntValue("HALVYRA_CSV_UI_ROWS") : 3000;
    screen();
    QElapsedTimer timer;
    timer.start();
    auto* s = open(write(spreadsheetExport(n)));
    ASSERT_TRUE(mapping(s, 600'000)) << said(s).toStdString();
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s, 1'800'000)) << said(s).toStdString();
    const qint64 staged = timer.elapsed();
    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result, 1'800'000))
        << (s->progressDialog() ? int(s->progressDialog()->view()) : -1);
    const qint64 committed = timer.elapsed();
    EXPECT_EQ(s->progressDialog()->result()->inserted, n);
    EXPECT_EQ(rig->patients(), n);
    EXPECT_EQ(rig->patientEvents(), n);
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM clinical_search_index WHERE entity_type = 'patient'")), n);
    // Search: a Hindi name and a multi-line address come back as written.
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM patients_search WHERE patients_search MATCH ?"),
                         {QString::fromUtf8("\"" + kHindiRam + " 10\"")}),
              1);
    const auto address = rig->device.db->query(QStringLiteral("SELECT address FROM patients WHERE patient_number = 'P200007'"));
    ASSERT_EQ(address.size(), 1);
    const SqlValue& stored = address.first().at(0);
    const QString text = stored.type() == SqlValue::Type::Blob ? CompressionEngine::decompressText(stored.blob()) : stored.toText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("7 MG Road"))) << text.toStdString();
    EXPECT_TRUE(text.contains(u'\n')) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("Ward 7"))) << text.toStdString();
    std::printf("[csv-ui] %d rows: analysis+staging+plan %lld ms, commit %lld ms, total %lld ms\n", n,
                static_cast<long long>(staged), static_cast<long long>(committed - staged),
                static_cast<long long>(committed));
}

// Renders the screen's steps and the dialog in both palettes at 1280x720 and 800x600 into
// build/screens/.
TEST_F(CsvImportPreviewScreenTest, ScreenshotsInBothPalettes)
{
    AppTheme::setTextScaleOverride(1.0);
    const QString out = QStringLiteral(HALVYRA_BINARY_DIR) + QStringLiteral("/screens");
    QDir().mkpath(out);
    const QString path = write(kExport);
    for (bool dark : {false, true})
        for (QSize size : {QSize(1280, 720), QSize(800, 600)}) {
            screen(size, dark);
            auto* s = open(path);
            ASSERT_TRUE(mapping(s));
            QTest::qWait(0);
            const QString stem = out + QStringLiteral("/csv_import_%1_%2x%3").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                           .arg(size.width()).arg(size.height());
            ASSERT_TRUE(window->grab().save(stem + QStringLiteral("_mapping.png")));
            s->stageButton()->activate();
            ASSERT_TRUE(reviewing(s));
            QTest::qWait(0);
            ASSERT_TRUE(window->grab().save(stem + QStringLiteral("_preview.png")));
            s->previewTable()->select(CsvPreviewDisposition::rejected);
            QTest::qWait(0);
            for (QWidget* p = s->previewTable()->parentWidget(); p; p = p->parentWidget())
                if (auto* area = qobject_cast<QScrollArea*>(p)) {
                    area->ensureWidgetVisible(s->previewTable(), 0, 0);
                    break;
                }
            QTest::qWait(0);
            ASSERT_TRUE(window->grab().save(stem + QStringLiteral("_preview_rejected.png")));
            QSemaphore go;
            rig->writes = 0;
            rig->beforeWrite = [&](int n) {
                if (n == 1)
                    go.acquire();
            };
            s->importButton()->activate();
            ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::committing));
            ASSERT_TRUE(QTest::qWaitFor([&] { return s->progressDialog()->progress()->showsBar(); }));
            QTest::qWait(50);
            ASSERT_TRUE(window->grab().save(stem + QStringLiteral("_commit.png")));
            go.release();
            rig->beforeWrite = nullptr;
            ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
            QTest::qWait(0);
            ASSERT_TRUE(window->grab().save(stem + QStringLiteral("_result.png")));
            const QPointer<QWidget> page(s);
            s->progressDialog()->button(QStringLiteral("View patients"))->activate();
            ASSERT_TRUE(closes(page));
            window.reset();
            QThreadPool::globalInstance()->waitForDone();
            rig->device.db->execute(QStringLiteral("DELETE FROM patients"));
        }
}

}  // namespace

namespace {

// A clinic's messy patient list, CR LF throughout and no BOM: 250 good rows, then rows of each
// kind the import must not take as they stand, in-file duplicates and one identity conflict.
// The bad rows lie past the first hundred, where a review of the file's first rows never looks.
struct MessyFile {
    QByteArray bytes;
    int rows = 0;
    int rejected = 0;   // refused outright: no name, impossible, future or 1800 dates
    int repaired = 0;   // imported with a value left out or a cell padded
    int merged = 0;     // the same patient as an earlier row
    int ambiguous = 0;  // the same phone and name with another date of birth
};

MessyFile messyPatients()
{
    MessyFile f;
    f.bytes = "Patient Name,Mobile Number,Gender,Email,Date of Birth,City\r\n";
    const auto add = [&](const QByteArray& line) {
        f.bytes += line + "\r\n";
        ++f.rows;
    };
    for (int i = 0; i < 250; ++i)
        add("Patient " + QByteArray::number(i) + " Verma,98" + QByteArray::number(10'000'000 + i) + ","
            + (i % 2 ? "Female" : "Male") + ",p" + QByteArray::number(i) + "@example.in,1990-01-"
            + QByteArray::number(10 + i % 18) + ",Pune");
    for (const char* line : {",9876500001,Male,,1980-01-01,Pune", "Bad Date,9876500005,Female,,31/02/1990,Pune",
                             "Future Born,9876500006,Female,,2099-01-01,Pune", "Old Typo,9876500007,Male,,1800-01-01,Pune"}) {
        add(line);
        ++f.rejected;
    }
    for (const char* line : {"Short Phone,12345,Male,,1985-05-05,Pune", "Letter Phone,abcdefghij,Male,,1985-05-05,Pune",
                             "Land Line,0112345678,Female,,1985-05-05,Delhi", "Odd Gender,9876500008,X?,,1985-05-05,Pune",
                             "Odd Mail,9876500009,Male,not-an-email,1985-05-05,Pune", "Short Row,9876500010"}) {
        add(line);
        ++f.repaired;
    }
    for (int i : {3, 5, 7, 9, 11}) {
        add("Patient " + QByteArray::number(i) + " Verma,98" + QByteArray::number(10'000'000 + i) + ","
            + (i % 2 ? "Female" : "Male") + ",,,Pune");
        ++f.merged;
    }
    add("Twin Case,9876500020,Male,,1970-01-01,Pune");
    add("Twin Case,9876500020,Male,,1971-01-01,Pune");
    f.ambiguous = 2;
    return f;
}

}  // namespace

// Every row of a messy file ends in exactly one outcome, the outcomes add up to the file's rows,
// each filter shows the rows its count stands for (with what was wrong), and the file reads as
// what it is. The date order is confirmed by staff, never before.
TEST_F(CsvImportPreviewScreenTest, AMessyFileAccountsForEveryRowAndEachFilterShowsTheRowsItCounts)
{
    const MessyFile file = messyPatients();
    screen();
    auto* s = open(write(file.bytes));
    ASSERT_TRUE(mapping(s)) << said(s).toStdString();
    QStringList facts;
    for (auto* w : s->findChildren<QWidget*>())
        if (w->accessibleName().startsWith(QStringLiteral("Encoding: ")) || w->accessibleName().startsWith(QStringLiteral("Line endings: "))
            || w->accessibleName().startsWith(QStringLiteral("Separator: ")))
            facts.append(w->accessibleName());
    EXPECT_EQ(facts, (QStringList{"Encoding: UTF-8", "Separator: Comma", "Line endings: CRLF"}));
    ASSERT_TRUE(s->dateOrderConfirmation());
    EXPECT_FALSE(s->dateOrderConfirmation()->isChecked()) << "nobody has confirmed the date order yet";
    for (const int index : s->mappings().keys()) {
        CsvColumnMapping m = s->mappings().value(index);
        if (!m.confirmed) {
            m.confirmed = true;
            s->changeMapping(index, m);
        }
    }
    QTest::mouseClick(s->dateOrderConfirmation(), Qt::LeftButton);
    ASSERT_TRUE(s->canStage()) << said(s).toStdString();
    s->stageButton()->activate();
    ASSERT_TRUE(reviewing(s)) << said(s).toStdString();

    const CsvImportPlan plan = *s->plan();
    EXPECT_EQ(plan.rejectedRows, file.rejected);
    EXPECT_EQ(plan.repairedRows, file.repaired);
    EXPECT_EQ(plan.mergedDuplicateRows, file.merged);
    EXPECT_EQ(plan.ambiguousRows, file.ambiguous);
    EXPECT_EQ(plan.newPatients + plan.matchedPatients + plan.mergedDuplicateRows + plan.ambiguousRows + plan.rejectedRows,
              file.rows);
    ASSERT_TRUE(s->issueSummary() && s->issueSummary()->accounting());
    EXPECT_TRUE(s->issueSummary()->accounting()->text().startsWith(QString::number(file.rows) + QStringLiteral(" rows in the file: ")))
        << s->issueSummary()->accounting()->text().toStdString();

    // Each filter, chosen with the mouse, lists the rows its count stands for.
    CsvPreviewTable* table = s->previewTable();
    ASSERT_TRUE(table);
    const auto show = [&](CsvPreviewDisposition d) {
        QTest::mouseClick(table->chip(d), Qt::LeftButton);
        QMultiMap<QString, QString> detail;  // patient name -> issue detail
        if (table->table())
            for (int r = 0; r < table->table()->tableModel()->rowCount(); ++r) {
                const auto& row = table->table()->tableModel()->rowAt(r);
                detail.insert(row.cells.at(1), row.cells.at(4));
            }
        return detail;
    };
    const auto rejected = show(CsvPreviewDisposition::rejected);
    EXPECT_EQ(rejected.size(), file.rejected);
    EXPECT_TRUE(rejected.value(QStringLiteral("Old Typo")).contains(QStringLiteral("impossible"))) << rejected.value("Old Typo").toStdString();
    EXPECT_TRUE(rejected.value(QStringLiteral("Future Born")).contains(QStringLiteral("future")));
    EXPECT_TRUE(rejected.contains(QStringLiteral("Name unavailable")));
    const auto repaired = show(CsvPreviewDisposition::repaired);
    EXPECT_EQ(repaired.size(), file.repaired);
    for (const char* name : {"Short Phone", "Letter Phone", "Land Line"})
        EXPECT_TRUE(repaired.value(QString::fromLatin1(name)).contains(QStringLiteral("phone value"))) << name;
    EXPECT_TRUE(repaired.value(QStringLiteral("Odd Gender")).contains(QStringLiteral("gender label was not imported")));
    EXPECT_TRUE(repaired.value(QStringLiteral("Odd Mail")).contains(QStringLiteral("email value was not imported")));
    EXPECT_EQ(show(CsvPreviewDisposition::duplicate).size(), file.merged);
    EXPECT_EQ(show(CsvPreviewDisposition::ambiguous).size(), file.ambiguous);
    EXPECT_EQ(show(CsvPreviewDisposition::valid).size(), 100);  // a bounded sample of the rest

    s->importButton()->activate();
    ASSERT_TRUE(dialogShows(s, CsvImportProgressDialog::View::result));
    EXPECT_EQ(rig->patients(), plan.newPatients);
    // What was refused stays out of the record: no landline as a mobile, no 1800 birth year,
    // no unknown gender, no malformed e-mail.
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = 'Land Line' AND "
                                        "COALESCE(mobile_number, '') = ''")), 1);
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = 'Odd Gender' AND COALESCE(gender, '') = ''")), 1);
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = 'Odd Mail' AND COALESCE(email_address, '') = ''")), 1);
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE date_of_birth < '1900'")), 0);
}
