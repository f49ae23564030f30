#pragma once

#include "services/clinical_search/clinical_search_entity.h"

#include <QString>
#include <QStringList>

// One table that feeds the clinical search index through SQL triggers, and the SQL text that
// computes its index row. The texts are built from the fixed names below only; no outside value
// ever reaches them.
struct ClinicalSearchSource {
    QString key;  // names the triggers: key + "_search_ai" / "_search_au" / "_search_ad"
    QString table;
    ClinicalSearchEntity kind = ClinicalSearchEntity::bill;
    QString patientColumn;
    QString titleColumn;
    QString subtitleColumn;
    // When set, the subtitle is subtitleColumn while it is non-empty after trimming, else this.
    QString subtitleFallbackColumn;
    QString occurredAtColumn;
    QStringList haystackColumns;

    QString idExpression(const QString& alias) const;
    QString subtitleExpression(const QString& alias) const;
    QString haystack(const QString& alias) const;
    // Inserts the index row of the row alias, updating it on a conflict.
    QString upsert(const QString& alias) const;
    // The same, yielding the row only while alias.deleted_at IS NULL.
    QString upsertGuarded(const QString& alias) const;
    // Inserts the index row of every live row of the table, keeping rows already indexed.
    QString backfill() const;
    // Removes the index row of the row alias (by its id).
    QString removal(const QString& alias) const;
    QStringList triggerNames() const;
    // Drop and create statements of the three triggers.
    QStringList triggerStatements() const;

private:
    QString valueList(const QString& alias) const;
};
