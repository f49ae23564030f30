#pragma once

#include "services/legacy_import/import_report.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_record_context.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Database;
class LocalDbMediaRecovery;
class LocalDbService;
struct ImportMediaEnvironment;
class VaskeronImportRun;

// Brings one export bundle of the earlier clinic system (Vaskeron) into the clinic database:
// patients first, then their visits, bills and ratings, then their prescriptions, documents and
// photographs. Nothing already in the clinic is overwritten: a record that is already here is
// compared and left alone, and a source record that cannot be proven to belong to the patient
// it names is held back with a sentence saying what to review. Receipts remember which source
// patient became which clinic patient, so a second run of the same bundle adds only what is
// missing.
//
// The whole run is tied to the read binding captured at its start: the binding is checked
// before and after every write and inside the write transactions, and a run whose database was
// rebound, closed, restored over or moved to another clinic stops with the clinic-context
// sentence. One run at a time. Synchronous: the import screen runs it off the UI thread.
class VaskeronImportService {
public:
    using Progress = std::function<void(const QString& message, double fraction)>;

    static const QString kClinicContextChanged;  // "The clinic context changed during import. ..."
    static const QString kAlreadyRunning;        // "An import is already running."
    // The bundle's patients are written in batches of this many (or of the patients whose cells
    // come to kPatientBatchBytes, whichever is reached first), one transaction each: the write
    // rate of a bulk import with no more than a batch held in memory. Each commit pays the sync
    // lifecycle's pass and writes again every page its inserts touched, and the event and search
    // indexes are keyed at random, so a batch touches pages all over them: fewer, larger batches
    // write less, and hold more (a batch's events and rows, a few kilobytes a patient, until its
    // commit). A batch that fails is halved until the patients that cannot be written stand
    // alone.
    static constexpr int kPatientBatch = 10000;
    static constexpr qint64 kPatientBatchBytes = 8LL << 20;

    // `mediaRecovery`: the media recovery side of the same database service, which a restore of
    // a missing media file goes through (none: such restores are refused).
    explicit VaskeronImportService(LocalDbService& db,
                                   std::function<std::shared_ptr<LocalDbMediaRecovery>()> mediaRecovery = {});
    ~VaskeronImportService();
    VaskeronImportService(const VaskeronImportService&) = delete;
    VaskeronImportService& operator=(const VaskeronImportService&) = delete;

    // The program's service (installed by the composition); null before.
    static std::shared_ptr<VaskeronImportService> instance();
    static void install(std::shared_ptr<VaskeronImportService> service);

    // One import of the chosen folder. StateError kAlreadyRunning while a run is in progress;
    // every refusal before the first write is an error whose message is the sentence to show.
    ImportReport importFrom(const QString& folder, const Progress& progress = {});

    // --- the run's guards (also what the stores consult while they write)
    // True while an import binding exists and the database service still has its handle and
    // generation and no tenant binding change runs. Reads nothing.
    bool isImportBindingCurrent() const;
    // The import binding; StateError kClinicContextChanged when there is none or it is stale.
    LocalDbReadBinding requireImportBinding() const;
    // The in-transaction form: current, the clinic's stored tenant namespace (read through the
    // transaction) is the binding's, current.
    bool importWriteGuard(Database& tx) const;
    // The sentence shown for a record that failed.
    static QString safeReason(const std::exception_ptr& failure);

    // What the media steps of a run reach.
    ImportMediaEnvironment mediaEnvironment() const;
    // Test seam: told the name of each durable media step as it completes.
    void setMediaFaultPoint(std::function<void(const QString& step)> faultPoint) { _faultPoint = std::move(faultPoint); }
    // Test seam: called between two patient rows at every multiple of 200 (the run's yield).
    void setYieldHook(std::function<void()> hook) { _yieldHook = std::move(hook); }
    bool isRunning() const { return _running.load(); }

private:
    friend class VaskeronImportRun;
    void runImport(VaskeronImportRun& run, const QString& folder);
    void admitPatients(VaskeronImportRun& run);

    LocalDbService& _db;
    std::atomic<bool> _running{false};
    mutable std::mutex _bindingMutex;
    std::optional<LocalDbReadBinding> _binding;
    std::function<void()> _yieldHook;
    std::function<std::shared_ptr<LocalDbMediaRecovery>()> _mediaRecovery;
    std::function<void(const QString&)> _faultPoint;
};
