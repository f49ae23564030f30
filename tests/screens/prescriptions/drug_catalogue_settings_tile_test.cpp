// The Settings tile of the drug catalogue over a real catalogue file: the starter list while it is
// empty, a chosen file, and what an import that stopped part of the way says.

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

TEST(DrugCatalogueSettingsTile, StarterListWhileEmptyThenAChosenFile)
{
    QTemporaryDir dir;
    auto factory = std::make_shared<DatabaseFactory>();
    DrugDatabaseService catalogue({[&] { return dir.path(); }, [factory] { return factory; }});
    QString chosen;
    QWidget window;
    new AppThemeScope(&window, 0, false);
    auto* tile = new DrugCatalogueSettingsTile(nullptr, catalogue,
                                               [&](QWidget*, std::function<void(const QString&)> done) { done(chosen); }, &window);
    window.resize(800, 300);
    window.show();
    waitUntil([&] { return tile->count() == 0; });
    auto* starter = tile->findChild<ClinicalButton*>(QStringLiteral("drug-catalogue-import-starter"));
    ASSERT_NE(starter, nullptr);
    QString message;
    QObject::connect(tile, &DrugCatalogueSettingsTile::importFinished, tile, [&](const QString& m) { message = m; });
    starter->activate();
    waitUntil([&] { return !message.isEmpty() && tile->count() > 0; });
    EXPECT_GE(tile->count(), 200);
    EXPECT_EQ(message, QStringLiteral("Imported %1 medicines.").arg(tile->count()));
    QCoreApplication::processEvents();
    EXPECT_EQ(tile->findChild<ClinicalButton*>(QStringLiteral("drug-catalogue-import-starter")), nullptr);
    // Every shipped entry names its source and terms, has a bracketed strength, and parses with certainty.
    for (const SqlRow& row : catalogue.db()->query(QStringLiteral("SELECT name, composition, source, licence FROM drugs"))) {
        EXPECT_FALSE(row.at(2).toText().isEmpty()) << row.at(0).toText().toStdString();
        EXPECT_FALSE(row.at(3).toText().isEmpty());
        EXPECT_TRUE(DrugComposition::parse(row.at(1).toText()).confident) << row.at(1).toText().toStdString();
    }
    EXPECT_EQ(ValueText::of(catalogue.searchDrugs(QStringLiteral("paracetamol 500")).value(0).value(QStringLiteral("composition"))),
              QStringLiteral("Paracetamol (500mg)"));

    // A chosen file that is not a catalogue.
    chosen = dir.filePath(QStringLiteral("bad.json"));
    QFile bad(chosen);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("[{\"name\":");
    bad.close();
    message.clear();
    tile->findChild<ClinicalButton*>(QStringLiteral("drug-catalogue-import-file"))->activate();
    waitUntil([&] { return !message.isEmpty(); });
    EXPECT_EQ(message, QStringLiteral("That file could not be read as a drug catalogue."));

    EXPECT_EQ(DrugCatalogueSettingsTile::reportText({4000, QStringLiteral("disk I/O error")}),
              QStringLiteral("The import stopped after 4000 medicines were added to the catalogue: disk I/O error"));
    window.close();
    // The tile counts the catalogue again after each import, on the pool; that read must end
    // before the catalogue it reads goes.
    QThreadPool::globalInstance()->waitForDone();
    catalogue.db()->close();
}

}  // namespace
