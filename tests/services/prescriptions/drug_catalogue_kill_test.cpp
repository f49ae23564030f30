// A catalogue import killed by SIGKILL part of the way through, ten times over one file: the file
// opens, its index passes FTS5's integrity check, it holds whole chunks only, and an import run
// to the end afterwards leaves exactly the file's medicines. Each import is a process of its own.

#include "services/prescriptions/drug_catalogue_import.h"
#include "services/prescriptions/drug_database_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/test_child_process.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

const char* const kTestName = "DrugCatalogueKill.KilledImportsLeaveWholeChunksAndAReimportCompletes";

QString lines(int n)
{
    QString text;
    text.reserve(n * 110);
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("{\"name\":\"Medicine %1\",\"composition\":\"Molecule%2 (%3mg) + Other (5mg)\",\"type\":\"Tablet\"}\n")
                    .arg(i)
                    .arg(i % 997)
                    .arg(10 + i % 90);
    return text;
}

std::unique_ptr<DrugDatabaseService> open(const QString& folder, std::shared_ptr<DatabaseFactory> factory)
{
    return std::make_unique<DrugDatabaseService>(
        DrugDatabaseService::Dependencies{[folder] { return folder; }, [factory] { return factory; }});
}

TEST(DrugCatalogueKill, KilledImportsLeaveWholeChunksAndAReimportCompletes)
{
    if (TestChildProcess::role() == QLatin1String("import")) {
        // The child: imports the file and kills itself a moment into the chunk after HALVYRA_KILL_AFTER.
        const int after = qEnvironmentVariableIntValue("HALVYRA_KILL_AFTER");
        const int delayMs = qEnvironmentVariableIntValue("HALVYRA_KILL_DELAY_MS");
        auto service = open(qEnvironmentVariable("HALVYRA_KILL_FOLDER"), std::make_shared<DatabaseFactory>());
        const QList<JsonObject> medicines = DrugCatalogueImport::parse(lines(100000));
        int chunks = 0;
        DrugCatalogueImport::import(*service->db(), medicines, [&](int) {
            if (++chunks == after)
                std::thread([delayMs] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    ::kill(::getpid(), SIGKILL);
                }).detach();
        });
        ::kill(::getpid(), SIGKILL);  // finished before the kill: die all the same
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::mt19937 random(48);
    qint64 previous = 0;
    // A run replaces the rows of the names it reaches, so its rows are those above the highest
    // id the run before it left: they must be whole chunks too.
    qint64 highestBefore = 0;
    for (int run = 0; run < 10; ++run) {
        const int after = std::uniform_int_distribution<int>(1, 20)(random);
        const int delay = std::uniform_int_distribution<int>(0, 250)(random);
        const TestChildProcess::Result child =
            TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("import"),
                                  {{QStringLiteral("HALVYRA_KILL_FOLDER"), dir.path()},
                                   {QStringLiteral("HALVYRA_KILL_AFTER"), QString::number(after)},
                                   {QStringLiteral("HALVYRA_KILL_DELAY_MS"), QString::number(delay)}});
        ASSERT_FALSE(child.finished) << child.output.toStdString();

        auto service = open(dir.path(), std::make_shared<DatabaseFactory>());
        Database& db = *service->db();
        EXPECT_EQ(db.queryValue(QStringLiteral("PRAGMA integrity_check")).toText(), QStringLiteral("ok"));
        EXPECT_NO_THROW(db.execute(QStringLiteral("INSERT INTO drugs_fts(drugs_fts) VALUES('integrity-check')")));
        const qint64 count = service->catalogueCount();
        const qint64 written =
            db.queryValue(QStringLiteral("SELECT count(*) FROM drugs WHERE id > ?"), {highestBefore}).toInteger();
        std::cout << "  run " << run << ": killed " << delay << " ms after chunk " << after << ", " << written
                  << " medicines written, " << count << " in the catalogue\n";
        EXPECT_EQ(count % DrugCatalogueImport::chunkSize, 0) << "run " << run;
        EXPECT_EQ(written % DrugCatalogueImport::chunkSize, 0) << "run " << run;
        EXPECT_GE(written, qint64(after) * DrugCatalogueImport::chunkSize);
        EXPECT_GE(count, previous);
        EXPECT_EQ(count, std::max(previous, written)) << "a run rewrites the names from the first one on";
        highestBefore = db.queryValue(QStringLiteral("SELECT coalesce(max(id), 0) FROM drugs")).toInteger();
        EXPECT_EQ(db.queryValue(QStringLiteral("SELECT count(*) FROM drug_ingredients WHERE drug_id NOT IN "
                                               "(SELECT id FROM drugs)"))
                      .toInteger(),
                  0);
        previous = count;
        db.close();
    }

    auto service = open(dir.path(), std::make_shared<DatabaseFactory>());
    const DrugCatalogueImportReport report = service->importCatalogue(lines(100000));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report.imported, 100000);
    Database& db = *service->db();
    EXPECT_EQ(service->catalogueCount(), 100000);
    EXPECT_NO_THROW(db.execute(QStringLiteral("INSERT INTO drugs_fts(drugs_fts) VALUES('integrity-check')")));
    EXPECT_EQ(db.queryValue(QStringLiteral("SELECT count(*) FROM drug_ingredients")).toInteger(), 200000);
    db.close();
}

}  // namespace
