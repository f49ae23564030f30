#pragma once

#include "runtime/json_value.h"
#include "services/clinical_search/clinical_search.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"
#include "storage/sql_written_row.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class Database;
class PatientMutationSink;
class PatientOriginTagStore;
class SyncMutationBatch;

// One patient write in one transaction: identity resolution under the number's aliases, minting
// for a registration, retirement of superseded numbers with tombstones, the row with its two
// search projections, and the move of every dependent record to the surviving number. A local
// write records every row change as a sync mutation in the same transaction, also when it runs
// in a transaction its caller holds; an inbound write records none and is skipped when it is
// older, collides with another patient's origin, or is older than a tombstone of its number.
class PatientCommit {
public:
    struct Result {
        bool hadMatchingIdentity = false;
        QString patientId;
        JsonObject payload;
        std::optional<QString> renamedFromDeletedAt;
        std::optional<QString> renamedFromPatientId;
        qint64 rowId = 0;
    };
    struct Options {
        bool fromSync = false;
        bool allocatePatientNumber = false;
        bool createOnly = false;
        std::optional<LocalWriteBinding> binding;
        SyncMutationBatch* existingBatch = nullptr;
        Database* transaction = nullptr;
        // Source and source patient identifier of an imported record: a local create-only write
        // only, recorded by recordImport right after the row is inserted, in the transaction that
        // carries the write (its own, existingBatch's or transaction), so that a receipt never
        // stands without its patient. A receipt that cannot be recorded fails the write: in a
        // batch the whole batch, in a caller's transaction this write alone (its row is undone).
        std::optional<std::pair<QString, QString>> importReceipt;
        std::function<void(Database& tx, const QString& source, const QString& sourceId, qint64 rowId)> recordImport;
        // When set, the patient's search rows (its name-and-mobile row id and its clinical search
        // projection) are added here instead of being written at once; the caller writes them
        // later in the same transaction (a bulk write, which would otherwise make each full-text
        // index flush once per patient).
        struct DeferredSearch {
            QList<qint64> nameAndMobileRows;
            QList<ClinicalSearch::PatientProjection> clinical;
        };
        DeferredSearch* deferredSearch = nullptr;
    };

    PatientCommit(LocalRecordContext context, PatientOriginTagStore& originTags);

    std::optional<Result> commit(const SyncStoredRow& normalized, const Options& options);

    // The search rows of deferred writes, all in the caller's transaction: the name-and-mobile rows
    // read from the stored rows (one statement per 500 patients) and the clinical projections.
    // For rows that stand as written (see AtomicCsvPatientWriter for a commit where one may not).
    static void writeDeferredSearch(Database& tx, const Options::DeferredSearch& search);
    static void writeNameAndMobileRows(Database& tx, const QList<qint64>& rowIds);

    static QString tombstoneKey(const QString& number) { return QStringLiteral("tombstone_patient_") + number; }

private:
    struct Work;
    struct Pass;
    std::optional<Result> body(Database& tx, PatientMutationSink* sink, Work& w, const Options& options);
    // The phases of one write, in order.
    void shapeRow(Pass& p);
    void resolveTarget(Pass& p);
    static void resolveAliases(Pass& p);
    static void matchByNameAndMobile(Pass& p);
    bool acceptsIncoming(Pass& p);
    static void carryNationalId(Pass& p);
    static void classifyAliases(Pass& p);
    static void retireAliases(Pass& p, const QString& now);
    SyncStoredRow writeAndAnnounce(Pass& p, const QString& now);
    SyncStoredRow writeRow(Pass& p, const QString& time, const QString& deviceId);
    static SyncStoredRow storedRowFor(const Pass& p, const QString& time, const QString& deviceId);
    static void writeSearchRows(Pass& p, qint64 rowId, const SyncStoredRow& back);
    void rewriteDependents(Database& tx, PatientMutationSink* sink, Work& w, const SyncStoredRow& stored);
    QSet<QString> patientColumns(Database& tx);
    // How a written patients row is stored: read again whenever the schema changed.
    SqlWrittenRow writtenRowShape(Database& tx);
    QString nowUtc() const;

    LocalRecordContext _ctx;
    PatientOriginTagStore& _tags;
    std::mutex _columnsMutex;
    QSet<QString> _columns;
    std::optional<SqlWrittenRow> _shape;
    const Database* _shapeDatabase = nullptr;
    qint64 _shapeSchemaVersion = -1;
};
