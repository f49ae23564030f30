/*
 * Carries out the record copy's outside steps against the installed database service, the shared
 * staff roster, the privileged action guard and the plain archive writer. The installed services
 * sit in one mutex-guarded slot, and the steps that need them take their own copy, so a step
 * before installation throws or reports no patient. Writing the archive is the long step: it ties
 * the file to the sensitive-memory generation read at its start and removes what was written when
 * that number has moved.
 */
#include "services/record_export/production_patient_record_export_gateway.h"

#include "runtime/state_error.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinical_file_save.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/patient_number.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/record_export/patient_record_export_command.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QFile>
#include <QMutex>

const QString ProductionPatientRecordExportGateway::kDialogTitle =
    QStringLiteral("Save this patient a copy of their record");

namespace {
// Guards slot(). It is held only while the struct is copied in or out, so no database or file work
// runs under it.
QMutex g_mutex;
ProductionPatientRecordExportGateway::Services& slot()
{
    // Built on first use with a null db and an empty openFilingIntents, which is the uninstalled
    // state the methods below test for.
    static ProductionPatientRecordExportGateway::Services services;
    return services;
}

// The reference is to the service itself, not into the Services struct, so it outlives the
// temporary that loadTenantBinding passes in. The service is not owned here and must stay alive
// for the whole call.
LocalDbService& requireDb(const ProductionPatientRecordExportGateway::Services& s)
{
    if (!s.db)
        throw StateError(QStringLiteral("database_not_open"));
    return *s.db;
}

// The result of the removal is dropped because this runs while another failure is already being
// reported, and that one must reach the caller. An empty path means the writer was not reached.
void bestEffortDelete(const QString& path)
{
    if (!path.isEmpty())
        (void)QFile::remove(path);
}
}  // namespace

void ProductionPatientRecordExportGateway::install(Services services)
{
    QMutexLocker lock(&g_mutex);
    slot() = std::move(services);
}

ProductionPatientRecordExportGateway::Services ProductionPatientRecordExportGateway::installed()
{
    QMutexLocker lock(&g_mutex);
    // Returns a copy made under the lock, so a later install does not change the services of a
    // call already running.
    return slot();
}

bool ProductionPatientRecordExportGateway::canExportPatientRecord()
{
    return ClinicUserStore::shared().can(ClinicCapability::exportPatientRecord);
}

PatientRecordExportTenantBinding ProductionPatientRecordExportGateway::loadTenantBinding()
{
    LocalDbService& db = requireDb(installed());
    // Tested before the load, so a binding in the middle of a change is refused instead of being
    // read half way.
    if (!db.database() || db.commitPath().tenantBindingTransitionActive())
        throw StateError(QStringLiteral("tenant_binding_unavailable"));
    const SyncTenantBinding binding = db.commitPath().loadAuthenticatedSyncTenantBinding();
    if (binding.primaryTenantNamespace.isEmpty() || binding.acceptedTenantNamespaces.isEmpty())
        throw StateError(QStringLiteral("tenant_binding_unavailable"));
    return PatientRecordExportTenantBinding{binding.primaryTenantNamespace, binding.acceptedTenantNamespaces};
}

PrivilegedActionGrant ProductionPatientRecordExportGateway::authorize(HighRiskActionKind kind, QByteArrayView digest,
                                                                      const QString& targetId, const QString& targetType)
{
    return PrivilegedActionGuard::instance().authorize(kind, digest, targetId, targetType);
}

PatientRecordExportPatientResolution ProductionPatientRecordExportGateway::resolveLivePatient(const QString& patientNumber)
{
    // Keeps the missing-database case an ordinary answer: unlike the other database steps, this
    // one returns notFoundOrStale and does not throw.
    const Services s = installed();
    const std::shared_ptr<Database> handle = s.db ? s.db->database() : nullptr;
    if (!handle)
        return PatientRecordExportPatientResolution::notFoundOrStale;
    const QString canonical = PatientNumber::canonical(patientNumber);
    QStringList aliases;
    for (const QString& alias : PatientNumber::identifierAliases(canonical)) {
        // Same trimming and upper-casing as the SQL applies to the column, so both sides compare
        // in one form. Aliases that become equal are kept once.
        const QString a = alias.trimmed().toUpper();
        if (!aliases.contains(a))
            aliases.append(a);
    }
    QStringList marks;
    QList<SqlValue> args;
    // One placeholder per alias, with the value bound separately: three aliases give "IN (?,?,?)",
    // and no patient number enters the SQL text.
    for (const QString& a : aliases) {
        marks.append(QStringLiteral("?"));
        args.append(SqlValue(a));
    }
    const QList<SqlRow> rows = handle->query(
        QStringLiteral("SELECT patient_number FROM patients WHERE deleted_at IS NULL AND UPPER(TRIM(patient_number)) IN (")
            + marks.join(QLatin1Char(',')) + QStringLiteral(")"),
        args);
    // The query only narrows the candidates; a row counts when its own canonical form equals the
    // requested one.
    int matches = 0;
    for (const SqlRow& row : rows)
        if (PatientNumber::canonical(row.at(0).toText()) == canonical)
            ++matches;
    // Two live rows with the same canonical number give 2 and are refused like none at all, since
    // either could be the wrong person's record.
    return matches == 1 ? PatientRecordExportPatientResolution::found : PatientRecordExportPatientResolution::notFoundOrStale;
}

