// Every start-up repair and migration (national ID reduction and outbox scrub at the open, the
// legacy queue, the media layout move, the sealing pass, the move of the media folder named after
// the clinic code to the clinic id's, and their marks) killed by SIGKILL at a
// step chosen by a seeded generator, then started again, ends in exactly the state of a device
// started without interruption. Each start is a process of its own over the same device folder, with
// its secrets in a file so that the next process finds them.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "runtime/byte_codecs.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/local_db_startup_migrations.h"
#include "services/media/clinical_media_store.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/storage_path_manager.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>
#include <unistd.h>

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kClinicCode = QStringLiteral("Clinic/42");
const char* const kTestName = "StartupMigrationsKillTest.KilledAtAnyStepAndStartedAgainEndsAsOneUninterruptedStart";

// One start of the clinic over a device folder, in this process.
class DeviceStart {
public:
    explicit DeviceStart(const QString& folder) : _folder(folder)
    {
        clock->set(Instant::fromMillis(1'717'000'000'123));
        LocalDbService::Dependencies deps;
        deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
    }
    ~DeviceStart()
    {
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }
    // The start as the program makes it: the open (with its repairs), then the migrations.
    void start()
    {
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        service->runStartupMigrations();
    }
    QString root() const { return service->clinicalDataRoot().resolveClinicalDataRoot(); }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;

private:
    QString _folder;
};

void writeFile(const QString& root, const QString& relative, const QByteArray& bytes)
{
    const QString path = root + u'/' + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// What an older build left behind: full and separated national IDs, a value that is no ID, a
// legacy camelCase patient event and a hash-bound one, a legacy change queue, and media of the
// old folder layout, all plain.
void buildLegacyDevice(const QString& folder)
{
    DeviceStart device(folder);
    device.service->init();
    Database& db = *device.service->database();
    db.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings VALUES ('local_data_tenant_namespace', ?1)"), {kTenant});
    db.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings VALUES ('device_id', 'ABCD1234')"));
    TenantBindingRecord record;
    record.clinicCode = kClinicCode;
    record.tenantNamespace = kTenant;
    device.service->tenantBindingRecords().write(record);
    for (const auto& [number, id, photo] :
         std::vector<std::tuple<QString, QString, QString>>{{"P1", "123456789012", "patients/profile_photos/p1.jpg"},
                                                           {"P2", "1234 5678 9012", ""},
                                                           {"P3", "not an id", "patients/profile_photos/p3.jpg"},
                                                           {"P4", "4321", ""}})
        db.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, national_id, profile_photo_path, "
                                  "created_at, updated_at) VALUES (?1, 'Asha Verma', ?2, ?3, '2024-01-01T00:00:00.000Z', "
                                  "'2024-01-01T00:00:00.000Z')"),
                   {number, id, photo.isEmpty() ? SqlValue() : SqlValue(photo)});
    db.execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status) "
                              "VALUES ('legacy-1', 'upsert', 'patient', 'P4', ?1, '2024-01-01T00:00:00.000Z', 'pending')"),
               {QStringLiteral("{\"nationalId\":\"987654321098\",\"patient_number\":\"P4\"}")});
    db.execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status, "
                              "version, source_device_id, payload_hash) VALUES ('legacy-2', 'upsert', 'patient', 'P2', ?1, "
                              "'2024-01-01T00:00:00.000Z', 'pending', '1700000000000000-0-OLDDEV', 'OLDDEV', ?2)"),
               {QStringLiteral("{\"national_id\":\"123456789012\",\"patient_number\":\"P2\"}"), QString(64, u'a')});
    db.execute(QStringLiteral("INSERT INTO sync_queue (id, operation_type, entity_id, payload, created_at) VALUES "
                              "('q1', 'update', 'P1', '{}', '2024-01-01T00:00:00.000Z'), "
                              "('q2', 'update', 'P2', '{}', '2024-01-01T00:00:00.000Z')"));
    const QString root = device.root();
    db.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                              "VALUES ('d1', 'P1', 'patients/prescriptions/P1/rx.pdf', 'rx.pdf', 'prescription', "
                              "'2024-01-01T00:00:00.000Z'), ('d2', 'P3', 'documents/scan.pdf', 'scan.pdf', 'report', "
                              "'2024-01-01T00:00:00.000Z')"));
    writeFile(root, QStringLiteral("patients/profile_photos/p1.jpg"), "photo-one");
    writeFile(root, QStringLiteral("patients/profile_photos/p3.jpg"), "photo-three");
    writeFile(root, QStringLiteral("patients/prescriptions/P1/rx.pdf"), "rx-bytes");
    writeFile(root, QStringLiteral("documents/scan.pdf"), "scan-bytes");
    writeFile(root, QStringLiteral("patients/xrays/P4/x1.png"), "xray-bytes");
    // Filed in the folder named after the clinic code: a photo and a document that rows name, and
    // an imaging file only a clinical record names.
    const QString code = StoragePathManager::sanitizeComponent(kClinicCode);
    db.execute(QStringLiteral("UPDATE patients SET profile_photo_path = ?1 WHERE patient_number = 'P4'"),
               {code + QStringLiteral("/P4/2024-01-02/images/p4.jpg")});
    db.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                              "VALUES ('d3', 'P4', ?1, 'lab.pdf', 'report', '2024-01-02T00:00:00.000Z')"),
               {code + QStringLiteral("/P4/2024-01-02/documents/lab.pdf")});
    writeFile(root, code + QStringLiteral("/P4/2024-01-02/images/p4.jpg"), "photo-four");
    writeFile(root, code + QStringLiteral("/P4/2024-01-02/documents/lab.pdf"), "lab-bytes");
    writeFile(root, code + QStringLiteral("/P4/2024-01-02/imaging/ct.dcm"), "ct-bytes");
}

