/*
 * Opens SQLite files on one worker thread and hands out shared handles to them. An open checks its
 * options, may reuse a live handle, and otherwise makes its calls on the worker in a fixed order:
 * the raw open, the keying with a test read when a key is given, then the caller's callbacks and
 * version step. Only a database that got through these steps is entered in the map of open files.
 * The installed factory sits apart, behind a mutex of its own.
 */
#include "storage/database_factory.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "storage/cipher_settings.h"
#include "storage/cipher_vfs.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "storage/sql_error.h"

#include <sqlite3.h>

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <mutex>

struct DatabaseFactory::Impl {
    std::mutex mutex;
    // Weak pointers, so the map never keeps a database alive: once the last owner lets go, the
    // entry merely fails to lock.
    QHash<QString, std::weak_ptr<Database>> open;
};

namespace {
std::mutex gSharedMutex;
std::shared_ptr<DatabaseFactory> gShared;
}  // namespace

DatabaseFactory::DatabaseFactory() : _worker(std::make_shared<DatabaseWorker>()), _impl(std::make_unique<Impl>())
{
    CipherVfs::registerOnce();
}

DatabaseFactory::~DatabaseFactory() = default;

void DatabaseFactory::installShared(std::shared_ptr<DatabaseFactory> factory)
{
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(factory);
}

std::shared_ptr<DatabaseFactory> DatabaseFactory::shared()
{
    auto f = sharedOrNull();
    if (!f)
        throw StateError(QStringLiteral("database_factory_not_installed"));
    return f;
}

std::shared_ptr<DatabaseFactory> DatabaseFactory::sharedOrNull()
{
    std::lock_guard lock(gSharedMutex);
    return gShared;
}

std::shared_ptr<Database> DatabaseFactory::open(const QString& path, DatabaseOpenOptions options)
{
    if (!CipherSettings::isSupportedCompat(options.cipherCompat))
        throw ArgumentError(QStringLiteral("cipherCompat"), QStringLiteral("cipher_compat_unsupported"));
    // Serves as map key and file name, so a relative and an absolute spelling of one path find the
    // same handle.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (options.singleInstance) {
        std::lock_guard lock(_impl->mutex);
        if (auto existing = _impl->open.value(absolute).lock(); existing && existing->isOpen())
            return existing;
    }
    std::shared_ptr<Database> db(new Database(_worker, absolute));
    _worker->run([&] {
        sqlite3* handle = nullptr;
        // NOMUTEX drops SQLite's per-connection mutex, which holds good only while all use of the
        // handle stays on the worker thread.
        const int flags = (options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                          | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(absolute.toUtf8().constData(), &handle, flags, CipherVfs::vfsName(options.cipherCompat));
        if (rc != SQLITE_OK) {
            // A failed open can still leave a handle, and the message belongs to it, so the text
            // is copied before the close. The low byte is the primary code: 526
            // (SQLITE_CANTOPEN_ISDIR) gives 14, SQLITE_CANTOPEN.
            SqlError error(rc & 0xff, rc, QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
            sqlite3_close_v2(handle);
            throw error;
        }
        sqlite3_extended_result_codes(handle, 0);
        // Set before the first read: that read is the one that plays a hot journal back.
        sqlite3_busy_timeout(handle, std::max(0, options.busyTimeoutMs));
        db->adopt(handle);
    });
    try {
        if (!options.key.isEmpty()) {
            _worker->run([&] {
                QString error;
                int rc = CipherVfs::setKey(db->handle(), "main", options.key.view(), &error);
                // Cleared before rc is looked at, so the key goes on failure too.
                options.key.clear();
                if (rc != SQLITE_OK)
                    throw SqlError(rc & 0xff, rc, error);
                // A wrong key (or a plaintext file given a key) fails here, at the open, with
                // SQLite's "file is not a database", rather than at the first query.
                try {
                    db->queryValue(QStringLiteral("SELECT count(*) FROM sqlite_master"));
                } catch (const SqlError& e) {
                    if (!CipherVfs::journalRefused(db->handle(), "main"))
                        throw;
                    throw SqlError(e.sqliteCode(), e.extendedCode(),
                                   QStringLiteral("the database's rollback journal is damaged (a record it relies on does "
                                                  "not authenticate); the database and the journal were left unchanged"));
                }
            });
        }
        _worker->run([&] {
            if (options.onConfigure)
                options.onConfigure(*db);
            if (options.version) {
                const int target = *options.version;
                const int current = db->userVersion();
                if (current != target) {
                    // The new user_version is set in the same transaction as the callback's work.
                    // From 0 to 3 onCreate runs, or onUpgrade(0, 3) when no onCreate is set; from
                    // 3 to 2 it is onDowngrade. With no matching callback only the number changes.
                    db->transaction([&](Database& tx) {
                        if (current == 0 && options.onCreate)
                            options.onCreate(tx, target);
                        else if (target > current && options.onUpgrade)
                            options.onUpgrade(tx, current, target);
                        else if (target < current && options.onDowngrade)
                            options.onDowngrade(tx, current, target);
                        tx.setUserVersion(target);
                    });
                }
            }
            if (options.onOpen)
                options.onOpen(*db);
        });
    } catch (...) {
        HV_DEBUG("[DB] ", QStringLiteral("open_failed"));
        db->close();
        throw;
    }
    if (options.singleInstance) {
        std::lock_guard lock(_impl->mutex);
        // Reached only after keying and callbacks succeeded; insert replaces an older entry for
        // the path.
        _impl->open.insert(absolute, db);
    }
    return db;
}
