/*
 * Gates the whole-clinic export behind a staff check and a grant that are spent before anything is
 * written. Control runs from authorize(), which obtains the grant, to writeClinicArchiveToPath(),
 * which redeems it, has ClinicPlainExport write the file and then checks once more. The staff
 * check is repeated around each slow or irreversible step, because the signed-in user can change
 * while one runs. Separately, a mutex-guarded slot holds the services installed for the export
 * screen.
 */
#include "services/plain_export/clinic_plain_export_command.h"

#include "services/clinic_users/clinic_user_store.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/plain_export/clinic_plain_export_denied.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutex>

const QString ClinicPlainExportCommand::kActionText = QStringLiteral("clinic-plain-export");
const QString ClinicPlainExportCommand::kTargetId = QStringLiteral("plain_export");
const QString ClinicPlainExportCommand::kTargetType = QStringLiteral("clinic");

namespace {
QMutex g_clinicExportServicesMutex;
ClinicPlainExportCommand::Services& clinicExportServices()
{
    // Built on first use, so install() does not depend on the initialisation order of other files;
    // both callers hold the mutex while touching it.
    static ClinicPlainExportCommand::Services services;
    return services;
}
}  // namespace

void ClinicPlainExportCommand::install(Services services)
{
    QMutexLocker lock(&g_clinicExportServicesMutex);
    clinicExportServices() = std::move(services);
}

ClinicPlainExportCommand::Services ClinicPlainExportCommand::installed()
{
    QMutexLocker lock(&g_clinicExportServicesMutex);
    // Hands out a copy made under the lock, so a later install() does not change what the caller
    // holds; the copied db pointer carries no ownership.
    return clinicExportServices();
}

ClinicPlainExportCommand::Dependencies ClinicPlainExportCommand::production()
{
    Dependencies d;
    d.currentUser = [] { return ClinicUserStore::shared().current(); };
    d.authorize = [](HighRiskActionKind kind, QByteArrayView digest, const QString& id, const QString& type) {
        return PrivilegedActionGuard::instance().authorize(kind, digest, id, type);
    };
    d.consume = [](const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest) {
        PrivilegedActionGuard::instance().consume(grant, kind, digest);
    };
    return d;
}

ClinicPlainExportCommand::ClinicPlainExportCommand(Dependencies dependencies) : _deps(std::move(dependencies)) {}

QByteArray ClinicPlainExportCommand::actionDigest()
{
    return QCryptographicHash::hash(kActionText.toUtf8(), QCryptographicHash::Sha256);
}

ClinicUser ClinicPlainExportCommand::requireSameActiveDoctor(const std::optional<QString>& expectedUserId) const
{
    // An unset currentUser function counts as nobody signed in and therefore ends in a refusal.
    const std::optional<ClinicUser> user = _deps.currentUser ? _deps.currentUser() : std::nullopt;
    if (!user || !user->active || user->role != ClinicRole::doctor || (expectedUserId && user->id != *expectedUserId))
        throw ClinicPlainExportDenied();
    return *user;
}

bool ClinicPlainExportCommand::hasActiveDoctor() const
{
    // Only the refusal becomes false; any other exception, such as one from currentUser, reaches
    // the caller.
    try {
        (void)requireSameActiveDoctor();
        return true;
    } catch (const ClinicPlainExportDenied&) {
        return false;
    }
}

ClinicPlainExportAuthorization ClinicPlainExportCommand::authorize()
{
    const ClinicUser user = requireSameActiveDoctor();
    const QByteArray digest = actionDigest();
    PrivilegedActionGrant grant = _deps.authorize(HighRiskActionKind::bulkPatientExport, digest, kTargetId, kTargetType);
    (void)requireSameActiveDoctor(user.id);
    return ClinicPlainExportAuthorization{user.id, std::move(grant), digest};
}

// Checks the doctor before redeeming, so a refusal for a changed user leaves the grant unspent.
const ClinicPlainExportAuthorization& ClinicPlainExportCommand::_consume(const ClinicPlainExportAuthorization& authorization)
{
    (void)requireSameActiveDoctor(authorization.userId);
    _deps.consume(authorization.grant, HighRiskActionKind::bulkPatientExport, authorization.actionDigest);
    return authorization;
}

ClinicPlainArchiveReport ClinicPlainExportCommand::writeClinicArchiveToPath(
    LocalDbService& db, const QStringList& acceptedNamespaces, const ClinicPlainExportAuthorization& authorization,
    SqliteClinicalMediaFilingIntentStore& filings, const QString& destination)
{
    // Redeemed before the write begins, so an export that fails later needs a new authorize().
    _consume(authorization);
    (void)requireSameActiveDoctor(authorization.userId);
    // Taken before the writer starts: secrets cleared at any point during the write make the later
    // comparison fail.
    const std::uint64_t generation = SensitiveMemoryCacheRegistry::generation();
    ClinicPlainArchiveReport report =
        ClinicPlainExport::writeClinicArchiveToPath(db, acceptedNamespaces, filings, generation, destination);
    // The write itself stays outside this try, since a failed write publishes nothing and there is
    // no new file to remove.
    try {
        (void)requireSameActiveDoctor(authorization.userId);
        ClinicPlainExport::requireSensitiveGeneration(generation);
    } catch (...) {
        // Written for a doctor who is no longer here: the file must not stand as a finished export.
        report.wipeManifest();
        (void)QFile::remove(destination);
        throw;
    }
    return report;
}