QString cellText(const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Null: return QStringLiteral("NULL");
    case SqlValue::Type::Integer: return QString::number(v.integer());
    case SqlValue::Type::Text: return v.toText();
    default: return QStringLiteral("<other>");
    }
}

QString rowsOf(Database& db, const QString& sql)
{
    QStringList lines;
    for (const SqlRow& row : db.query(sql)) {
        QStringList cells;
        for (int i = 0; i < row.size(); ++i)
            cells.append(cellText(row.at(i)));
        lines.append(cells.join(u'|'));
    }
    return lines.join(u'\n');
}

// Every row the migrations may touch and every media file with its content (opened when sealed).
QString snapshot(DeviceStart& device)
{
    Database& db = *device.service->database();
    QStringList parts;
    parts << rowsOf(db, QStringLiteral("SELECT patient_number, national_id, national_id_needs_replacement, "
                                       "profile_photo_path, updated_at FROM patients ORDER BY patient_number"));
    parts << rowsOf(db, QStringLiteral("SELECT id, file_path FROM local_documents ORDER BY id"));
    parts << rowsOf(db, QStringLiteral("SELECT id, action, entity_type, entity_id, payload, status, version, "
                                       "source_device_id, payload_hash FROM drive_outbox ORDER BY entity_type, entity_id, id"));
    parts << rowsOf(db, QStringLiteral("SELECT * FROM sync_quarantine ORDER BY 1"));
    // Owner tokens are left out: each start's sync state bootstrapper draws its own.
    parts << rowsOf(db, QStringLiteral("SELECT entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, "
                                       "updated_at, bootstrap_tenant_namespace FROM sync_entity_state ORDER BY entity_type, "
                                       "entity_id"));
    parts << rowsOf(db, QStringLiteral("SELECT tenant_namespace, entity_type, entity_id FROM sync_bootstrap_dirty_entities "
                                       "ORDER BY 1, 2, 3"));
    parts << rowsOf(db, QStringLiteral("SELECT COUNT(*) FROM sync_queue"));
    parts << rowsOf(db, QStringLiteral("SELECT key, value FROM device_settings WHERE key IN ('storage_structure_migration_v1', "
                                       "'clinical_media_sealed_v1', 'clinical_media_folder_v1') ORDER BY key"));
    const QString root = device.root();
    const QString code = StoragePathManager::sanitizeComponent(kClinicCode);
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        if (QFileInfo(path).fileName().startsWith(QStringLiteral("clinic_local.db")))
            continue;
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        const bool sealed = ClinicalMediaStore::looksEncrypted(bytes);
        QByteArray content = bytes;
        if (sealed) {
            // Sealed under its stored path: the clinic code's key, in the clinic id's folder.
            const QString stored = rel.startsWith(kTenant + u'/') ? code + rel.mid(kTenant.size()) : rel;
            const SecureBuffer plain = ClinicalMediaStore::open(stored, bytes);
            content = QByteArray(plain.constChars(), qsizetype(plain.size()));
        }
        files.append(rel + (sealed ? QStringLiteral(" sealed ") : QStringLiteral(" plain ")) + QString::fromUtf8(content));
    }
    files.sort();
    parts << files.join(u'\n');
    return parts.join(QStringLiteral("\n--\n"));
}

