/*
 * Runs the registered steps in order, once per process, and remembers the outcome for later calls.
 * The mutex is held while the steps run, so a step must not call back into this object.
 */
#include "services/local_db_startup_migrations.h"

#include "runtime/state_error.h"
#include "services/local_db_service.h"

#include <QStringList>

LocalDbStartupMigrations& LocalDbStartupMigrations::shared()
{
    static LocalDbStartupMigrations migrations;
    return migrations;
}

void LocalDbStartupMigrations::add(QString name, Step step)
{
    std::lock_guard lock(_mutex);
    _steps.push_back(Entry{std::move(name), std::move(step)});
}

QStringList LocalDbStartupMigrations::names() const
{
    std::lock_guard lock(_mutex);
    QStringList out;
    for (const Entry& e : _steps)
        out.append(e.name);
    return out;
}

void LocalDbStartupMigrations::run(LocalDbService& database)
{
    std::lock_guard lock(_mutex);
    if (_ran) {
        if (_failure)
            std::rethrow_exception(_failure);
        return;
    }
    // Checked before _ran is set, so a call made too early can be repeated.
    if (!database.isReady())
        throw StateError(QStringLiteral("Database must be initialized before migrations run."));
    // Set before the first step: after a failure no step runs again, and later calls rethrow the
    // stored exception.
    _ran = true;
    try {
        for (const Entry& e : _steps)
            e.step(database);
    } catch (...) {
        _failure = std::current_exception();
        throw;
    }
}