void ProductionPatientRecordExportGateway::consume(const PrivilegedActionGrant& grant, HighRiskActionKind kind,
                                                   QByteArrayView digest)
{
    PrivilegedActionGuard::instance().consume(grant, kind, digest);
}

PatientRecordStreamingSaveResult ProductionPatientRecordExportGateway::writeAndSaveArchive(
    const QStringList& acceptedNamespaces, const QString& suggestedFileName, const QString& patientNumber)
{
    const Services s = installed();
    LocalDbService& db = requireDb(s);
    if (!db.database())
        throw StateError(QStringLiteral("database_not_open"));
    // Calling an empty std::function would throw std::bad_function_call, so the absence is
    // reported as a StateError first.
    if (!s.openFilingIntents)
        throw StateError(QStringLiteral("Clinical media filing prerequisites are unavailable."));
    const std::unique_ptr<SqliteClinicalMediaFilingIntentStore> filings = s.openFilingIntents(db);
    // Read before the save routine starts, so a clearing while the user is still choosing a place
    // counts too.
    const std::uint64_t generation = SensitiveMemoryCacheRegistry::generation();

    QString writtenPath;
    std::optional<ClinicPlainArchiveReport> report;
    const auto writer = [&](const QString& path) {
        // Noted before the first byte is written, so a partly written file can still be found and
        // removed.
        writtenPath = path;
        try {
            report = ClinicPlainExport::writePatientArchiveToPath(db, patientNumber, acceptedNamespaces, *filings,
                                                                  generation, path);
            // Catches a clearing that came too late for the archive writer to notice. The throw
            // lands in the handler below, which removes the finished file.
            if (SensitiveMemoryCacheRegistry::generation() != generation)
                throw StateError(QStringLiteral("sensitive_export_generation_changed"));
        } catch (...) {
            // A report exists here only when the archive was completed and the generation check
            // then failed. Its manifest is wiped before the reset, which would otherwise just
            // release it.
            if (report)
                report->wipeManifest();
            report.reset();
            bestEffortDelete(path);
            throw;
        }
    };
    const ClinicalFileSaveResult saved = ClinicalFileSave::viaPath(
        kDialogTitle, suggestedFileName, writer, {QStringLiteral("zip")},
        [generation] { return SensitiveMemoryCacheRegistry::generation() == generation; });

    // Last check, after the save routine has returned. If the generation was 7 at the start and is
    // 8 now, the copy is failed even when the status says saved. The file to remove is the
    // reported final path if there is one, otherwise the path the writer was given.
    if (SensitiveMemoryCacheRegistry::generation() != generation) {
        bestEffortDelete(saved.status() == ClinicalFileSaveStatus::saved && saved.path() ? *saved.path() : writtenPath);
        if (report)
            report->wipeManifest();
        return PatientRecordStreamingSaveResult{PatientRecordExportSaveStatus::failed, std::nullopt};
    }
    PatientRecordStreamingSaveResult result;
    switch (saved.status()) {
    case ClinicalFileSaveStatus::saved:
        result.status = PatientRecordExportSaveStatus::saved;
        break;
    case ClinicalFileSaveStatus::cancelled:
        result.status = PatientRecordExportSaveStatus::cancelled;
        break;
    // Any status other than saved or cancelled counts as a failure, so an unfamiliar one cannot
    // pass as a saved copy.
    default:
        result.status = PatientRecordExportSaveStatus::failed;
        break;
    }
    // Handed over whatever the status: a cancelled save with a report means the archive had been
    // generated, and one without a report means it had not.
    result.report = std::move(report);
    return result;
}

void ProductionPatientRecordExportGateway::record(const PatientRecordExportAuditReceipt& receipt)
{
    ClinicUserStore::shared().recordReported(PatientRecordExportCommand::kAuditAction, receipt.entityType(),
                                             receipt.patientNumber);
}

QByteArray ProductionPatientRecordExportGateway::digestUtf8(const QString& text)
{
    return PrivilegedActionGuard::instance().digestUtf8(text);
}

std::uint64_t ProductionPatientRecordExportGateway::sensitiveGeneration()
{
    return SensitiveMemoryCacheRegistry::generation();
}