// What a child start reported: its steps, and its snapshot when it ran to the end.
struct ChildStart {
    TestChildProcess::Result result;
    int steps = -1;
    QStringList stepNames;
    QString snapshot;
};

ChildStart runChild(const QString& folder, int killAt)
{
    ChildStart c;
    c.result = TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("start"),
                                     {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
                                      {QStringLiteral("HALVYRA_KILL_AT"), QString::number(killAt)}});
    const QString& out = c.result.output;
    const qsizetype s = out.indexOf(QStringLiteral("STEPS="));
    if (s >= 0)
        c.steps = out.mid(s + 6, out.indexOf(u'\n', s) - s - 6).toInt();
    const qsizetype n = out.indexOf(QStringLiteral("STEPNAMES="));
    if (n >= 0)
        c.stepNames = out.mid(n + 10, out.indexOf(u'\n', n) - n - 10).split(u',', Qt::SkipEmptyParts);
    const qsizetype b = out.indexOf(QStringLiteral("SNAPSHOT-BEGIN\n"));
    const qsizetype e = out.indexOf(QStringLiteral("\nSNAPSHOT-END"));
    if (b >= 0 && e > b)
        c.snapshot = out.mid(b + 15, e - b - 15);
    return c;
}

// The child: builds the legacy device when its folder is new, then starts it once with a kill
// at step HALVYRA_KILL_AT (none when 0).
void childStart()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int killAt = qEnvironmentVariableIntValue("HALVYRA_KILL_AT");
    if (!QFileInfo::exists(folder + QStringLiteral("/support/clinic_local.db")))
        buildLegacyDevice(folder);
    DeviceStart device(folder);
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto names = std::make_shared<QStringList>();
    {
        auto& h = device.dbFeatures;
        h.startupMigrationStep = [steps, names, killAt](const QString& name) {
            names->append(name);
            if (++*steps == killAt)
                ::kill(::getpid(), SIGKILL);
        };
    }
    device.start();
    // The sync state bootstrap of the bound clinic runs behind the start: the snapshot waits for it.
    device.service->syncLifecycle().currentSyncBootstrapLifecycle(true);
    const QString state = snapshot(device);
    std::printf("STEPNAMES=%s\n", names->join(u',').toUtf8().constData());
    std::printf("STEPS=%d\nSNAPSHOT-BEGIN\n%s\nSNAPSHOT-END\n", steps->load(), state.toUtf8().constData());
    std::fflush(stdout);
}

