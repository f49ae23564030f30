#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class Database;

// The imaging watched folder's state belongs to the device (a backup never carries it): a
// restore reads the live configuration and seen-file rows before the swap and writes them into
// the restored copy in place of whatever the copy holds, less the seen rows of every patient
// barred after the barrier merge (their opaque patient scope tags under the accepted namespaces).
// Seen rows that are not in the opaque form are dropped. Failures: "watched_folder_tenant_invalid",
// "watched_folder_digest_invalid" (FormatError) and the media key's own.
class ClinicRestoreWatchedFolderState {
public:
    using Row = QList<QPair<QString, SqlValue>>;  // columns in table order
    struct State {
        bool present = false;  // the live database has either table
        QList<Row> config;
        QList<Row> seen;
    };

    static State snapshot(Database& db);
    // An empty watched-folder state on db (inside the caller's transaction): the two tables
    // created where missing or of an older shape, and every row of both deleted.
    static void installEmpty(Database& tx);
    // Inside the caller's transaction on the working copy, after the barrier merge.
    static void replace(Database& copy, const State& live, const QStringList& acceptedNamespaces);

    static bool isOpaqueSeenRow(const Row& row);
    // The scope tags of a patient's aliases under the namespaces (the tags the watched folder files seen rows under).
    static QStringList patientScopeTags(const QStringList& patientAliases, const QStringList& namespaces);
};
