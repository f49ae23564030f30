#pragma once

#include "services/clinical_search/clinical_search_hit.h"
#include "services/clinical_search/clinical_search_results.h"
#include "services/clinical_search/clinical_search_source.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

#include "services/sync/sync_stored_row.h"

class Database;
class SqlBatch;
class SyncStoredValue;

// The clinic-wide full-text index over patients, bills, appointments, documents and messages,
// kept inside the clinic database: a plain table of one row per record (clinical_search_index)
// mirrored into an FTS5 table (clinical_search) by triggers. Bills, appointments, documents and
// messages reach it through triggers on their own tables, so every writer keeps it current;
// patients only through projectPatient, because part of their text is stored compressed.
//
// Every operation is static and takes the clinic database, or the transaction (the Database
// handed to a transaction body) it must run in.
class ClinicalSearch {
public:
    ClinicalSearch() = delete;

    static constexpr int projectionVersion = 3;
    static constexpr int maxHits = 60;
    static constexpr int defaultTimelineLimit = 500;

    // The four trigger-fed sources, in their fixed order.
    static const QList<ClinicalSearchSource>& sources();

    // Inside the caller's transaction: the payload exclusion check, the tables and their index,
    // the FTS table (trigram, or unicode61 with prefixes where trigram is refused; an existing
    // table is kept as it is), the mirror triggers, and every source's triggers created afresh.
    static void install(Database& tx);
    // Refuses any source that would feed the raw canonical payload table into broad search.
    static void validateCanonicalPayloadExclusion(const QList<ClinicalSearchSource>& sources);

    // Upserts the patient's index row, or removes it when the row is soft-deleted; with a batch
    // the statement is queued on it instead (the caller applies the batch in the transaction).
    static void projectPatient(Database& tx, const QString& clinicalText, const QString& patientId,
                               const SyncStoredRow& patient, SqlBatch* batch = nullptr);
    // Many patients' projections in order, with the same rows and values as projectPatient one
    // by one: the live ones in one upsert statement per chunk, so that the FTS table takes a
    // bulk write as one flush instead of one segment per patient.
    struct PatientProjection {
        QString clinicalText;
        QString patientId;
        SyncStoredRow patient;
    };
    static void projectPatients(Database& tx, const QList<PatientProjection>& patients);

    static bool projectionIsCurrent(Database& tx);
    static void markProjectionCurrent(Database& tx);
    // Marks the projection stale, so that the next rebuild runs in full.
    static void invalidateProjection(Database& db);
    // Repopulates the index rows of the four trigger sources and rebuilds the FTS table.
    static void rebuildTriggerOwned(Database& tx);
    // The same, with repopulateOthers (the patients' entries) run after the sources and before
    // the FTS table is rebuilt, all inside the caller's transaction.
    static void rebuildIndex(Database& tx, const std::function<void(Database&)>& repopulateOthers);

    // Whether the FTS table was created with the trigram tokenizer (substring matching).
    static bool isSubstringCapable(Database& db);

    static ClinicalSearchResults query(Database& db, const QString& text, const QSet<ClinicalSearchEntity>& kinds = {});
    static QList<ClinicalSearchHit> timelineFor(Database& db, const QString& patientId, int limit = defaultTimelineLimit,
                                                const QSet<ClinicalSearchEntity>& only = {});

    // The text form of a stored value (empty for null; a blob prints as the list of its bytes).
    static QString storedText(const SyncStoredValue& value);

    // Query helpers, exposed for their own tests.
    static QStringList tokenize(const QString& trimmedText);
    static QString matchExpression(const QStringList& tokens, bool substringCapable);
    static QString escapeLike(const QString& text);
};
