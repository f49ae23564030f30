#pragma once

#include "runtime/debug_log.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/database_worker.h"

#include <sqlite3.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

// Helpers shared by the clinic schema and clinical search tests.
namespace local_db_test {

inline DatabaseOpenOptions plainOptions()
{
    DatabaseOpenOptions o;
    o.singleInstance = false;
    return o;
}

// The open's ensure steps that belong to the schema, in the open's order, with the other
// subsystems' steps between them taken from the registry.
inline void runOpenEnsureSteps(Database& db, const LocalDbInstallerRegistry& installers)
{
    using S = LocalDbInstallerSlot;
    LocalDbSchema::ensureGlobalSyncColumns(db);
    LocalDbSchema::ensurePatientWorkflowColumns(db);
    installers.run(S::mediaVersionColumns, db);
    LocalDbSchema::ensureClinicalSearchIndex(db);
    installers.run(S::csvImportSchema, db);
    LocalDbSchema::ensureProfilePhotoColumn(db);
    LocalDbSchema::ensureAuthorizedDeviceColumns(db);
    LocalDbSchema::ensurePatientSearchTable(db);
    installers.run(S::accessLogInstall, db);
    installers.run(S::accessLogPrune, db);
    LocalDbSchema::ensureContactIndexes(db);
    for (auto slot : {S::dentalAppointmentLinkRepairSchema, S::dentalSpecialtyLinkRepairSchema,
                      S::screeningBatchWorkingNameSchema, S::screeningBatchDeleteProgressSchema, S::periodontalDraftSchema,
                      S::watchedFolderSchema, S::providerSignatureFilingJournal})
        installers.run(slot, db);
}

// Opens (creating or upgrading) the clinic schema at version 39 and runs the ensure steps.
inline std::shared_ptr<Database> openClinic(DatabaseFactory& factory, const QString& path,
                                            const LocalDbInstallerRegistry& installers,
                                            DatabaseOpenOptions options = plainOptions())
{
    LocalDbSchema::applyTo(options, installers);
    auto db = factory.open(path, std::move(options));
    runOpenEnsureSteps(*db, installers);
    return db;
}

// Whitespace-insensitive SQL: runs of white space become one space; none is kept next to a
// parenthesis or a comma.
inline QString normaliseSql(const QString& sql)
{
    QString s = sql.simplified();
    static const QRegularExpression aroundPunctuation(QStringLiteral(" ?([(),]) ?"));
    s.replace(aroundPunctuation, QStringLiteral("\\1"));
    return s;
}

using MasterRow = std::tuple<QString, QString, QString, QString>;  // type, name, tbl_name, normalised sql

inline std::vector<MasterRow> masterSnapshot(Database& db)
{
    std::vector<MasterRow> rows;
    for (const auto& r : db.query(QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master")))
        rows.emplace_back(r.at(0).toText(), r.at(1).toText(), r.at(2).toText(), normaliseSql(r.at(3).toText()));
    std::sort(rows.begin(), rows.end());
    return rows;
}

inline QString describe(const std::vector<MasterRow>& rows)
{
    QStringList out;
    for (const auto& [type, name, table, sql] : rows)
        out.append(type + QLatin1Char(' ') + name + QStringLiteral(" on ") + table + QStringLiteral(": ") + sql);
    return out.join(QLatin1Char('\n'));
}

inline QStringList columnNames(Database& db, const QString& table)
{
    QStringList names;
    for (const auto& c : db.tableInfo(table))
        names.append(c.name);
    return names;
}

// A registry whose every slot records its name (and the tenant namespace it was given), so that
// tests can see which installers a step called, in which order.
class RecordingRegistry : public LocalDbInstallerRegistry {
public:
    RecordingRegistry()
    {
        for (auto slot : allSlots())
            install(slot, [this, slot](Database&, const Context& context) {
                std::lock_guard lock(_callsMutex);
                calls.append(slotName(slot));
                namespaces.append(context.primaryTenantNamespace.value_or(QStringLiteral("<none>")));
            });
    }
    QStringList take()
    {
        std::lock_guard lock(_callsMutex);
        QStringList out = calls;
        calls.clear();
        namespaces.clear();
        return out;
    }
    QStringList calls;
    QStringList namespaces;

private:
    std::mutex _callsMutex;
};

// Collects debug lines while it lives.
class DebugCapture {
public:
    DebugCapture()
    {
        DebugLog::setEnabled(true);
        DebugLog::setSink([this](const QString& line) {
            std::lock_guard lock(_mutex);
            _lines.append(line);
        });
    }
    ~DebugCapture()
    {
        DebugLog::setSink({});
        DebugLog::setEnabled(false);
    }
    QStringList lines()
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    bool contains(const QString& text)
    {
        for (const auto& line : lines())
            if (line.contains(text))
                return true;
        return false;
    }

private:
    std::mutex _mutex;
    QStringList _lines;
};

// Makes the connection refuse an FTS5 tokenizer, as a SQLite build without it does: a
// tokenizer of that name is registered whose constructor fails. Runs on the worker (from an
// open's configure step or through worker().run).
namespace detail {
inline int refuseCreate(void*, const char**, int, Fts5Tokenizer**) { return SQLITE_ERROR; }
inline void noDelete(Fts5Tokenizer*) {}
inline int noTokenize(Fts5Tokenizer*, void*, int, const char*, int, int (*)(void*, int, const char*, int, int, int))
{
    return SQLITE_ERROR;
}
}  // namespace detail

inline void refuseTokenizer(Database& db, const char* name)
{
    db.worker().run([&] {
        sqlite3* handle = db.handle();
        fts5_api* api = nullptr;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("fts5 api unavailable");
        sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (!api)
            throw std::runtime_error("fts5 api unavailable");
        static fts5_tokenizer refusing = {detail::refuseCreate, detail::noDelete, detail::noTokenize};
        api->xCreateTokenizer(api, name, nullptr, &refusing, nullptr);
    });
}

// Makes the connection refuse to create virtual tables, as a SQLite build without FTS5 does.
inline void refuseVirtualTables(Database& db)
{
    db.worker().run([&] {
        sqlite3_set_authorizer(
            db.handle(),
            [](void*, int action, const char*, const char*, const char*, const char*) {
                return action == SQLITE_CREATE_VTABLE ? SQLITE_DENY : SQLITE_OK;
            },
            nullptr);
    });
}

}  // namespace local_db_test
