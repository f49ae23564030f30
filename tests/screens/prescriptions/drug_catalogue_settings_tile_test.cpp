// The Settings tile of the medicine catalogue over a real catalogue file: the starter list while it
// is empty, chosen files, and the dialog each import ends in.

#include "screens/prescriptions/drug_catalogue_settings_tile.h"
#include "services/prescriptions/drug_catalogue_import.h"
#include "services/prescriptions/drug_composition.h"
#include "services/prescriptions/drug_database_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

TEST(DrugCatalogueSettingsTile, StarterListWhileEmptyThenChosenFilesEachEndInTheirDialog)
{
    QTemporaryDir dir;
    auto factory = std::make_shared<DatabaseFactory>();
    DrugDatabaseService catalogue({[&] { return dir.path(); }, [factory] { return factory; }});
    QString chosen;
    int picks = 0;
    QWidget window;
    new AppThemeScope(&window, 0, false);
    auto* tile = new DrugCatalogueSettingsTile(
        nullptr, catalogue,
        [&](QWidget*, std::function<void(const QString&)> done) {
            ++picks;
            done(chosen);
        },
        &window);
    window.resize(800, 300);
    window.show();
    // The tile made last (those it replaced may wait to be let go).
    const auto tileText = [&] {
        const QList<QWidget*> cards = tile->findChildren<QWidget*>(QStringLiteral("drug-catalogue-tile-card"));
        return cards.isEmpty() ? QString() : cards.last()->property("tileText").toString();
    };
    waitUntil([&] { return tile->count() == 0; });
    EXPECT_EQ(tileText(), QStringLiteral("No catalogue imported. Autocomplete offers only medicines you have typed before."));
    auto* starter = tile->findChild<ClinicalButton*>(QStringLiteral("drug-catalogue-import-starter"));
    ASSERT_NE(starter, nullptr);
    QString title, message;
    QObject::connect(tile, &DrugCatalogueSettingsTile::importFinished, tile, [&](const QString& t, const QString& m) {
        title = t;
        message = m;
    });
    starter->activate();
    // While it runs the tile says so and starts nothing else.
    EXPECT_TRUE(tile->importing());
    EXPECT_TRUE(tile->findChild<QWidget*>(QStringLiteral("drug-catalogue-importing")));
    tile->chooseFile();
    EXPECT_EQ(picks, 0);
    waitUntil([&] { return !title.isEmpty() && tile->count() > 0; });
    EXPECT_GE(tile->count(), 200);
    EXPECT_EQ(title, QStringLiteral("Catalogue imported"));
    EXPECT_EQ(message, QStringLiteral("%1 medicines are now available in prescription autocomplete. Importing again replaces "
                                      "them, so a corrected file can simply be imported over this one.")
                           .arg(tile->count()));
    waitUntil([&] { return tileText() == DrugCatalogueSettingsTile::countText(tile->count()); });
    EXPECT_EQ(tileText(), QStringLiteral("%1 medicines available for autocomplete. Import again to replace them.").arg(tile->count()));
    EXPECT_EQ(tile->findChild<ClinicalButton*>(QStringLiteral("drug-catalogue-import-starter")), nullptr);
    // Every shipped entry names its source and terms, has a bracketed strength, and parses with certainty.
    for (const SqlRow& row : catalogue.db()->query(QStringLiteral("SELECT name, composition, source, licence FROM drugs"))) {
        EXPECT_FALSE(row.at(2).toText().isEmpty()) << row.at(0).toText().toStdString();
        EXPECT_FALSE(row.at(3).toText().isEmpty());
        EXPECT_TRUE(DrugComposition::parse(row.at(1).toText()).confident) << row.at(1).toText().toStdString();
    }
    EXPECT_EQ(ValueText::of(catalogue.searchDrugs(QStringLiteral("paracetamol 500")).value(0).value(QStringLiteral("composition"))),
              QStringLiteral("Paracetamol (500mg)"));

    // A chosen file that is not a catalogue, and one that cannot be read at all.
    const struct {
        QString file;
        QByteArray bytes;
        const char* title;
        const char* message;
    } files[] = {
        {QStringLiteral("bad.json"), "[{\"name\":", "The catalogue could not be imported",
         "That file could not be read as a drug catalogue."},
        {QStringLiteral("missing.json"), QByteArray(), "That file could not be read",
         "Choose a JSON or NDJSON catalogue file. Nothing on this device was changed."},
    };
    for (const auto& f : files) {
        chosen = dir.filePath(f.file);
        if (!f.bytes.isEmpty()) {
            QFile bad(chosen);
            ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
            bad.write(f.bytes);
        }
        title.clear();
        tile->chooseFile();
        waitUntil([&] { return !title.isEmpty(); });
        EXPECT_EQ(title, QString::fromLatin1(f.title)) << f.file.toStdString();
        EXPECT_EQ(message, QString::fromLatin1(f.message)) << f.file.toStdString();
        EXPECT_FALSE(tile->importing());
    }

    EXPECT_EQ(DrugCatalogueSettingsTile::countText(std::nullopt), QStringLiteral("Import a medicine list for prescription autocomplete."));
    window.close();
    // The tile counts the catalogue again after each import, on the pool; that read must end
    // before the catalogue it reads goes.
    QThreadPool::globalInstance()->waitForDone();
    catalogue.db()->close();
}

}  // namespace
