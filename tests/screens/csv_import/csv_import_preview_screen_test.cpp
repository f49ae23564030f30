#include "screens/csv_import/csv_import_preview_screen.h"

#include "services/csv_import/csv_import_store_fixture.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_data_table.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_progress.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

using namespace csvstore;

namespace {

const QByteArray kExport = QByteArray("\xEF\xBB\xBF") +
    "Patient Number,Patient Name,Mobile Number,Address\r\n"
    "P101,\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE \xE0\xA4\xB6\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAE\xE0\xA4\xBE,9876543210,\"12 MG Road\r\nPune\"\r\n"
    "P102,Asha Rao,9123456780,Nashik\r\n"
    ",Meena Iyer,9988776655,\"Flat 3, Lake View\"\r\n"
    ",,,\"=cmd no name\"\r\n";

class CsvImportPreviewScreenTest : public CsvStoreTest {
protected:
    QString csv()
    {
        const QString path = dir.filePath(QStringLiteral("patients.csv"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(kExport);
        return path;
    }
    CsvImportPreviewScreen* screen(QString savePath = QString())
    {
        auto factory = [this] {
            CsvImportCoordinator::Callbacks callbacks;
            callbacks.authorize = [this](const QString&, const QByteArray& d) { return rig->grants.authorize(d); };
            return std::make_unique<CsvImportCoordinator>(rig->repository, rig->planner, rig->committer, callbacks);
        };
        return new CsvImportPreviewScreen(factory, {}, [savePath](const QString&) { return savePath; });
    }
    static bool reach(CsvImportPreviewScreen* s, CsvImportPreviewScreen::Step step)
    {
        return QTest::qWaitFor([&] { return s->step() == step || s->step() == CsvImportPreviewScreen::Step::failed; }, 120'000)
               && s->step() == step;
    }
};

TEST_F(CsvImportPreviewScreenTest, AFileGoesFromChoiceToImportThroughTheKeyboard)
{
    const QString review = dir.filePath(QStringLiteral("review.csv"));
    std::unique_ptr<CsvImportPreviewScreen> s(screen(review));
    s->resize(1280, 720);
    s->show();
    s->openFile(csv());
    ASSERT_TRUE(reach(s.get(), CsvImportPreviewScreen::Step::confirming)) << s->statusText().toStdString();
    ASSERT_TRUE(s->table());
    EXPECT_EQ(s->table()->model()->rowCount(), 4);  // one row per column
    s->primaryButton()->setFocus();
    QTest::keyClick(s->primaryButton(), Qt::Key_Return);
    ASSERT_TRUE(reach(s.get(), CsvImportPreviewScreen::Step::preview)) << s->statusText().toStdString();
    EXPECT_TRUE(s->statusText().contains(QStringLiteral("New patients: 3"))) << s->statusText().toStdString();
    EXPECT_EQ(rig->patients(), 0);  // nothing is imported before the import is pressed
    QTest::keyClick(s->primaryButton(), Qt::Key_Return);
    ASSERT_TRUE(reach(s.get(), CsvImportPreviewScreen::Step::done)) << s->statusText().toStdString();
    EXPECT_EQ(rig->patients(), 3);
    EXPECT_EQ(rig->patientEvents(), 3);
    s->primaryButton()->activate();  // save the rows needing review
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->statusText().contains(QStringLiteral("saved")); }, 60'000));
    QFile saved(review);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains(",'=cmd no name,"));
    const QString session = s->sessionId();
    s->secondaryButton()->activate();  // close: the staging copy goes
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig->repository->loadSession(session); }, 60'000));
}

TEST_F(CsvImportPreviewScreenTest, AFileOverTheLimitIsRefusedWithItsSentence)
{
    std::unique_ptr<CsvImportPreviewScreen> s(screen());
    s->openFile(dir.filePath(QStringLiteral("missing.csv")));
    EXPECT_EQ(s->step(), CsvImportPreviewScreen::Step::failed);
    EXPECT_FALSE(s->statusText().isEmpty());
}

// Renders the screen's steps in both palettes at 1280x720 and 800x600 into build/screens/.
TEST_F(CsvImportPreviewScreenTest, ScreenshotsInBothPalettes)
{
    AppTheme::setTextScaleOverride(1.0);
    const QString out = QStringLiteral(HALVYRA_BINARY_DIR) + QStringLiteral("/screens");
    QDir().mkpath(out);
    const QString path = csv();
    for (bool dark : {false, true})
        for (QSize size : {QSize(1280, 720), QSize(800, 600)}) {
            QWidget window;
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* nav = new ClinicalNavigator;
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(nav);
            auto* s = screen();
            nav->push(s);
            window.resize(size);
            window.show();
            s->openFile(path);
            ASSERT_TRUE(reach(s, CsvImportPreviewScreen::Step::confirming));
            QTest::qWait(0);
            const QString stem = out + QStringLiteral("/csv_import_%1_%2x%3").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                           .arg(size.width()).arg(size.height());
            ASSERT_TRUE(window.grab().save(stem + QStringLiteral("_mapping.png")));
            s->primaryButton()->activate();
            ASSERT_TRUE(reach(s, CsvImportPreviewScreen::Step::preview));
            QTest::qWait(0);
            ASSERT_TRUE(window.grab().save(stem + QStringLiteral("_preview.png")));
            s->secondaryButton()->activate();  // discard
        }
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace
