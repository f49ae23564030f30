#include "services/legacy_import/vaskeron_import_service.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/legacy_import/vaskeron_document_import.h"
#include "services/legacy_import/vaskeron_import_run.h"
#include "services/legacy_import/vaskeron_record_rows_import.h"
#include "services/legacy_import/import_media_environment.h"
#include "services/legacy_import/import_media_publication.h"
#include "services/legacy_import/import_media_repair.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "services/legacy_import/vaskeron_bundle_check.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "services/patients/vaskeron_import_receipts.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/patient_number.h"
#include "services/patients/patient_records.h"
#include "services/phone_identity.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "utils/clinic_form_utils.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>

const QString VaskeronImportService::kClinicContextChanged = QStringLiteral(
    "The clinic context changed during import. Keep the bundle and review imported records before retrying.");
const QString VaskeronImportService::kAlreadyRunning = QStringLiteral("An import is already running.");

namespace {
std::mutex g_instanceMutex;
std::shared_ptr<VaskeronImportService> g_instance;

// A patient as the import compares it: trimmed name and canonical mobile number.
struct HeldNumber {
    QString patientName;
    QString mobileNumber;
};

struct IdentityMatch {
    QString patientNumber;
    bool deleted = false;
};

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool isBlankText(const QString& s)
{
    for (const QChar c : s)
        if (!c.isSpace())
            return false;
    return true;
}

// The source database's patient id: a decimal number from 1 without leading zeros.
bool isWellFormedSourceId(const QString& id)
{
    static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]*$"));
    return pattern.match(id).hasMatch();
}

const QStringList& decodedTextFields()
{
    static const QStringList fields{
        QStringLiteral("patient_name"), QStringLiteral("mobile_number"), QStringLiteral("contact_number"),
        QStringLiteral("email_address"), QStringLiteral("secondary_mobile"), QStringLiteral("gender"),
        QStringLiteral("address"), QStringLiteral("locality"), QStringLiteral("city"), QStringLiteral("pincode"),
        QStringLiteral("date_of_birth"), QStringLiteral("anniversary_date"), QStringLiteral("blood_group"),
        QStringLiteral("remarks"), QStringLiteral("medical_history"), QStringLiteral("referred_by"),
        QStringLiteral("groups"), QStringLiteral("patient_notes")};
    return fields;
}