TEST(StartupMigrationsKillTest, KilledAtAnyStepAndStartedAgainEndsAsOneUninterruptedStart)
{
    if (TestChildProcess::role() == QStringLiteral("start")) {
        childStart();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString referenceFolder = dir.filePath(QStringLiteral("reference"));
    const ChildStart first = runChild(referenceFolder, 0);
    ASSERT_TRUE(first.result.passed()) << first.result.output.toStdString();
    ASSERT_GT(first.steps, 10);
    // What the migrations should leave.
    const QString key = StoragePathManager::sanitizeComponent(kClinicCode);
    EXPECT_TRUE(first.snapshot.contains(QStringLiteral("P1|9012|0|") + key + QStringLiteral("/P1/")))
        << first.snapshot.toStdString();
    EXPECT_TRUE(first.snapshot.contains(QStringLiteral("P2|NULL|1|"))) << first.snapshot.toStdString();
    EXPECT_TRUE(first.snapshot.contains(QStringLiteral("P3|NULL|1|"))) << first.snapshot.toStdString();
    EXPECT_TRUE(first.snapshot.contains(QStringLiteral("patients/xrays/P4/x1.png sealed xray-bytes")))
        << first.snapshot.toStdString();
    // The rows keep the clinic code's storage key; on disk no folder is named after the code: the
    // media are in the clinic id's folder, sealed under their stored paths.
    EXPECT_TRUE(first.snapshot.contains(QStringLiteral("P4|4321|0|") + key + QStringLiteral("/P4/2024-01-02/images/p4.jpg|")))
        << first.snapshot.toStdString();
    const QString files = first.snapshot.split(QStringLiteral("\n--\n")).last();
    EXPECT_FALSE(files.contains(key + u'/')) << files.toStdString();
    for (const char* line : {"/P4/2024-01-02/images/p4.jpg sealed photo-four", "/P4/2024-01-02/documents/lab.pdf sealed lab-bytes",
                             "/P4/2024-01-02/imaging/ct.dcm sealed ct-bytes", "/P1/"})
        EXPECT_TRUE(files.contains(kTenant + QLatin1String(line))) << line << "\n" << files.toStdString();
    EXPECT_TRUE(first.snapshot.contains(QStringLiteral("clinical_media_folder_v1|") + kTenant)) << first.snapshot.toStdString();

    // A patient flagged for a replacement is looked at again by every start, and the second start
    // records the photo path the layout move re-pointed; from then on a start changes nothing.
    const ChildStart reference = runChild(referenceFolder, 0);
    ASSERT_TRUE(reference.result.passed()) << reference.result.output.toStdString();
    const ChildStart settled = runChild(referenceFolder, 0);
    ASSERT_TRUE(settled.result.passed()) << settled.result.output.toStdString();
    EXPECT_EQ(settled.snapshot.toStdString(), reference.snapshot.toStdString());

    // The first and last steps of a first start, every step of the media folder's move, and a
    // seeded sample of the rest. A killed start is started again twice, as the uninterrupted
    // device was.
    const int steps = first.steps;
    std::set<int> points{1, steps};
    for (int i = 0; i < first.stepNames.size(); ++i)
        if (first.stepNames[i].startsWith(QStringLiteral("media_f")))
            points.insert(i + 1);
    ASSERT_GE(points.size(), 4u) << first.stepNames.join(u',').toStdString();
    const std::size_t sampled = points.size() + 6;
    std::mt19937 generator(20261215);
    std::uniform_int_distribution<int> pick(2, steps - 1);
    while (points.size() < sampled)
        points.insert(pick(generator));
    for (int point : points) {
        const QString folder = dir.filePath(QStringLiteral("killed-at-") + QString::number(point));
        const ChildStart killed = runChild(folder, point);
        ASSERT_FALSE(killed.result.finished) << "step " << point << " of " << steps << ": "
                                             << killed.result.output.toStdString();
        ChildStart restarted;
        for (int start = 0; start < 2; ++start) {
            restarted = runChild(folder, 0);
            ASSERT_TRUE(restarted.result.passed()) << restarted.result.output.toStdString();
        }
        EXPECT_EQ(restarted.snapshot.toStdString(), reference.snapshot.toStdString())
            << "killed at step " << point << " of " << steps;
    }
}

}  // namespace
