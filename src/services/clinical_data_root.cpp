/*
 * Provides the folder that holds the clinic's data and moves a clinic left in Documents by an
 * older build into it. resolve creates the folder once and remembers it.
 * migrateLegacyDocumentsRoot runs walk on a separate thread and waits for a limited time; walk
 * lists Documents, looks for signs of a clinic and renames its entries one by one. The migration
 * has to run before a database is created in the data root, because walk leaves everything alone
 * once it finds one there.
 */
#include "services/clinical_data_root.h"

#include "platform/app_folders.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/clinical_startup_notices.h"
#include "services/no_replace_file_moves.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <dirent.h>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace {

const QString kDatabaseName = QStringLiteral("clinic_local.db");
const QString kRestorePending = QStringLiteral("clinic_local.db.restore-pending");
const QString kTimeUpWalk = QStringLiteral("[DataRoot] Documents inspection ran out of time; the next startup retries.");
const QString kTimeUpOpen =
    QStringLiteral("Documents inspection ran out of time; startup continues without it.");

// Other takes in symbolic links, which are therefore neither moved nor followed.
enum class EntryKind { File, Folder, Other, Missing };

QByteArray native(const QString& path) { return QFile::encodeName(path); }

EntryKind kindOf(const QString& path)
{
    // lstat looks at a link itself and not at its target. Any failure, a refused permission
    // included, is reported as Missing, and the walk then leaves the entry where it is.
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return EntryKind::Missing;
    if (S_ISREG(st.st_mode))
        return EntryKind::File;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Folder;
    return EntryKind::Other;
}

// One open listing of a folder, closed when it goes out of scope (so that a walk that has its
// answer stops listing at once). Names come in the file system's order.
class Listing {
public:
    explicit Listing(const QString& folder) : _folder(folder), _dir(::opendir(native(folder).constData()))
    {
        if (!_dir)
            throw StateError(QStringLiteral("clinical_media_listing_failed"));
    }
    ~Listing()
    {
        if (_dir)
            ::closedir(_dir);
    }
    // A copy would close the same directory handle twice.
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // The next child's name, or nothing at the end.
    std::optional<QString> next()
    {
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart, so it has to be cleared before each call.
            errno = 0;
            dirent* e = ::readdir(_dir);
            if (!e) {
                if (errno != 0)
                    throw StateError(QStringLiteral("clinical_media_listing_failed"));
                return std::nullopt;
            }
            const char* n = e->d_name;
            // Skips the entries for the folder itself and its parent; other names that begin with
            // a dot are returned.
            if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0))
                continue;
            return QFile::decodeName(n);
        }
    }
    QString childPath(const QString& name) const { return _folder + u'/' + name; }

private:
    QString _folder;
    DIR* _dir;
};

// Checks the shape alone, four, two and two ASCII digits with dashes between: "2023-04-09" passes,
// and so does "2023-99-99".
bool isMediaDateName(const QString& name)
{
    if (name.size() != 10 || name[4] != u'-' || name[7] != u'-')
        return false;
    for (int i = 0; i < 10; ++i) {
        if (i == 4 || i == 7)
            continue;
        if (name[i] < u'0' || name[i] > u'9')
            return false;
    }
    return true;
}

bool isKindName(const QString& name)
{
    const QString lower = name.toLower();
    return lower == u"images" || lower == u"documents" || lower == u"prescriptions";
}

// Ignores case, so "Patients" matches as well. Such names are common in anyone's Documents, so
// walk acts on them only after it has found a clinic file.
bool isLegacyClinicFolderName(const QString& name)
{
    static const QStringList names = {QStringLiteral("documents"),      QStringLiteral("prescriptions"),
                                      QStringLiteral("patients"),       QStringLiteral("doctor_profile"),
                                      QStringLiteral("recall_profile"), QStringLiteral("refer_profile"),
                                      QStringLiteral("import-cache")};
    return names.contains(name.toLower());
}

// The prefix also takes in files kept beside the database, such as "clinic_local.db-wal". Unlike
// the folder names, these are matched with case.
bool isLegacyClinicFileName(const QString& name)
{
    return name.startsWith(kDatabaseName) || name.startsWith(QStringLiteral("drug_"));
}

// Gives both roots one spelling for comparison: "/a/b/../c/" becomes "/a/c". Links are not
// resolved.
QString normalised(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

void debugLine(const QString& line) { DebugLog::print(QStringView(), line); }

}  // namespace

ClinicalDataRoot::ClinicalDataRoot() : ClinicalDataRoot(Options{}) {}

ClinicalDataRoot::ClinicalDataRoot(Options options) : _options(std::move(options))
{
    if (!_options.applicationSupport)
        _options.applicationSupport = [] { return AppFolders::applicationSupport(); };
    if (!_options.documents)
        _options.documents = [] { return AppFolders::documents(); };
    // The system clock is not owned here, so the shared pointer gets a deleter that does nothing.
    if (!_options.clock)
        _options.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
}

ClinicalDataRoot& ClinicalDataRoot::shared()
{
    static ClinicalDataRoot root;
    return root;
}

// The lock is held while the folder is created, so simultaneous first calls do the work once. The
// path is remembered only after success: a failed call throws and the next one tries again.
QString ClinicalDataRoot::resolve()
{
    QMutexLocker lock(&_mutex);
    if (_resolved)
        return *_resolved;
    const QString path = normalised(_options.applicationSupport());
    if (!QDir().mkpath(path))
        throw StateError(QStringLiteral("clinical_data_root_unavailable"));
    _resolved = path;
    return path;
}

// Drops const because the first call may have to create the folder and remember its path.
QString ClinicalDataRoot::resolveClinicalDataRoot() const { return const_cast<ClinicalDataRoot*>(this)->resolve(); }