bool isStoredNationalIdShape(const QString& cell)
{
    try {
        (void)ClinicFormUtils::normalizeStoredNationalId(cell);
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

// The fields whose text may run over several lines; every other field is one line.
bool isMultiLineField(const QString& field)
{
    return field == QLatin1String("address") || field == QLatin1String("remarks")
           || field == QLatin1String("medical_history") || field == QLatin1String("patient_notes");
}

// The control characters the CSV import removes (every one below U+0020 but tab, and DEL); a
// multi-line field keeps its line breaks too, a one-line field (a name, a number) keeps neither.
struct CleanText {
    QString text;
    bool repaired = false;     // control characters were removed
    bool invalidUtf8 = false;  // the cell's bytes held sequences that are not UTF-8
};

CleanText cleanCell(const QString& field, const QString& cell)
{
    CleanText out;
    const QString decoded = VaskeronBundleCsv::plainText(cell);
    // U+FFFD is what a malformed sequence became (in the table or in a "base64:" cell).
    out.invalidUtf8 = decoded.contains(QChar(0xFFFD));
    out.text.reserve(decoded.size());
    const bool multiLine = isMultiLineField(field);
    for (const QChar c : decoded) {
        const char16_t u = c.unicode();
        const bool kept = multiLine ? (u == u'\t' || u == u'\n' || u == u'\r') : u == u'\t';
        if ((u < 32 && !kept) || u == 127) {
            out.repaired = true;
            continue;
        }
        out.text.append(multiLine || u != u'\t' ? c : QChar(u' '));
    }
    return out;
}

// The patient as written to the clinic, from one patients.csv row (empty cells left out).
SyncStoredRow patientPayload(const VaskeronImportRun::Row& row, bool* repaired = nullptr, bool* invalidUtf8 = nullptr)
{
    SyncStoredRow out;
    for (const QString& field : decodedTextFields()) {
        const QString cell = row.value(field);
        if (cell.isEmpty())
            continue;
        const CleanText clean = cleanCell(field, cell);
        if (repaired)
            *repaired = *repaired || clean.repaired;
        if (invalidUtf8)
            *invalidUtf8 = *invalidUtf8 || clean.invalidUtf8;
        if (!clean.text.isEmpty())
            out.insert(field, SyncStoredValue(clean.text));
    }
    static const QRegularExpression leadingDigits(QStringLiteral("^\\s*([0-9]+)"));
    if (const auto m = leadingDigits.match(row.value(QStringLiteral("age"))); m.hasMatch())
        out.insert(QStringLiteral("age"), SyncStoredValue(m.captured(1)));
    const QString nationalId = row.value(QStringLiteral("national_id"));
    if (!nationalId.isEmpty()) {
        try {
            if (const auto stored = ClinicFormUtils::normalizeStoredNationalId(nationalId))
                out.insert(QStringLiteral("national_id"), SyncStoredValue(*stored));
        } catch (const FormatError&) {
        }
    }
    const auto stamp = [&row](const QString& iso, const QString& plain) -> std::optional<QString> {
        if (auto t = VaskeronBundleCsv::isoOrNull(row.value(iso)))
            return t;
        return VaskeronBundleCsv::isoOrNull(row.value(plain));
    };
    if (const auto created = stamp(QStringLiteral("created_at_iso"), QStringLiteral("created_at")))
        out.insert(QStringLiteral("created_at"), SyncStoredValue(*created));
    if (const auto updated = stamp(QStringLiteral("updated_at_iso"), QStringLiteral("updated_at")))
        out.insert(QStringLiteral("updated_at"), SyncStoredValue(*updated));
    return out;
}

HeldNumber heldFromRow(const VaskeronImportRun::Row& row)
{
    return HeldNumber{cleanCell(QStringLiteral("patient_name"), row.value(QStringLiteral("patient_name"))).text.trimmed(),
                      PhoneIdentity::canonical(
                          cleanCell(QStringLiteral("mobile_number"), row.value(QStringLiteral("mobile_number"))).text)};
}
}  // namespace

VaskeronImportService::VaskeronImportService(LocalDbService& db,
                                             std::function<std::shared_ptr<LocalDbMediaRecovery>()> mediaRecovery)
    : _db(db), _mediaRecovery(std::move(mediaRecovery))
{
}

ImportMediaEnvironment VaskeronImportService::mediaEnvironment() const
{
    ImportMediaEnvironment env;
    env.db = &_db;
    env.mediaRecovery = _mediaRecovery ? _mediaRecovery() : nullptr;
    env.faultPoint = _faultPoint;
    return env;
}
VaskeronImportService::~VaskeronImportService() = default;

std::shared_ptr<VaskeronImportService> VaskeronImportService::instance()
{
    std::lock_guard lock(g_instanceMutex);
    return g_instance;
}

void VaskeronImportService::install(std::shared_ptr<VaskeronImportService> service)
{
    std::lock_guard lock(g_instanceMutex);
    g_instance = std::move(service);
}

bool VaskeronImportService::isImportBindingCurrent() const
{
    std::optional<LocalDbReadBinding> binding;
    {
        std::lock_guard lock(_bindingMutex);
        binding = _binding;
    }
    if (!binding)
        return false;
    LocalDbCommitPath& path = _db.commitPath();
    return !path.tenantBindingTransitionActive() && _db.database() == binding->database()
        && _db.readBindingGeneration() == binding->generation();
}

LocalDbReadBinding VaskeronImportService::requireImportBinding() const
{
    std::optional<LocalDbReadBinding> binding;
    {
        std::lock_guard lock(_bindingMutex);
        binding = _binding;
    }
    if (!binding || !isImportBindingCurrent())
        throw StateError(kClinicContextChanged);
    return *binding;
}

bool VaskeronImportService::importWriteGuard(Database& tx) const
{
    if (!isImportBindingCurrent())
        return false;
    std::optional<LocalDbReadBinding> binding;
    {
        std::lock_guard lock(_bindingMutex);
        binding = _binding;
    }
    if (!binding)
        return false;
    // The clinic's stored tenant, read inside the transaction, must still be the binding's.
    return _db.commitPath().isReadBindingCurrentInTransaction(*binding, tx) && isImportBindingCurrent();
}

QString VaskeronImportService::safeReason(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const StateError& e) {
        return e.message();
    } catch (const FormatError& e) {
        return e.message();
    } catch (const ArgumentError& e) {
        if (!e.message().isEmpty())
            return e.message();
    } catch (...) {
    }
    return QStringLiteral("refused by the database (") + HalvyraError::typeNameOf(failure) + u')';
}

