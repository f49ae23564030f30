/*
 * Gives the import stages their binding checks, failure recording and table reading by delegating
 * to the service and to VaskeronBundleCsv. The binding is held by the service, so each check asks
 * it afresh and throws StateError once the clinic has changed. `bundle` and `declaredRows` must be
 * filled before a table is read, because each read builds its reader from them.
 */
#include "services/legacy_import/vaskeron_import_run.h"

#include "runtime/state_error.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "services/local_db/local_db_service.h"

VaskeronImportRun::VaskeronImportRun(VaskeronImportService& service, LocalDbService& db,
                                     std::function<void(const QString&, double)> progress)
    : _service(service), _db(db), _progress(std::move(progress))
{
}

bool VaskeronImportRun::isCurrent() const { return _service.isImportBindingCurrent(); }

LocalDbReadBinding VaskeronImportRun::requireBinding() const { return _service.requireImportBinding(); }

bool VaskeronImportRun::writeGuard(Database& tx) const { return _service.importWriteGuard(tx); }

LocalWriteBinding VaskeronImportRun::writeBinding() const
{
    const LocalDbReadBinding binding = requireBinding();
    VaskeronImportService* service = &_service;
    LocalWriteBinding out;
    out.database = binding.database();
    // Both guards capture the service, not this run, and test whatever binding the service holds
    // when called; once importFrom resets it they return false.
    out.isCurrent = [service] { return service->isImportBindingCurrent(); };
    out.isCurrentInTransaction = [service](Database& tx) { return service->importWriteGuard(tx); };
    return out;
}

void VaskeronImportRun::progress(const QString& message, double fraction)
{
    requireBinding();
    // An empty callback is skipped; a fraction of 1.2 is reported as 1.0.
    if (_progress)
        _progress(message, std::clamp(fraction, 0.0, 1.0));
    // The clinic may change while the callback runs, so the stage must not continue on the earlier
    // check.
    requireBinding();
}

void VaskeronImportRun::fail(const QString& sentence)
{
    requireBinding();
    report.failures.append(sentence);
}

void VaskeronImportRun::failWith(const QString& prefix, const std::exception_ptr& failure)
{
    // A record that failed because the clinic changed under the run is not that record's fault:
    // the run ends.
    requireBinding();
    report.failures.append(prefix + VaskeronImportService::safeReason(failure));
}

QList<VaskeronImportRun::Row> VaskeronImportRun::readTable(const QString& fileName) const
{
    return VaskeronBundleCsv(declaredRows).readCsv(bundle, fileName);
}

qint64 VaskeronImportRun::forEachRow(const QString& fileName,
                                     const std::function<void(const Row& row, qint64 index)>& visit, bool checkFirst) const
{
    const VaskeronBundleCsv reader(declaredRows);
    // This pass discards its rows and count; a parse error throws here, before `visit` has seen
    // row 0.
    if (checkFirst)
        reader.forEachRow(bundle, fileName, [](const Row&, qint64) {});
    return reader.forEachRow(bundle, fileName, visit);
}

std::optional<ClinicDateTime> VaskeronImportRun::parseDate(const QString& cell) { return VaskeronBundleCsv::parseDate(cell); }
