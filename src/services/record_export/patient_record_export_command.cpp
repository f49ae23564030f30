/*
 * Runs the copy of one patient's record from the request to its log entry. execute passes the
 * number, the permission, the tenant binding, the authorization and the patient lookup in that
 * order, redeems the grant, and hands over to _executeStreaming, which has the archive written and
 * saved. The generation read at the start is compared again along the way, and a change turns the
 * outcome into failedGeneration. Refusals and successes alike return through _finish, so each
 * returned result has been recorded.
 */
#include "services/record_export/patient_record_export_command.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_value.h"
#include "services/patient_number.h"
#include "services/record_export/production_patient_record_export_gateway.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"

#include <QRegularExpression>
#include <algorithm>

const QString PatientRecordExportCommand::kSuggestedFileName = QStringLiteral("halvyra-patient-record.zip");
const QString PatientRecordExportCommand::kAuditAction = QStringLiteral("export_patient_record");
const QString PatientRecordExportCommand::kTargetType = QStringLiteral("patient_record_export");
const QString PatientRecordExportCommand::kGrantDomain = QStringLiteral("Halvyra/v1/patient-record-export-grant");

QString PatientRecordExportCommand::suggestedFileNameFor(const QString& patientNumber)
{
    // The number becomes part of a file name, so one with other characters or over 40 long gets
    // the general name. "P-102" gives "halvyra-patient-record-P-102.zip", while "P/102" gives
    // "halvyra-patient-record.zip".
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9-]{1,40}$"));
    if (!plain.match(patientNumber).hasMatch())
        return kSuggestedFileName;
    return QStringLiteral("halvyra-patient-record-") + patientNumber + QStringLiteral(".zip");
}

PatientRecordExportCommand::PatientRecordExportCommand(std::shared_ptr<PatientRecordExportGateway> gateway)
    : _gateway(std::move(gateway))
{
}

std::shared_ptr<PatientRecordExportCommand> PatientRecordExportCommand::production()
{
    return std::make_shared<PatientRecordExportCommand>(std::make_shared<ProductionPatientRecordExportGateway>());
}

bool PatientRecordExportCommand::canExportPatientRecord() { return _gateway->canExportPatientRecord(); }

QString PatientRecordExportCommand::grantDigestText(const QString& patientNumber,
                                                    const PatientRecordExportTenantBinding& binding)
{
    QStringList accepted = binding.acceptedTenantNamespaces;
    // The same set of namespaces must give the same digest whatever order it was loaded in: b,a
    // and a,b both end as a,b. The sort works on a copy, so the binding keeps its order.
    std::sort(accepted.begin(), accepted.end(), [](const QString& a, const QString& b) { return QString::compare(a, b) < 0; });
    JsonArray namespaces;
    for (const QString& ns : accepted)
        namespaces.append(ns);
    // Another patient, binding, mode or scope gives another text and so another digest, which ties
    // a grant to exactly this copy.
    const JsonObject grant{
        {QStringLiteral("domain"), kGrantDomain},
        {QStringLiteral("accepted_tenant_namespaces"), namespaces},
        {QStringLiteral("mode"), "plain_zip_v1"},
        {QStringLiteral("patient_id"), patientNumber},
        {QStringLiteral("primary_tenant_namespace"), binding.primaryTenantNamespace},
        {QStringLiteral("scope"), "patient_record"},
    };
    return SyncCanonicalJson::encode(grant);
}

QByteArray PatientRecordExportCommand::_grantDigest(const QString& patientNumber,
                                                    const PatientRecordExportTenantBinding& binding)
{
    return _gateway->digestUtf8(grantDigestText(patientNumber, binding));
}