ImportReport VaskeronImportService::importFrom(const QString& folder, const Progress& progress)
{
    bool expected = false;
    if (!_running.compare_exchange_strong(expected, true))
        throw StateError(kAlreadyRunning);
    VaskeronImportRun run(*this, _db, progress);
    bool clean = false;
    std::exception_ptr failure;
    try {
        // The first write after an open puts the sync lifecycle in place, which moves the read
        // binding generation: a binding captured before it would be stale at the first write.
        try {
            (void)_db.commitPath().localMutationLifecycle();
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lock(_bindingMutex);
            _binding = _db.captureReadBinding();
        }
        // What an interrupted earlier run left is settled before anything new is staged.
        const LocalDbReadBinding binding = requireImportBinding();
        const ImportMediaEnvironment media = mediaEnvironment();
        ImportMediaPublication::reconcile(media, binding);
        ImportMediaRepair::reconcile(media, requireImportBinding());
        runImport(run, folder);
        requireImportBinding();
        clean = run.report.clean();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(_bindingMutex);
        _binding.reset();
    }
    _running.store(false);
    // The bundle's parts are closed before the folder is cleared up.
    run.bundle = VaskeronBundleSource();
    if (QFileInfo(folder).isDir())
        VaskeronBundleLayout::removeUnpacked(folder, failure ? false : clean);
    if (failure)
        std::rethrow_exception(failure);
    return run.report;
}

void VaskeronImportService::runImport(VaskeronImportRun& run, const QString& folder)
{
    const QFileInfo info(folder);
    if (!info.exists() || !info.isDir())
        throw ArgumentError(QStringLiteral("folder"), QStringLiteral("That folder does not exist: ") + folder);
    if (!info.isReadable() || !info.isExecutable())
        throw ArgumentError(QStringLiteral("folder"),
                            QStringLiteral("This app cannot read that folder. On Android a folder chosen from shared storage stays "
                                           "outside the app, so the import cannot see it \u2014 run the import on the Windows app, "
                                           "where the bundle folder is readable."));
    if (!_db.database())
        throw ArgumentError(QStringLiteral("database"),
                            QStringLiteral("The clinic database is not ready, so the import did not start. Close and reopen "
                                           "Halvyra, then run this again. Nothing has been imported."));
    run.progress(QStringLiteral("Unpacking..."), 0.02);
    run.bundle = VaskeronBundleLayout::openBundle(folder);
    run.progress(QStringLiteral("Checking the bundle..."), 0.03);
    VaskeronBundleCheckResult checked = VaskeronBundleCheck::checkBundle(run.bundle);
    run.declaredRows = checked.declaredRows;
    run.manifestBytes = checked.manifestBytes;
    run.sourceIdentity = checked.sourceIdentity;
    run.report.bundleNotes = checked.warnings;

    admitPatients(run);
    VaskeronRecordRowsImport(run).run();
    VaskeronDocumentImport(run).run();

    VaskeronBundleReconciliationInput input;
    input.claimedPaths = run.claimedPaths;
    input.declaredRows = run.declaredRows;
    input.notExported = run.notExported;
    input.bundle = run.bundle;
    const VaskeronBundleReconciliationResult closing = VaskeronBundleCheck::reconcileBundle(input);
    run.report.bundleNotes.append(closing.warnings);
    run.report.unclaimedFiles = closing.unclaimedFiles;
    if (!closing.unclaimedFiles.isEmpty())
        run.report.failures.append(
            QString::number(closing.unclaimedFiles.size())
            + QStringLiteral(" photograph(s)/file(s) are in this bundle but no record names them, so nothing could file "
                             "them: they are listed in the saved report. This usually means the records part of the bundle "
                             "is older than the photo parts \u2014 ask for the bundle to be made again from scratch, and do "
                             "not delete this one."));
    ImportReport& r = run.report;
    QStringList parts(run.missingParts.begin(), run.missingParts.end());
    parts.sort();
    r.missingParts = parts;
    r.photosMissing = r.photosNeverExported + r.photosNotInFolder + r.photosWithoutPatientNumber
        + r.photosOfRefusedPatients + r.photosOfHeldNumbers;
    run.progress(QStringLiteral("Finished"), 1.0);
}

