/*
 * Turns a session's staged CSV rows into patient inserts and updates within one database
 * transaction. authorizationDigest hashes the plan beforehand; commit hashes it again inside the
 * transaction through the same digestOver pass, hands the digest to consumeGrant, and only then
 * writes patients. body walks the rows twice by source record, first to hash and count, then to
 * write, and passes the highest minted sequence back through highestAllocated. The witness is
 * raised after the batch returns, so a failed batch never reaches it.
 */
#include "services/csv_import/patient_csv_import_committer.h"

#include "storage/scoped_cache_size.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/csv_import/csv_commit_exception.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/csv_staged_row_record.h"
#include "services/patient_number.h"
#include "services/patients/atomic_csv_patient_writer.h"
#include "services/security/crypto_primitives.h"
#include "services/security/privileged_action_denied.h"
#include "storage/database.h"
#include "services/csv_import/csv_import_json_number.h"

#include <QRegularExpression>
#include <chrono>

namespace {

// Rows per loadRows call, and so also the distance between two cancellation checks and two
// progress reports. Both paging loops take a page shorter than this as the last one.
constexpr int kPage = 250;
constexpr int kCommitCacheKiB = 262'144;

// Stops on anything but a JSON object. Inside a commit the FormatError reaches commit's last
// handler and becomes transaction_failed, so one unreadable row that is due to be written undoes
// the whole import.
JsonObject decodeObject(const QString& text)
{
    const auto parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return parsed.value.toObject();
}

QByteArray sha256(const QByteArray& data) { return CryptoPrimitives::sha256(data); }

JsonValue whole(std::int64_t n) { return JsonValue(static_cast<long long>(n)); }


// The sequence of an allocated tagged number, or -1 when it does not read as one.
std::int64_t taggedSequence(const QString& identity)
{
    // Ten digits at most keep toLongLong within range and match kMaxSequence. The suffix is
    // exactly eight digits or capitals without I, L, O and U: P42-7K3M9QRT gives 42, while a plain
    // P42 gives -1.
    static const QRegularExpression re(QStringLiteral("^P([0-9]{1,10})-[0-9A-HJKMNP-TV-Z]{8}$"));
    const auto m = re.match(identity);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

}  // namespace

PatientCsvImportCommitter::PatientCsvImportCommitter(std::shared_ptr<CsvImportRepository> repository,
                                                     std::shared_ptr<AtomicCsvPatientWriter> writer,
                                                     Operations operations, std::shared_ptr<const Clock> clock)
    : _repository(std::move(repository)), _writer(std::move(writer)), _ops(std::move(operations)), _clock(std::move(clock))
{
}

QByteArray PatientCsvImportCommitter::authorizationDigest(const QString& sessionId, const CsvImportPolicy& policy,
                                                          Database* executor)
{
    return digestOver(sessionId, policy, executor, {});
}

QByteArray PatientCsvImportCommitter::digestOver(const QString& sessionId, const CsvImportPolicy& policy,
                                                 Database* executor,
                                                 const std::function<void(std::int64_t rowsDone)>& afterPage,
                                                 const std::function<void(const CsvStagedRowRecord& row)>& onRow)
{
    const auto session = _repository->loadSession(sessionId, executor);
    if (!session || (session->state != CsvImportPhase::readyToCommit && session->state != CsvImportPhase::finalizing))
        throw CsvCommitException(QStringLiteral("session_not_ready"));
    // Starts the chain with what holds for the whole plan. The update policy is part of it, so a
    // digest computed with updates off no longer matches once they are switched on. The domain
    // string sets this digest apart from hashes made over other kinds of data.
    const JsonObject header{{QStringLiteral("domain"), "Halvyra/v2/csv-import-plan"},
                            {QStringLiteral("session_id"), session->id},
                            {QStringLiteral("source_name"), session->sourceName},
                            {QStringLiteral("source_size"), whole(session->sourceSize)},
                            {QStringLiteral("mapping_version"), whole(session->mappingVersion)},
                            {QStringLiteral("mapping_json"), session->mappingJson},
                            {QStringLiteral("stats_json"), session->statsJson},
                            {QStringLiteral("update_matched_patients"), policy.updateMatchedPatients}};
    QByteArray digest = sha256(JsonWriter::write(JsonValue(header)));
    std::optional<std::int64_t> after;
    std::int64_t done = 0;
    for (;;) {
        const auto page = _repository->loadRows(sessionId, kPage, after, executor);
        for (const auto& row : page) {
            // A missing match is written as null rather than left out, so a link has the same six
            // keys in each case. Adding, renaming or dropping a key changes the digest, and grants
            // made over the earlier form no longer fit.
            const JsonObject link{
                {QStringLiteral("source_record"), whole(row.sourceRecord)},
                {QStringLiteral("disposition"), row.disposition},
                {QStringLiteral("canonical_json"), row.canonicalJson},
                {QStringLiteral("source_hash"), row.sourceHash},
                {QStringLiteral("matched_patient_id"), row.matchedPatientId ? whole(*row.matchedPatientId) : JsonValue()},
                {QStringLiteral("match_reason"), row.matchReason ? JsonValue(*row.matchReason) : JsonValue()}};
            // Each digest covers the one before it: d1 = sha256(d0 + row 1), d2 = sha256(d1 + row
            // 2). A changed, missing, added or reordered row therefore alters the final value.
            digest = sha256(digest + JsonWriter::write(JsonValue(link)));
            // The cursor for the next page is the last source record seen, so paging depends on
            // loadRows returning rows in ascending source record order.
            after = row.sourceRecord;
            if (onRow)
                onRow(row);
        }
        done += page.size();
        if (afterPage)
            afterPage(done);
        // 600 rows come as 250, 250 and 100, and the third page ends the loop. With exactly 500 a
        // third, empty page does so, and afterPage reports 500 twice.
        if (page.size() < kPage)
            break;
    }
    return digest;
}

CsvImportResult PatientCsvImportCommitter::commit(const QString& sessionId, const PrivilegedActionGrant& grant,
                                                  const CsvImportPolicy& policy, const CsvCancellationToken* token,
                                                  const ProgressSink& progress)
{
    // steady_clock measures the duration because changes to the system time do not move it. The
    // completion instant is read once, so both state updates and completedAt carry the same time.
    const auto started = std::chrono::steady_clock::now();
    const Instant completion = _clock ? _clock->now() : Clock::system().now();
    QString tag;
    std::int64_t highestAllocated = 0;
    CsvImportResult result;
    try {
        tag = _ops.ensureOriginTag();
        _ops.runInBatch([&](Database& tx) {
            result = body(tx, sessionId, grant, policy, completion, tag, highestAllocated, token, progress);
            result.duration =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        });
    } catch (const CsvCommitException&) {
        throw;
    } catch (const PrivilegedActionDenied&) {
        throw;
    } catch (const CsvImportCancelled&) {
        throw;
    } catch (...) {
        throw CsvCommitException(QStringLiteral("transaction_failed"));
    }
    if (highestAllocated > 0) {
        try {
            _ops.raiseWitness(tag, highestAllocated);
        } catch (...) {
            // The batch has already returned here, so a failed witness must not make the import
            // look failed. It is added to the warnings and the result is returned as usual.
            QList<CsvIssue> warnings = result.warnings;
            warnings.append(CsvIssue{QStringLiteral("identity_witness_deferred"), CsvIssueSeverity::warning, std::nullopt,
                                     std::nullopt,
                                     QStringLiteral("The local identity witness update was deferred; retry it from "
                                                    "identity health diagnostics.")});
            result = result.copyWithWarnings(warnings);
        }
    }
    return result;
}

CsvImportResult PatientCsvImportCommitter::body(Database& tx, const QString& sessionId,
                                                const PrivilegedActionGrant& grant, const CsvImportPolicy& policy,
                                                Instant completion, const QString& originTag,
                                                std::int64_t& highestAllocated, const CsvCancellationToken* token,
                                                const ProgressSink& progress)
{
    // Loaded again through the transaction, so the phase check and the statistics come from the
    // same view of the database as the writes.
    const auto session = _repository->loadSession(sessionId, &tx);
    if (!session || (session->state != CsvImportPhase::readyToCommit && session->state != CsvImportPhase::finalizing))
        throw CsvCommitException(QStringLiteral("session_not_ready"));
    // A larger page cache while the one transaction runs: a whole import's index pages stay in
    // memory instead of being spilled (encrypted and journalled) mid-transaction and decrypted
    // again when read back. A 100,000-patient commit dirties a few hundred megabytes of pages, so
    // the cap is 256 MiB; SQLite takes cache pages as it needs them, a small import uses little.
    // The connection's own size is put back however the body ends.
    ScopedCacheSize cache(tx, kCommitCacheKiB);
    // The total serves progress reports only, so the count is skipped without a sink and totalRows
    // stays 0.
    const std::int64_t totalRows =
        progress ? tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows WHERE session_id = ?"), {sessionId})
                       .toInteger()
                 : 0;
    // Between pages only: a set token rolls the whole transaction back.
    const auto checkpoint = [&](CsvCommitProgress::Stage stage, std::int64_t done) {
        if (token)
            token->throwIfCancelled();
        if (progress)
            progress(CsvCommitProgress{stage, done, totalRows});
    };
    // The highest sequence in use: stored numbers (deleted rows too) and the file's numbers.
    // Sequences beyond the chart-number range cannot collide with a tagged number and would only
    // make every later allocation impossible, so they do not raise the floor.
    std::int64_t highest = tx.queryValue(QStringLiteral(
        "SELECT COALESCE(MAX(s), 0) FROM (SELECT CASE WHEN v BETWEEN 0 AND 9999999999 THEN v ELSE 0 END AS s FROM "
        "(SELECT CAST(SUBSTR(UPPER(TRIM(patient_number)), CASE WHEN UPPER(TRIM(patient_number)) LIKE 'P%' THEN 2 ELSE 1 END) "
        "AS INTEGER) AS v FROM patients WHERE TRIM(COALESCE(patient_number, '')) <> ''))")).toInteger();
    std::int64_t matched = 0, ambiguous = 0, rejected = 0;
    // The file's numbers and the dispositions are counted in the digest's own pass over the
    // staged rows (nothing is written before the grant is redeemed either way).
    const auto count = [&](const CsvStagedRowRecord& row) {
        const auto parsed = JsonReader::read(row.canonicalJson.toUtf8());
        if (parsed.ok() && parsed.value.isObject()) {
            const std::int64_t s =
                PatientNumber::sequenceValue(parsed.value.toObject().value(QStringLiteral("patient_number")));
            if (s <= kMaxSequence)
                highest = std::max(highest, s);
        }
        // matched counts planned updates whatever the policy says. With three such rows and
        // updates switched off, the result shows 3 matched and 0 updated. Inserts are counted
        // later, as they are written.
        if (row.disposition == u"update")
            ++matched;
        else if (row.disposition == u"ambiguous")
            ++ambiguous;
        else if (row.disposition == u"reject" || row.disposition == u"rejected")
            ++rejected;
    };
    checkpoint(CsvCommitProgress::Stage::verifying, 0);
    const QByteArray digest = digestOver(
        sessionId, policy, &tx, [&](std::int64_t done) { checkpoint(CsvCommitProgress::Stage::verifying, done); }, count);
    // Must stay after the full hash pass and before the first write: the digest comes from the
    // rows as this transaction sees them, and a refused grant ends the body before it has changed
    // a patient.
    _ops.consumeGrant(grant, HighRiskActionKind::bulkPatientImport, digest);
    JsonObject stats = decodeObject(session->statsJson);
    std::optional<std::int64_t> after;
    std::int64_t done = totalRows;
    checkpoint(CsvCommitProgress::Stage::counting, done);
    // The larger of two counts wins. Issues are counted by distinct record, so three repairs on
    // two rows give 2; if the statistics say 5, the result is 5.
    const std::int64_t repaired = std::max<std::int64_t>(
        tx.queryValue(QStringLiteral("SELECT COUNT(DISTINCT source_record) FROM csv_import_issues WHERE session_id = ? "
                                     "AND severity = 'repair' AND source_record IS NOT NULL"),
                      {sessionId})
            .toInteger(),
        CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("repairedRows"))));
    const std::int64_t ignored = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("ignoredColumns")));
    _repository->updateSessionState(sessionId, CsvImportPhase::finalizing, std::nullopt, completion, &tx);

    // With 41 as the highest sequence in use, minting starts at 42.
    std::int64_t nextMinimum = highest + 1;
    _writer->discardPendingSearchRows();
    std::int64_t inserted = 0, updated = 0, generated = 0;
    after.reset();
    done = 0;
    for (;;) {
        checkpoint(CsvCommitProgress::Stage::writing, done);
        const auto page = _repository->loadRows(sessionId, kPage, after, &tx);
        done += page.size();
        QList<JsonObject> inserts;
        for (const auto& row : page) {
            // Advanced before the disposition test; a page ending in skipped rows would otherwise
            // leave the cursor behind and those rows would be read again.
            after = row.sourceRecord;
            const bool isInsert = row.disposition == u"insert";
            const bool isUpdate = row.disposition == u"update";
            if (!isInsert && !(isUpdate && policy.updateMatchedPatients))
                continue;
            JsonObject fields = decodeObject(row.canonicalJson);
            if (isInsert) {
                const JsonValue& number = fields.value(QStringLiteral("patient_number"));
                if (number.isNull() || (number.isString() && TextUtils::trim(number.toString()).isEmpty())) {
                    // The first number goes through mint, later ones through mintNext where it is
                    // set. A page's numbers are minted before its inserts are written, so the
                    // patients table does not hold them yet, and the rising nextMinimum is what
                    // keeps them apart.
                    const Minted minted = generated > 0 && _ops.mintNext ? _ops.mintNext(tx, originTag, nextMinimum)
                                                                         : _ops.mint(tx, originTag, nextMinimum);
                    // An identity that does not read as tagged gives -1 and is refused like one
                    // under the minimum. With 42 as the minimum, 45 is accepted and the next
                    // minimum becomes 46.
                    const std::int64_t seq = taggedSequence(minted.identity);
                    if (seq < 0 || seq < nextMinimum)
                        throw CsvCommitException(QStringLiteral("identity_allocator_invalid_result"));
                    fields.insert(QStringLiteral("patient_number"), minted.identity);
                    fields.insert(QStringLiteral("display_number"), minted.display);
                    ++generated;
                    highestAllocated = std::max(highestAllocated, seq);
                    nextMinimum = seq + 1;
                }
                inserts.append(fields);
                continue;
            }
            const PatientWriteResult written = _writer->upsert(tx, fields);
            if (TextUtils::trim(written.patientId).isEmpty())
                throw CsvCommitException(QStringLiteral("patient_number_unavailable"));
            // The plan named an existing patient. A newly created one, or a row id other than the
            // matched one, means that the match no longer holds, and the import is abandoned
            // rather than changing the wrong chart.
            if (written.created || (row.matchedPatientId && written.rowId != *row.matchedPatientId))
                throw CsvCommitException(QStringLiteral("update_identity_changed"));
            ++updated;
        }
        for (const auto& fields : inserts) {
            const PatientWriteResult written = _writer->upsert(tx, fields);
            if (TextUtils::trim(written.patientId).isEmpty())
                throw CsvCommitException(QStringLiteral("patient_number_unavailable"));
            // The reverse check: the plan meant a new patient, so an upsert that landed on an
            // existing one has to be rolled back with the rest.
            if (!written.created)
                throw CsvCommitException(QStringLiteral("insert_identity_changed"));
            ++inserted;
        }
        // Runs before the last-page test so that the final, shorter page is flushed as well.
        _writer->flushSearchRows(tx);
        if (page.size() < kPage)
            break;
    }

    checkpoint(CsvCommitProgress::Stage::finishing, done);
    stats.insert(QStringLiteral("inserted"), whole(inserted));
    stats.insert(QStringLiteral("matchedPatients"), whole(matched));
    stats.insert(QStringLiteral("updatedPatients"), whole(updated));
    stats.insert(QStringLiteral("repairedRows"), whole(repaired));
    stats.insert(QStringLiteral("ambiguousRows"), whole(ambiguous));
    stats.insert(QStringLiteral("rejectedRows"), whole(rejected));
    stats.insert(QStringLiteral("ignoredColumns"), whole(ignored));
    stats.insert(QStringLiteral("generatedPatientNumbers"), whole(generated));
    stats.insert(QStringLiteral("completedAt"), completion.toIsoString());
    // Phase and statistics go through the same transaction as the patients, so a session cannot be
    // marked complete by this call while its patients are rolled back.
    _repository->updateSessionState(sessionId, CsvImportPhase::complete,
                                    QString::fromUtf8(JsonWriter::write(JsonValue(stats))), completion, &tx);

    CsvImportResult r;
    r.sessionId = sessionId;
    r.inserted = inserted;
    r.matched = matched;
    r.updated = updated;
    r.repaired = repaired;
    r.ambiguous = ambiguous;
    r.rejected = rejected;
    r.ignoredColumns = ignored;
    r.generatedPatientNumbers = generated;
    r.phase = CsvImportPhase::complete;
    return r;
}