// Returns normally when the walk finishes or the wait runs out, and throws what the walk threw if
// that happens within the wait.
void ClinicalDataRoot::migrateLegacyDocumentsRoot()
{
    const QString root = resolve();
    const QString documents = _options.documents();

    // The walk runs on a thread of its own so that the open can stop waiting for it; what it
    // uses is copied in, since it may outlive this call (and, in tests, this object).
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The promise is shared because the thread may finish after this call has returned. Exceptions
    // are caught and passed through it, since one that escaped a thread would end the program.
    std::thread([done, documents, root, clock = _options.clock, budget = _options.walkBudgetMillis] {
        try {
            walk(documents, debugLine, root, clock, budget);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();

    // Running out of time does not stop the walk; it goes on until it is done or its own budget is
    // spent, and whatever it ends with is no longer read.
    if (finished.wait_for(std::chrono::milliseconds(_options.waitBudgetMillis)) == std::future_status::timeout) {
        HV_DEBUG("[DataRoot] ", kTimeUpOpen);
        ClinicalStartupNotices::record(ClinicalStartupNotice{
            QStringLiteral("documents-migration-timed-out"),
            ClinicalNoticeSeverity::serious,
            QStringLiteral("Older records, if any, were not checked for"),
            QStringLiteral("Windows did not answer while this app checked the Documents folder for records from an "
                           "older version. If this device never ran Halvyra before, nothing is affected. If it did "
                           "and the clinic looks empty, contact support \u2014 nothing was deleted, and any older "
                           "records are still in Documents."),
            std::nullopt});
        return;
    }
    // Rethrows the walk's exception, for example the one for an unfinished restore, so that the
    // caller learns of it.
    finished.get();
}

void ClinicalDataRoot::migrateTree(const QString& legacyRoot, const LogFunction& log, const QString& dataRoot) const
{
    walk(legacyRoot, log, dataRoot, _options.clock, _options.walkBudgetMillis);
}

void ClinicalDataRoot::walk(const QString& legacyRoot, const LogFunction& log, const QString& dataRoot,
                            std::shared_ptr<const Clock> clock, std::int64_t budgetMillis)
{
    const QString legacy = normalised(legacyRoot);
    const QString root = normalised(dataRoot);
    // The roots themselves may be links (a Documents folder kept on another disk).
    if (legacy == root || !QFileInfo(legacy).isDir())
        return;
    if (NoReplaceFileMoves::entryExists(root + u'/' + kDatabaseName)
        || NoReplaceFileMoves::entryExists(root + u'/' + kRestorePending))
        return;  // the data root is already in use
    if (NoReplaceFileMoves::entryExists(legacy + u'/' + kRestorePending))
        throw StateError(QStringLiteral("legacy_database_restore_recovery_pending"));

    // Monotonic time, so setting the device's clock does not alter the budget. Listing and moving
    // share it; with a budget of 0 the walk stops after the first name.
    const std::int64_t start = clock->monotonicMillis();
    const auto timeUp = [&] { return clock->monotonicMillis() - start >= budgetMillis; };

    // The names are collected before any rename, so the moves do not disturb a listing in
    // progress, and the whole folder has been searched for a clinic file before the first entry
    // leaves.
    QStringList children;
    bool hasLegacyClinic = false;
    {
        Listing listing(legacy);
        while (auto name = listing.next()) {
            children.append(*name);
            // Only a regular file counts; a folder or link with a matching name is no sign of a
            // clinic.
            if (isLegacyClinicFileName(*name) && kindOf(listing.childPath(*name)) == EntryKind::File)
                hasLegacyClinic = true;
            if (timeUp()) {
                log(kTimeUpWalk);
                return;
            }
        }
    }
    if (!hasLegacyClinic)
        return;  // Documents holds no clinic from an older build

    bool movedDatabase = false;
    for (const QString& name : children) {
        if (timeUp()) {
            log(kTimeUpWalk);
            return;
        }
        const QString from = legacy + u'/' + name;
        bool moves = false;
        switch (kindOf(from)) {
        case EntryKind::File: moves = isLegacyClinicFileName(name); break;
        // The name is tested first, which spares known folders the deep search for media.
        case EntryKind::Folder: moves = isLegacyClinicFolderName(name) || containsStorageKeyScopedMedia(from); break;
        default: break;
        }
        // Asked again because the media search may have taken long; no move starts once the budget
        // is spent.
        if (timeUp()) {
            log(kTimeUpWalk);
            return;
        }
        if (!moves)
            continue;
        // When the walk outlives the open's wait, the open may have created a database in the
        // data root meanwhile; an older clinic's side files must then stay beside their own
        // main file instead of joining the new one.
        if (!movedDatabase && NoReplaceFileMoves::entryExists(root + u'/' + kDatabaseName))
            return;
        // A failed move is logged and the entry stays in Documents, while the remaining entries
        // are still tried.
        if (auto failure = NoReplaceFileMoves::rename(from, root + u'/' + name)) {
            log(QStringLiteral("[DataRoot] could not migrate ") + name + QStringLiteral(": ") + *failure);
            continue;
        }
        // From here on the database in the data root is the one just moved, so the check above
        // must not stop the walk: after "clinic_local.db", its "clinic_local.db-wal" still has to
        // follow.
        if (name == kDatabaseName)
            movedDatabase = true;
        log(QStringLiteral("[DataRoot] migrated ") + name + QStringLiteral(" out of Documents"));
    }
    // Each rename changed the entries of both folders, so both are synced, once after the last
    // move.
    NoReplaceFileMoves::syncDirectory(root);
    NoReplaceFileMoves::syncDirectory(legacy);
}

// Recognises a media folder by its layout and not by its name: patient, date, kind, file. With
// "p17/2023-04-09/images/scan.jpg" inside, the answer is true; the same folders without a file
// give false. A folder that cannot be listed throws, which ends the walk.
bool ClinicalDataRoot::containsStorageKeyScopedMedia(const QString& folder)
{
    Listing patients(folder);
    while (auto patient = patients.next()) {
        const QString patientPath = patients.childPath(*patient);
        if (kindOf(patientPath) != EntryKind::Folder)
            continue;
        Listing dates(patientPath);
        while (auto date = dates.next()) {
            if (!isMediaDateName(*date))
                continue;
            const QString datePath = dates.childPath(*date);
            if (kindOf(datePath) != EntryKind::Folder)
                continue;
            Listing kinds(datePath);
            while (auto kind = kinds.next()) {
                if (!isKindName(*kind))
                    continue;
                const QString kindPath = kinds.childPath(*kind);
                if (kindOf(kindPath) != EntryKind::Folder)
                    continue;
                Listing files(kindPath);
                while (auto file = files.next()) {
                    // One file is enough; returning here closes all four open listings.
                    if (kindOf(files.childPath(*file)) == EntryKind::File)
                        return true;
                }
            }
        }
    }
    return false;
}