namespace {

// The run yields (reports progress, checks the binding) every this many rows.
constexpr int kYieldRows = 200;

// What the first reading of patients.csv tells before anything is written: its row count and
// the source key that names the source database in the receipts.
struct PatientsTable {
    qint64 rows = 0;
    QString source;
};

PatientsTable checkPatientsTable(VaskeronImportRun& run)
{
    // Read one row at a time, keeping only the numbers and ids it holds. A number that two rows
    // carry leaves ownership of every record under it ambiguous.
    QSet<QString> seen;
    QSet<QString> ids;
    std::optional<qint64> repeatedNumberAt;
    bool badIds = false;
    PatientsTable table;
    table.rows = run.forEachRow(QStringLiteral("patients.csv"), [&](const VaskeronImportRun::Row& row, qint64 i) {
        const QString number = PatientNumber::canonical(row.value(QStringLiteral("patient_number")));
        if (!number.isEmpty() && !repeatedNumberAt) {
            if (seen.contains(number))
                repeatedNumberAt = i;
            seen.insert(number);
        }
        if (run.sourceIdentity && !badIds) {
            const QString id = row.value(QStringLiteral("id")).trimmed();
            badIds = !isWellFormedSourceId(id) || ids.contains(id);
            ids.insert(id);
        }
    }, false);
    if (repeatedNumberAt)
        throw FormatError(QStringLiteral("patients.csv row ") + QString::number(*repeatedNumberAt + 2)
                          + QStringLiteral(" repeats a patient number. Record ownership is ambiguous; no records were "
                                           "imported. Keep the original bundle and resolve the duplicate in the source."));
    if (run.sourceIdentity) {
        if (badIds)
            throw FormatError(QStringLiteral("The source patient IDs are missing or duplicated. No records were imported."));
        table.source = QStringLiteral("vaskeron:") + *run.sourceIdentity;
    } else if (table.rows == 0) {
        table.source = QStringLiteral("legacy:empty");
    } else {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        try {
            run.bundle.read(QStringLiteral("patients.csv"), [&hash](QByteArrayView piece) {
                hash.addData(piece);
                return true;
            });
        } catch (const StateError&) {
            throw FormatError(QStringLiteral("patients.csv could not be read. No records were imported."));
        }
        table.source = QStringLiteral("legacy:") + QString::fromLatin1(hash.result().toHex());
    }
    return table;
}

// Every clinic patient as the admission compares it: live ones by number, and every row (live or
// deleted) by canonical mobile number for the name-and-mobile match, each list in clinic order,
// so that the match looks at the few rows of one number rather than at every patient. Patients
// of this run join as they are decided; one whose write then fails is withdrawn.
class ClinicPatients {
public:
    explicit ClinicPatients(Database& db)
    {
        for (const SqlRow& row : db.query(QStringLiteral(
                 "SELECT patient_number, patient_name, mobile_number, deleted_at FROM patients ORDER BY id"))) {
            const QString deletedAt = row.at(3).toText();
            add(PatientNumber::canonical(row.at(0).toText()),
                HeldNumber{row.at(1).toText().trimmed(), row.at(2).toText()}, !row.at(3).isNull() && !deletedAt.isEmpty());
        }
    }

    // The live patient holding the number, if any.
    const HeldNumber* live(const QString& number) const
    {
        const auto it = _live.constFind(number);
        return it == _live.constEnd() ? nullptr : &*it;
    }
    // The first patient (live or deleted) of the same name, ignoring case, and mobile number.
    std::optional<IdentityMatch> samePerson(const HeldNumber& held) const
    {
        if (held.patientName.isEmpty() || held.mobileNumber.isEmpty())
            return std::nullopt;
        const auto same = _byMobile.constFind(held.mobileNumber);
        if (same == _byMobile.constEnd())
            return std::nullopt;
        for (const qsizetype index : *same) {
            const Row& c = _rows[index];
            if (!c.withdrawn && sameName(c.held.patientName, held.patientName))
                return IdentityMatch{c.number, c.deleted};
        }
        return std::nullopt;
    }
    // A patient of this run; the index to withdraw it by.
    qsizetype add(const QString& number, const HeldNumber& held, bool deleted = false)
    {
        HeldNumber canonical{held.patientName, PhoneIdentity::canonical(held.mobileNumber)};
        if (!deleted && !number.isEmpty())
            _live.insert(number, canonical);
        _byMobile[canonical.mobileNumber].append(_rows.size());
        _rows.append(Row{number, std::move(canonical), deleted, false});
        return _rows.size() - 1;
    }
    void withdraw(qsizetype index)
    {
        Row& r = _rows[index];
        r.withdrawn = true;
        _live.remove(r.number);
    }

private:
    struct Row {
        QString number;
        HeldNumber held;
        bool deleted = false;
        bool withdrawn = false;
    };
    QList<Row> _rows;
    QHash<QString, HeldNumber> _live;
    QHash<QString, QList<qsizetype>> _byMobile;
};

// One bundle patient decided for writing, not yet written.
struct PendingPatient {
    QString number;
    qsizetype clinicRow = 0;
    // Where its failure sentence goes among the run's failures, so that a failure found when the
    // batch is written reads in the bundle's row order.
    qsizetype failureSlot = 0;
    PatientRecords::ImportedPatient write;
};

// The admission of the bundle's patients: each row decided in table order (no number, a number
// another chart holds, the same person under another number, or a patient to write), the
// patients to write gathered into batches, and each batch written in one transaction.
class PatientAdmission {
public:
    PatientAdmission(VaskeronImportRun& run, LocalDbService& db, const PatientsTable& table)
        : _run(run), _db(db), _table(table), _clinic(*run.requireBinding().database()),
          _receipts(VaskeronImportReceipts::admittedPatients(*run.requireBinding().database(), table.source))
    {
    }

