// A counted send whose program is killed (SIGKILL) after the count and before WhatsApp opens,
// then started again, twenty times over one device folder: after each start the send log holds
// exactly the sends committed before, never one lost or counted twice, and the daily cap of 150
// still refuses once it is reached. Each start is a process of its own.

#include "support/local_db_test_features.h"
#include "app/messaging_services.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/registry/external_url_launcher.h"
#include "services/sync/messaging_send_log_codec.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const char* const kTestName = "MessagingSendKillTest.KilledBetweenTheCountAndWhatsAppTheCountStaysTheCommittedOne";
// 5 February 2026 04:30 UTC: the runs are 5 s apart, all on one UTC day.
constexpr std::int64_t kStartMs = 1'770'265'800'000LL;

// The desktop's URL launcher of a program that dies while WhatsApp is being opened.
class DyingUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override
    {
        std::printf("OPENING\n");
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
        return true;
    }
};

// One start of the program's database and messaging services over the device folder.
void childStart()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    auto clock = std::make_shared<SettableClock>(Instant::fromMillis(qEnvironmentVariable("HALVYRA_NOW_MS").toLongLong()));
    LocalDbService::Dependencies deps;
    deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
    deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
    ClinicalDataRoot::Options o;
    o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
    o.documents = [folder] { return folder + QStringLiteral("/documents"); };
    QDir().mkpath(folder + QStringLiteral("/documents"));
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
    auto factory = std::make_shared<DatabaseFactory>();
    deps.factoryProvider = [factory] { return factory; };
    deps.clock = clock;
    deps.schema = LocalDbSchemaAdapter::create();
    AppEventBus bus;
    deps.eventBus = &bus;
    LocalDbTestFeatures dbFeatures;
    LocalDbService service(std::move(deps), dbFeatures.features());
    const bool fresh = !QFileInfo::exists(folder + QStringLiteral("/support/clinic_local.db"));
    service.init();
    if (fresh) {
        TenantBindingRecord record;
        record.clinicCode = QStringLiteral("CLINIC7");
        record.tenantNamespace = kTenant;
        service.tenantBindingRecords().write(record);
        service.saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        (void)service.getDeviceId();
        // 140 sends already counted today, the last one a minute ago.
        service.saveSetting(QStringLiteral("messaging_send_log_v1"),
                            MessagingSendLogCodec::encode({QStringLiteral("2026-02-05"), 140, kStartMs - 60'000}));
    }
    const auto before = MessagingSendLogCodec::decode(service.getSetting(QStringLiteral("messaging_send_log_v1")));
    std::printf("COUNT=%lld\n", static_cast<long long>(before.count));
    std::fflush(stdout);
    const MessagingServices::Installed messaging = MessagingServices::install(service, std::make_shared<DyingUrls>());
    const auto result = messaging.launcher->launchWithResult(QStringLiteral("Namaste"), QStringLiteral("9876543210"));
    std::printf("OUTCOME=%s\n", WhatsAppLauncher::outcomeName(result.outcome).toUtf8().constData());
    std::fflush(stdout);
    MessagingServices::install(service, nullptr);
    service.database()->close();
}

struct ChildRun {
    TestChildProcess::Result result;
    int count = -1;
    QString outcome;
};

ChildRun runChild(const QString& folder, std::int64_t nowMs)
{
    ChildRun run;
    run.result = TestChildProcess::run(QString::fromLatin1(kTestName), QStringLiteral("start"),
                                       {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
                                        {QStringLiteral("HALVYRA_NOW_MS"), QString::number(nowMs)}});
    const QString& out = run.result.output;
    if (const qsizetype c = out.indexOf(QStringLiteral("COUNT=")); c >= 0)
        run.count = out.mid(c + 6, out.indexOf(u'\n', c) - c - 6).toInt();
    if (const qsizetype r = out.indexOf(QStringLiteral("OUTCOME=")); r >= 0)
        run.outcome = out.mid(r + 8, out.indexOf(u'\n', r) - r - 8);
    return run;
}

}  // namespace

TEST(MessagingSendKillTest, KilledBetweenTheCountAndWhatsAppTheCountStaysTheCommittedOne)
{
    if (TestChildProcess::role() == QStringLiteral("start")) {
        childStart();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    for (int i = 0; i < 20; ++i) {
        const ChildRun run = runChild(folder, kStartMs + i * 5'000);
        const int expected = std::min(140 + i, 150);
        ASSERT_EQ(run.count, expected) << "start " << i << ":\n" << run.result.output.toStdString();
        if (expected < 150) {
            // Counted, then killed while WhatsApp was being opened.
            EXPECT_FALSE(run.result.finished) << run.result.output.toStdString();
            EXPECT_TRUE(run.result.output.contains(QStringLiteral("OPENING"))) << run.result.output.toStdString();
            EXPECT_TRUE(run.outcome.isEmpty());
        } else {
            // The cap holds after every restart: nothing is counted and nothing opens.
            EXPECT_TRUE(run.result.passed()) << run.result.output.toStdString();
            EXPECT_EQ(run.outcome, QStringLiteral("dailyCapReached"));
            EXPECT_FALSE(run.result.output.contains(QStringLiteral("OPENING")));
        }
    }
}