PatientRecordExportResult PatientRecordExportCommand::execute(const QString& input)
{
    const QString number = PatientNumber::canonical(input);
    // Read before the first check, so that a change during any later step shows up against it.
    const std::uint64_t generation = _gateway->sensitiveGeneration();
    using O = PatientRecordExportOutcome;
    if (number.isEmpty())
        return _finish(number, O::denied, generation);
    bool allowed = false;
    // A permission check that throws counts as a refusal.
    try {
        allowed = _gateway->canExportPatientRecord();
    } catch (...) {
        allowed = false;
    }
    if (!allowed)
        return _finish(number, O::denied, generation);

    PatientRecordExportTenantBinding binding;
    try {
        binding = _gateway->loadTenantBinding();
    } catch (...) {
        return _finish(number, O::authorizationDenied, generation);
    }
    // Computed once and used for both authorize and consume, so the grant is redeemed for the same
    // patient and binding it was issued for.
    const QByteArray digest = _grantDigest(number, binding);
    PrivilegedActionGrant grant;
    try {
        grant = _gateway->authorize(HighRiskActionKind::exportPatientRecord, digest, number, kTargetType);
    } catch (...) {
        return _finish(number, O::authorizationDenied, generation);
    }
    // A lookup that throws ends like a patient that was not found, so a failure here does not
    // reach consume.
    PatientRecordExportPatientResolution resolution = PatientRecordExportPatientResolution::notFoundOrStale;
    try {
        resolution = _gateway->resolveLivePatient(number);
    } catch (...) {
        resolution = PatientRecordExportPatientResolution::notFoundOrStale;
    }
    if (resolution != PatientRecordExportPatientResolution::found)
        return _finish(number, O::notFoundOrStale, generation);  // the grant lapses unredeemed
    try {
        // The grant is redeemed before any archive is written; a refusal ends the copy with
        // nothing produced.
        _gateway->consume(grant, HighRiskActionKind::exportPatientRecord, digest);
    } catch (...) {
        return _finish(number, O::authorizationDenied, generation);
    }
    return _executeStreaming(number, binding.acceptedTenantNamespaces, generation);
}

PatientRecordExportResult PatientRecordExportCommand::_executeStreaming(const QString& number,
                                                                        const QStringList& acceptedNamespaces,
                                                                        std::uint64_t generation)
{
    using O = PatientRecordExportOutcome;
    // The generation may have moved during authorization; checking here avoids starting an archive
    // for a state that is gone.
    if (_gateway->sensitiveGeneration() != generation)
        return _finish(number, O::failedGeneration, generation);
    PatientRecordStreamingSaveResult save;
    // A throw is recorded as failedGeneration, whereas a failure reported through the returned
    // status becomes failedSave.
    try {
        save = _gateway->writeAndSaveArchive(acceptedNamespaces, suggestedFileNameFor(number), number);
    } catch (...) {
        return _finish(number, O::failedGeneration, generation);
    }
    // The manifest's bytes are wiped however this ends.
    struct Wipe {
        // Refers to the report inside save, so save must be declared before wipe: locals are
        // destroyed in reverse order, and the report still exists when the wipe runs.
        std::optional<ClinicPlainArchiveReport>& report;
        ~Wipe()
        {
            if (report)
                report->wipeManifest();
        }
    } wipe{save.report};
    if (_gateway->sensitiveGeneration() != generation)
        return _finish(number, O::failedGeneration, generation);
    std::optional<ArchiveDetails> details;
    // The hash is taken while the manifest's bytes are still there; only its hex text and the
    // counts outlive this function.
    if (save.report) {
        ArchiveDetails d;
        d.manifestSha256 = ByteCodecs::hexEncode(CryptoPrimitives::sha256(save.report->manifestJson));
        d.files = save.report->entryCount;
        d.documents = save.report->documentFileCount;
        d.clinicalResources = save.report->clinicalResourceRowCount;
        details = d;
    }
    O outcome = O::failedSave;
    switch (save.status) {
    case PatientRecordExportSaveStatus::failed:
        outcome = O::failedSave;
        break;
    case PatientRecordExportSaveStatus::cancelled:
        // The report shows how far the copy got: with one, the archive existed when the save was
        // cancelled; without one, the cancel came before it was generated.
        outcome = save.report ? O::generatedButSaveCancelled : O::saveCancelledBeforeGeneration;
        break;
    case PatientRecordExportSaveStatus::saved:
        outcome = O::saved;
        break;
    }
    return _finish(number, outcome, generation, details);
}

PatientRecordExportResult PatientRecordExportCommand::_finish(const QString& number, PatientRecordExportOutcome outcome,
                                                              std::uint64_t generation,
                                                              const std::optional<ArchiveDetails>& details)
{
    std::optional<ArchiveDetails> kept = details;
    // The last comparison also covers the time since the archive was saved. After a change, even a
    // saved outcome is recorded as failedGeneration, without counts or hash.
    if (_gateway->sensitiveGeneration() != generation) {
        kept.reset();
        outcome = PatientRecordExportOutcome::failedGeneration;
    }
    PatientRecordExportAuditReceipt receipt;
    receipt.patientNumber = number;
    receipt.outcome = outcome;
    if (kept) {
        receipt.manifestSha256 = kept->manifestSha256;
        receipt.files = kept->files;
        receipt.documents = kept->documents;
        receipt.clinicalResources = kept->clinicalResources;
    }
    // Not guarded by a try: if recording throws, the caller gets the exception instead of a
    // result.
    _gateway->record(receipt);
    return PatientRecordExportResult{receipt};
}