    void decide(const VaskeronImportRun::Row& row, qint64 at);
    // Writes the pending patients: one transaction for all of them; when that fails, each half
    // again, down to a patient alone, so that only the patients that cannot be written fail, each
    // with its own reason at its row's place among the failures.
    void flush();
    int written() const { return _written; }

private:
    void write(qsizetype from, qsizetype count, QList<std::pair<qsizetype, QString>>& failures);
    void settle(const PendingPatient& p);

    VaskeronImportRun& _run;
    LocalDbService& _db;
    const PatientsTable& _table;
    ClinicPatients _clinic;
    const QHash<QString, QString> _receipts;
    QList<PendingPatient> _pending;
    qint64 _pendingBytes = 0;  // of the rows' cells (UTF-16)
    int _written = 0;
};

void PatientAdmission::decide(const VaskeronImportRun::Row& row, qint64 at)
{
    const int i = int(at);
    _run.requireBinding();
    const QString number = PatientNumber::canonical(row.value(QStringLiteral("patient_number")));
    const QString nationalId = row.value(QStringLiteral("national_id"));
    if (!nationalId.trimmed().isEmpty() && !isBlankText(nationalId) && !isStoredNationalIdShape(nationalId))
        _run.report.bundleNotes.append(QStringLiteral("The national ID in patients.csv row ") + QString::number(i + 2)
                                       + QStringLiteral(" was not imported because it was not blank, four digits, or "
                                                        "exactly twelve ASCII digits."));
    const HeldNumber held = heldFromRow(row);
    if (number.isEmpty()) {
        _run.fail(QStringLiteral("a patient in patients.csv has no patient number, so there was nothing to file their "
                                 "visits and prescriptions under: \"")
                  + held.patientName + QStringLiteral("\" ") + held.mobileNumber
                  + QStringLiteral(". Register them by hand before the bundle is deleted."));
        ++_run.report.patientsWithoutNumber;
        return;
    }
    const QString sourcePatient = _run.sourceIdentity ? row.value(QStringLiteral("id")).trimmed() : number;
    if (const HeldNumber* here = _clinic.live(number)) {
        if (_receipts.value(sourcePatient) == number && sameName(here->patientName, held.patientName)
            && here->mobileNumber == held.mobileNumber) {
            _run.admitted.insert(number);
            ++_run.report.alreadyPresent;
        } else {
            _run.held.insert(number);
            _run.fail(QStringLiteral("patient ") + number + QStringLiteral(" was NOT imported: an existing chart uses number ")
                      + number
                      + QStringLiteral(", but this source record is not verified as the same chart. Its visits, bills, "
                                       "prescriptions and photographs have been held back to prevent incorrect patient "
                                       "linking. Keep both original exports and review the conflict with the clinic "
                                       "administrator. Do not delete patients or change their numbers just to force the "
                                       "import through."));
            ++_run.report.patientsHeldForNumber;
        }
        return;
    }
    // The same person already here under another number, live or deleted. Names are compared
    // ignoring case here as well as for the receipts above, so that a change of capitals cannot
    // pass a second chart of one person through.
    const std::optional<IdentityMatch> match = _clinic.samePerson(held);
    if (match && !match->patientNumber.isEmpty() && match->patientNumber != number) {
        _run.fail(QStringLiteral("patient ") + number + QStringLiteral(" was NOT imported: the record ") + match->patientNumber
                  + QStringLiteral(" already here has the same name and mobile number")
                  + (match->deleted ? QStringLiteral(" and is in this clinic's deleted records") : QString())
                  + QStringLiteral(". Importing would have replaced that record and renumbered it. Their prescriptions and "
                                   "documents are still in the bundle and were held back with them: decide whether the two "
                                   "are the same person, then run this again. Do not delete the bundle until then."));
        ++_run.report.patientsMatchingExisting;
        return;
    }
    PendingPatient p;
    p.number = number;
    try {
        bool repaired = false;
        bool invalidUtf8 = false;
        SyncStoredRow payload = patientPayload(row, &repaired, &invalidUtf8);
        const QString where = QStringLiteral("patients.csv row ") + QString::number(i + 2) + QStringLiteral(": ");
        if (repaired)
            _run.report.bundleNotes.append(where + QStringLiteral("Unsupported control characters were removed from this row."));
        if (invalidUtf8)
            _run.report.bundleNotes.append(where + QStringLiteral("Some text was not valid UTF-8; each character that could "
                                                                  "not be read was imported as \u201c\uFFFD\u201d. Check "
                                                                  "this patient's details."));
        payload.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        p.write.normalized = _db.patients().normalize(payload, false);
    } catch (...) {
        _run.failWith(QStringLiteral("patient ") + number + QStringLiteral(": "), std::current_exception());
        return;
    }
    p.write.receipt = std::make_pair(_table.source, sourcePatient);
    p.clinicRow = _clinic.add(number, held);
    p.failureSlot = _run.report.failures.size();
    _pending.append(std::move(p));
    for (auto it = row.cbegin(); it != row.cend(); ++it)
        _pendingBytes += 2 * it.value().size();
    if (_pending.size() >= VaskeronImportService::kPatientBatch || _pendingBytes >= VaskeronImportService::kPatientBatchBytes)
        flush();
}

void PatientAdmission::flush()
{
    if (_pending.isEmpty())
        return;
    QList<std::pair<qsizetype, QString>> failures;
    write(0, _pending.size(), failures);
    for (auto it = failures.crbegin(); it != failures.crend(); ++it)
        _run.report.failures.insert(it->first, it->second);
    _pending.clear();
    _pendingBytes = 0;
}

void PatientAdmission::write(qsizetype from, qsizetype count, QList<std::pair<qsizetype, QString>>& failures)
{
    QList<PatientRecords::ImportedPatient> batch;
    batch.reserve(count);
    for (qsizetype i = from; i < from + count; ++i)
        batch.append(_pending.at(i).write);
    std::exception_ptr failure;
    try {
        _db.patients().commitImportedPatients(batch, _run.writeBinding());
    } catch (...) {
        failure = std::current_exception();
    }
    // A write that failed because the clinic changed under the run ends the run.
    _run.requireBinding();
    if (!failure) {
        for (qsizetype i = from; i < from + count; ++i)
            settle(_pending.at(i));
        return;
    }
    if (count > 1) {
        write(from, count / 2, failures);
        write(from + count / 2, count - count / 2, failures);
        return;
    }
    // A batch of one is this patient's own transaction: its failure is the patient's.
    const PendingPatient& p = _pending.at(from);
    _clinic.withdraw(p.clinicRow);
    failures.append({p.failureSlot, QStringLiteral("patient ") + p.number + QStringLiteral(": ")
                                        + VaskeronImportService::safeReason(failure)});
}

void PatientAdmission::settle(const PendingPatient& p)
{
    _run.admitted.insert(p.number);
    ++_run.report.patients;
    ++_written;
}

}  // namespace

void VaskeronImportService::admitPatients(VaskeronImportRun& run)
{
    run.progress(QStringLiteral("Reading patients..."), 0.05);
    // The table is read twice, one row at a time: once to check it whole before anything is
    // written, once to decide and write.
    const PatientsTable table = checkPatientsTable(run);
    PatientAdmission admission(run, _db, table);
    run.forEachRow(QStringLiteral("patients.csv"), [&](const VaskeronImportRun::Row& row, qint64 at) {
        if (at % kYieldRows == 0) {
            run.progress(QStringLiteral("Patients: ") + QString::number(at) + QStringLiteral(" of ")
                             + QString::number(table.rows) + QStringLiteral(" checked; ")
                             + QString::number(admission.written()) + QStringLiteral(" imported"),
                         0.05 + 0.35 * double(at) / double(table.rows));
            if (_yieldHook)
                _yieldHook();
            run.requireBinding();
        }
        admission.decide(row, at);
    }, false);
    admission.flush();
}
