/*
 * Builds the relative paths under which patient media is filed, judges stored ones, and turns a
 * stored path into an absolute one. The static predicates split a path into segments and compare
 * these with the expected storage key, patient, date and kind. The instance operations take the
 * key from the settings and the root from the resolver, and keep no copy of either here. Opening a
 * path runs the text checks first, then picks the folder, then follows symbolic links. One
 * process-wide instance sits behind a mutex and has to be installed before instance() is called.
 */
#include "services/storage_path_manager.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_data_root_resolver.h"
#include "services/patient_number.h"
#include "services/settings_reader.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/identifier_validators.h"

#include <QDir>
#include <QFile>
#include <QMutex>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

const QString StoragePathManager::kUnknownClinic = QStringLiteral("UNKNOWN_CLINIC");
const QString StoragePathManager::kTextPayload = QStringLiteral("text_payload");

namespace {
const QString kClinicCodeKey = QStringLiteral("clinic_code");
const QString kTenantNamespaceKey = QStringLiteral("local_data_tenant_namespace");
// Holds a JSON array of strings, from which codeNamedStorageKeys takes the earlier keys.
const QString kMediaStorageKeysKey = QStringLiteral("clinical_media_storage_keys_v1");

// Lets later code split on one separator only: "a\..\b" becomes "a/../b", so its ".." shows up as
// a segment.
QString slashes(QStringView path)
{
    QString out = path.toString();
    out.replace(u'\\', u'/');
    return out;
}

// Compares exactly, so the caller has to pass a lower-cased name. The -journal, -shm and -wal
// files are SQLite's companions of the database and hold part of its state.
bool isProtectedName(QStringView lastSegment)
{
    static const QStringList names = {QStringLiteral("clinic_local.db"), QStringLiteral("clinic_local.db-journal"),
                                      QStringLiteral("clinic_local.db-shm"), QStringLiteral("clinic_local.db-wal"),
                                      QStringLiteral("clinic_web.db")};
    return names.contains(lastSegment.toString());
}

QString unsafePath(const QString& value) { return QStringLiteral("Unsafe path rejected: ") + value; }
const QString kProtected = QStringLiteral("Protected application path rejected.");
const QString kTraversal = QStringLiteral("Path traversal blocked: resolved path escapes app directory");

// Case rules of the platform's file system for the containment test. Linux paths
// are case-sensitive, so a lower-cased comparison there would let a link reach a
// sibling folder whose name differs only in case.
QString pathKey(const QString& path)
{
#ifdef Q_OS_WIN
    return path.toLower();
#else
    return path;
#endif
}

// Compares text only, so both paths must already be cleaned of "..".
bool isUnder(const QString& path, const QString& root)
{
    const QString p = pathKey(path);
    const QString r = pathKey(root);
    if (p == r)
        return true;
    // The closing slash keeps siblings out: with root "/data/app", "/data/app/x" matches but
    // "/data/app2/x" does not. A root of "/" already ends in one.
    const QString prefix = r.endsWith(u'/') ? r : r + u'/';
    return p.startsWith(prefix);
}

// Resolves every link in the path; gives nothing when realpath fails, for example because a
// segment does not exist.
std::optional<QString> realPath(const QString& path)
{
    char buffer[PATH_MAX];
    const QByteArray encoded = QFile::encodeName(path);
    if (!::realpath(encoded.constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

// Follows the symbolic links of the part of `relative` that exists under `root` and
// returns the real location, or nothing when a link is dangling or loops (opening
// or creating through it would land wherever it points).
std::optional<QString> followExisting(const QString& root, const QStringList& relative)
{
    const auto realRoot = realPath(root);
    if (!realRoot)
        return QDir::cleanPath(root + u'/' + relative.join(u'/'));  // nothing exists under a missing root
    // From here on `current` is a real location without links, and each round extends it by one
    // segment.
    QString current = *realRoot;
    for (qsizetype i = 0; i < relative.size(); ++i) {
        const QString next = current + u'/' + relative[i];
        // lstat looks at the link itself. With stat a dangling link would look like a missing file
        // and be taken for a free place.
        struct stat st;
        // Below a missing segment there are no links to follow, so the rest is appended as text.
        // With only "A" present under "/data", "A/B/c.jpg" stops at i = 1 and gives
        // "/data/A/B/c.jpg".
        if (::lstat(QFile::encodeName(next).constData(), &st) != 0) {
            QStringList rest = relative.mid(i);
            return QDir::cleanPath(current + u'/' + rest.join(u'/'));
        }
        if (S_ISLNK(st.st_mode)) {
            const auto target = realPath(next);
            if (!target)
                return std::nullopt;
            // The target may lie outside the root; the callers test the returned location with
            // isUnder.
            current = *target;
        } else {
            current = next;
        }
    }
    return current;
}

// Guards the shared pointer returned by installed(); hold it for each access.
QMutex g_instanceMutex;
// The static inside the function is built at first use, so it does not depend on the
// initialisation order of other globals.
std::shared_ptr<StoragePathManager>& installed()
{
    static std::shared_ptr<StoragePathManager> manager;
    return manager;
}
}  // namespace

// The clock is kept as a reference and must outlive the manager, whereas the settings and the
// resolver are co-owned.
StoragePathManager::StoragePathManager(std::shared_ptr<const SettingsReader> settings,
                                       std::shared_ptr<const ClinicalDataRootResolver> dataRoot, const Clock& clock)
    : _settings(std::move(settings)), _dataRoot(std::move(dataRoot)), _clock(clock)
{
}

// The lock covers the lookup only. The reference is valid while someone owns the manager, and
// install() with another one gives up the ownership held here.
StoragePathManager& StoragePathManager::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    if (!installed())
        throw StateError(QStringLiteral("storage_paths_unavailable"));
    return *installed();
}

void StoragePathManager::install(std::shared_ptr<StoragePathManager> manager)
{
    QMutexLocker lock(&g_instanceMutex);
    installed() = std::move(manager);
}

// ---------------------------------------------------------------------------
// Pure operations

QString StoragePathManager::sanitizeComponent(QStringView value)
{
    // Three passes, then a trim. "a/../b" becomes "a_.._b", then "a___b", then "a_b". Sanitising
    // the result again changes nothing, which _isSanitised relies on.
    QString step1;
    step1.reserve(value.size());
    for (QChar c : value) {
        switch (c.unicode()) {
        case u'/': case u'\\': case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*':
        case 0:
            step1 += u'_';
            break;
        default:
            step1 += c;
        }
    }
    QString step2;
    step2.reserve(step1.size());
    // Dots are replaced in pairs from the left, so "..." becomes "_." and no two dots stay
    // adjacent; the single dot of "x.jpg" is kept.
    for (qsizetype i = 0; i < step1.size(); ++i) {
        if (step1[i] == u'.' && i + 1 < step1.size() && step1[i + 1] == u'.') {
            step2 += u'_';
            ++i;
        } else {
            step2 += step1[i];
        }
    }
    QString step3;
    step3.reserve(step2.size());
    // Collapsing comes last because both earlier passes can produce runs of underscores.
    for (QChar c : step2) {
        if (c == u'_' && step3.endsWith(u'_'))
            continue;
        step3 += c;
    }
    const QString trimmed = TextUtils::trim(step3);
    // An empty component would vanish from a joined path and shift the segments after it, so blank
    // input becomes "_".
    return trimmed.isEmpty() ? QStringLiteral("_") : trimmed;
}

bool StoragePathManager::isPathSafe(QStringView path)
{
    // A NUL would cut the path short in the C calls that later receive it.
    if (path.isEmpty() || path.contains(QChar(0)))
        return false;
    const QString p = slashes(path);
    if (p.startsWith(u'/'))
        return false;
    // Refuses a drive prefix, both "C:/x" and the drive-relative "C:x".
    if (p.size() >= 2 && p[1] == u':') {
        const char16_t c = p[0].unicode();
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
            return false;
    }
    // Only a whole segment ".." climbs a folder, so a name such as "a..b" passes.
    for (QStringView segment : QStringView(p).split(u'/')) {
        if (segment == u"..")
            return false;
    }
    return true;
}

// Looks at the last segment only and ignores letter case: "A/Clinic_Local.DB/" loses its closing
// slash and is recognised as "clinic_local.db".
bool StoragePathManager::isProtectedApplicationPath(QStringView path)
{
    QString p = TextUtils::trim(slashes(path)).toLower();
    if (p.isEmpty())
        return false;
    if (p.endsWith(u'/'))
        p.chop(1);
    // Without a slash lastIndexOf gives -1, and slicing from 0 takes the whole text.
    const qsizetype slash = p.lastIndexOf(u'/');
    return isProtectedName(QStringView(p).sliced(slash + 1));
}

bool StoragePathManager::isTextPayloadSentinel(QStringView path)
{
    return TextUtils::trim(path).toLower() == kTextPayload;
}

// True for a path of exactly five segments that needs no normalising. `segments` may be filled
// even when the count is wrong, so read it only after a true result.
bool StoragePathManager::_hasStrictForm(QStringView path, QStringList& segments)
{
    const QString normalized = TextUtils::trim(slashes(path));
    // A backslash or surrounding blanks make the two texts differ, so only the one canonical
    // spelling is accepted.
    if (normalized != path)
        return false;
    if (!isPathSafe(path) || isProtectedApplicationPath(path))
        return false;
    segments = normalized.split(u'/');
    return segments.size() == 5;
}

// An empty segment counts as not sanitised, since it would turn into "_".
bool StoragePathManager::_isSanitised(QStringView segment) { return sanitizeComponent(segment) == segment; }

// The key may be passed raw: "AB/12" matches the segment "AB_12". Letter case counts, and the
// placeholder for an unknown clinic matches nothing.
bool StoragePathManager::_storageKeyMatches(QStringView segment, QStringView storageKey)
{
    const QString key = TextUtils::trim(storageKey);
    // Without this return a blank key would be sanitised to "_" and match a folder of that name.
    if (key.isEmpty())
        return false;
    const QString sanitized = sanitizeComponent(key);
    return sanitized != kUnknownClinic && segment == sanitized;
}

// Letter case is ignored here. A folder named after one of the aliases that PatientNumber gives
// for the id also belongs to the patient.
bool StoragePathManager::_pathPatientMatches(QStringView segment, QStringView patientId)
{
    const QString upper = segment.toString().toUpper();
    if (upper == sanitizeComponent(patientId).toUpper())
        return true;
    for (const QString& alias : PatientNumber::identifierAliases(patientId.toString())) {
        if (upper == sanitizeComponent(alias).toUpper())
            return true;
    }
    return false;
}

bool StoragePathManager::_isIsoCalendarDate(QStringView text)
{
    // The length is tested first, so the fixed positions read below stay within the text.
    if (text.size() != 10 || text[4] != u'-' || text[7] != u'-')
        return false;
    int fields[3] = {0, 0, 0};
    const int starts[3] = {0, 5, 8};
    const int lengths[3] = {4, 2, 2};
    for (int f = 0; f < 3; ++f) {
        for (int i = 0; i < lengths[f]; ++i) {
            const char16_t c = text[starts[f] + i].unicode();
            // Accepts ASCII digits only, as the arithmetic below depends on their code values.
            if (c < u'0' || c > u'9')
                return false;
            fields[f] = fields[f] * 10 + (c - u'0');
        }
    }
    // Checks the calendar as well as the shape: "2024-02-30" parses to 2024, 2, 30 and is refused.
    return fields[0] >= 1 && QDate::isValid(fields[0], fields[1], fields[2]);
}

bool StoragePathManager::_isKindFolder(QStringView segment)
{
    return segment == u"images" || segment == u"documents" || segment == u"prescriptions" || segment == u"imaging";
}

// Expects the type trimmed and in lower case, as isManagedDocumentPathForStorageKey prepares it.
bool StoragePathManager::_isTextDocumentType(QStringView t)
{
    return t == u"digital_prescription" || t == u"digital_prescription_v2" || t == u"consent" || t == u"condition"
        || t == u"lab_result" || t == u"lab_order" || t == u"waitlist" || t == u"stock_issue";
}

// For key "C1" and patient "P7", "C1/P7/2024-05-01/images/x.jpg" is owned. The file name has no
// meaning of its own and only has to be in sanitised form.
bool StoragePathManager::isOwnedPatientMediaPathForStorageKey(QStringView path, QStringView storageKey,
                                                              QStringView patientId)
{
    QStringList s;
    if (!_hasStrictForm(path, s))
        return false;
    for (const QString& segment : s) {
        if (segment.isEmpty() || !_isSanitised(segment))
            return false;
    }
    return _storageKeyMatches(s[0], storageKey) && _pathPatientMatches(s[1], patientId) && _isIsoCalendarDate(s[2])
        && _isKindFolder(s[3]);
}

bool StoragePathManager::isOwnedDentalImagePathForStorageKey(QStringView path, QStringView storageKey,
                                                             QStringView patientId)
{
    // Index 3 is read only after the first test has proved that there are five segments; the order
    // of the two operands matters.
    return isOwnedPatientMediaPathForStorageKey(path, storageKey, patientId) && path.split(u'/')[3] == u"images";
}

bool StoragePathManager::isOwnedImagingMediaPathForStorageKey(QStringView path, QStringView storageKey,
                                                              QStringView patientId)
{
    return isOwnedPatientMediaPathForStorageKey(path, storageKey, patientId) && path.split(u'/')[3] == u"imaging";
}

// Accepts a dental image of the patient, or the older photo path, which carries no storage key.
bool StoragePathManager::isOwnedPatientProfileImagePathForStorageKey(QStringView path, QStringView storageKey,
                                                                     QStringView patientId)
{
    if (isOwnedDentalImagePathForStorageKey(path, storageKey, patientId))
        return true;
    const auto legacy = patientIdFromLegacyProfilePhotoPath(path);
    // The id read from the path is canonical, so the given one has to be brought to the same form
    // before comparing.
    return legacy && *legacy == PatientNumber::canonical(patientId.toString());
}

bool StoragePathManager::isManagedDocumentPathForStorageKey(QStringView path, QStringView documentType,
                                                            QStringView storageKey, QStringView patientId)
{
    const QString normalized = TextUtils::trim(slashes(path));
    const QString type = TextUtils::trim(documentType).toLower();
    // The sentinel stands in place of a path, so there is no key or patient to compare and the
    // document type alone decides.
    if (normalized == kTextPayload)
        return _isTextDocumentType(type);
    QStringList s;
    if (!_hasStrictForm(path, s))
        return false;
    // A lighter test than for media: the first four segments are each matched against an expected
    // form below, and only the file name still needs _isSanitised.
    for (const QString& segment : s) {
        if (segment.isEmpty() || segment == u".")
            return false;
    }
    if (!_storageKeyMatches(s[0], storageKey) || !_pathPatientMatches(s[1], patientId) || !_isIsoCalendarDate(s[2]))
        return false;
    // Only the exact type "prescription" goes to "prescriptions"; others, "digital_prescription"
    // included, belong under "documents".
    const QStringView folder = type == u"prescription" ? QStringView(u"prescriptions") : QStringView(u"documents");
    return s[3] == folder && _isSanitised(s[4]);
}

bool StoragePathManager::isOwnedDocumentFilePathForStorageKey(QStringView path, QStringView documentType,
                                                              QStringView storageKey, QStringView patientId)
{
    // The sentinel is refused in any letter case, so a true result means a path in the
    // five-segment form.
    if (isTextPayloadSentinel(path))
        return false;
    return isManagedDocumentPathForStorageKey(path, documentType, storageKey, patientId);
}

bool StoragePathManager::isOwnedLegacyDocumentPath(QStringView path, QStringView patientId)
{
    const QString normalized = TextUtils::trim(slashes(path));
    if (!isPathSafe(normalized) || isProtectedApplicationPath(normalized))
        return false;
    const QStringList s = normalized.split(u'/');
    if (s.size() == 2)
        return s[0] == u"documents" && !s[1].isEmpty() && _isSanitised(s[1]);
    if (s.size() == 4) {
        return s[0] == u"patients" && s[1] == u"prescriptions" && s[2] == sanitizeComponent(patientId)
            && !s[3].isEmpty() && _isSanitised(s[3]);
    }
    return false;
}

// Accepts "patients/" followed by one or more sanitised segments at any depth. It does not tell
// which patient the image belongs to.
bool StoragePathManager::isOwnedLegacyPatientImagePath(QStringView path)
{
    const QString normalized = TextUtils::trim(slashes(path));
    if (!isPathSafe(normalized) || isProtectedApplicationPath(normalized))
        return false;
    const QStringList s = normalized.split(u'/');
    if (s.size() < 2 || s[0] != u"patients")
        return false;
    for (qsizetype i = 1; i < s.size(); ++i) {
        if (s[i].isEmpty() || !_isSanitised(s[i]))
            return false;
    }
    return true;
}

// Reads the id from the file name: "patients/profile_photos/P7.jpg" yields the canonical form of
// "P7". The path must already be in normalised spelling.
std::optional<QString> StoragePathManager::patientIdFromLegacyProfilePhotoPath(QStringView path)
{
    if (TextUtils::trim(slashes(path)) != path || path.contains(u'\\'))
        return std::nullopt;
    if (!isPathSafe(path) || isProtectedApplicationPath(path))
        return std::nullopt;
    const QList<QStringView> s = path.split(u'/');
    if (s.size() != 3 || s[0] != u"patients" || s[1] != u"profile_photos")
        return std::nullopt;
    const QStringView name = s[2];
    if (!name.endsWith(u".jpg") || !_isSanitised(name))
        return std::nullopt;
    // The ".jpg" test above guarantees the four characters that are cut off here.
    const QString patient = PatientNumber::canonical(name.chopped(4).toString());
    if (patient.isEmpty())
        return std::nullopt;
    return patient;
}

// Takes the second segment as a candidate, then runs the full ownership test with it. The split is
// lenient but the test sees the original path, so one with backslashes still gives nothing.
std::optional<QString> StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(QStringView path,
                                                                                   QStringView storageKey)
{
    const QStringList s = TextUtils::trim(slashes(path)).split(u'/');
    if (s.size() != 5)
        return std::nullopt;
    const QString patient = PatientNumber::canonical(s[1]);
    if (patient.isEmpty() || !isOwnedPatientMediaPathForStorageKey(path, storageKey, patient))
        return std::nullopt;
    return patient;
}

// Needs no expected key: the other segments have to be well formed, and the first is then reported
// as the key. Whether that key belongs to this clinic is for the caller to decide.
std::optional<QString> StoragePathManager::storageKeyFromManagedMediaPath(QStringView path)
{
    QStringList s;
    if (!_hasStrictForm(path, s))
        return std::nullopt;
    for (const QString& segment : s) {
        if (segment.isEmpty() || !_isSanitised(segment))
            return std::nullopt;
    }
    if (PatientNumber::canonical(s[1]).isEmpty() || !_isIsoCalendarDate(s[2]) || !_isKindFolder(s[3])
        || s[0] == kUnknownClinic)
        return std::nullopt;
    return s[0];
}

// Feeds the key found in the path back into the ownership test, so the identity describes a
// well-formed path, not one proven to be of the current clinic.
std::optional<PatientMediaIdentity> StoragePathManager::patientMediaIdentityFromPath(QStringView path)
{
    const auto key = storageKeyFromManagedMediaPath(path);
    if (!key)
        return std::nullopt;
    const auto patient = patientIdFromOwnedMediaPathForStorageKey(path, *key);
    if (!patient)
        return std::nullopt;
    return PatientMediaIdentity{path.split(u'/')[3].toString(), *patient, *key};
}

// ---------------------------------------------------------------------------
// Instance operations

QString StoragePathManager::currentStorageKey() const
{
    // A missing setting and a blank one both count as no clinic code.
    const QString code = TextUtils::trim(_settings->getSetting(kClinicCodeKey).value_or(QString()));
    if (code.isEmpty())
        return kUnknownClinic;
    return sanitizeComponent(code);
}

QString StoragePathManager::storageFolderKey() const
{
    const QString tenant = TextUtils::trim(_settings->getSetting(kTenantNamespaceKey).value_or(QString()));
    // A tenant value that is not in canonical form is treated as not bound, and the folder keeps
    // the name of the current key.
    if (IdentifierValidators::isCanonicalTenantNamespace(tenant))
        return sanitizeComponent(tenant);
    return currentStorageKey();
}

QStringList StoragePathManager::codeNamedStorageKeys() const
{
    const QString folder = storageFolderKey();
    const QString current = currentStorageKey();
    // Equal names mean that there is no separate folder, so no key has to be translated.
    if (folder == current)
        return {};
    QStringList out;
    const auto add = [&](const QString& raw) {
        const QString trimmed = TextUtils::trim(raw);
        if (trimmed.isEmpty())
            return;
        const QString key = sanitizeComponent(trimmed);
        // Leaves out the folder key itself, which would map onto itself, and keys that differ from
        // a listed one only in letter case.
        if (key == kUnknownClinic || key.compare(folder, Qt::CaseInsensitive) == 0 || out.contains(key, Qt::CaseInsensitive))
            return;
        out.append(key);
    };
    // The current key goes first, so an equal entry in the stored list is the one dropped.
    if (current != kUnknownClinic)
        add(current);
    const QString stored = _settings->getSetting(kMediaStorageKeysKey).value_or(QString());
    if (!TextUtils::trim(stored).isEmpty()) {
        const JsonReader::Result parsed = JsonReader::read(stored.toUtf8());
        // An unreadable list is ignored, as are entries that are not strings; the current key is
        // still returned.
        if (parsed.ok() && parsed.value.isArray()) {
            for (const JsonValue& element : parsed.value.toArray()) {
                if (element.isString())
                    add(*element.stringPtr());
            }
        }
    }
    return out;
}

// Swaps the first segment only: with folder key F and code-named key C1, "C1/P7/x" becomes
// "F/P7/x". Expects forward slashes and compares the key with its letter case.
QString StoragePathManager::folderFormOf(const QString& storedPath) const
{
    const qsizetype slash = storedPath.indexOf(u'/');
    // Covers both a text without a slash and one that starts with a slash; neither has a first
    // folder to swap.
    if (slash <= 0)
        return storedPath;
    const QStringView head = QStringView(storedPath).left(slash);
    for (const QString& key : codeNamedStorageKeys()) {
        if (head == key)
            return storageFolderKey() + storedPath.mid(slash);
    }
    return storedPath;
}

// The way back leads to the current key only: a path stored under an earlier key C0 goes to folder
// F and returns under the current key C1.
QString StoragePathManager::storedFormOf(const QString& folderPath) const
{
    const qsizetype slash = folderPath.indexOf(u'/');
    const QString folder = storageFolderKey();
    const QString current = currentStorageKey();
    if (slash <= 0 || folder == current || current == kUnknownClinic || QStringView(folderPath).left(slash) != folder)
        return folderPath;
    return current + folderPath.mid(slash);
}

QStringList StoragePathManager::placesOnDiskOf(const QString& storedPath) const
{
    // Runs the full checks first, so a refused path throws before another place is considered.
    QStringList places{resolveToAbsolutePath(storedPath)};
    const QString value = slashes(storedPath);
    const QString folderForm = folderFormOf(value);
    if (folderForm == value)
        return places;
    // Cleaned in the same way as the resolved path, so that places.contains can compare plain
    // text.
    const QString root = QDir::cleanPath(_dataRoot->resolveClinicalDataRoot());
    const auto realRoot = realPath(root);
    // One of the two forms normally equals the resolved place and is skipped as a duplicate; the
    // other is the second folder.
    for (const QString& relative : {value, folderForm}) {
        const QString candidate = QDir::cleanPath(root + u'/' + relative);
        if (places.contains(candidate) || !isUnder(candidate, root))
            continue;
        // The same rule as a resolved path: what exists of it stays inside the root.
        const auto real = followExisting(root, candidate.mid(root.size()).split(u'/', Qt::SkipEmptyParts));
        // A second place that fails the checks is left out instead of throwing, since the resolved
        // one is already valid.
        if (!real || !isUnder(*real, realRoot.value_or(root)) || isProtectedApplicationPath(*real))
            continue;
        places.append(candidate);
    }
    return places;
}

QString StoragePathManager::generateRelativePath(const QString& fileName, const QString& patientId,
                                                 const QString& kind) const
{
    // Uses the stored key and not the folder key, because the result is meant to be stored;
    // resolveToAbsolutePath finds the folder.
    const QString key = currentStorageKey();
    const QString date = ClinicDateUtils::storageDate(ClinicDateTime::now(_clock).date());
    // File "x/ray.png" of patient "P7" and kind "images" gives "C1/P7/<date>/images/x_ray.png".
    // The kind is sanitised but not checked: with one outside _isKindFolder, the ownership
    // predicates refuse the path.
    QString path = QStringList{key, sanitizeComponent(patientId), date, sanitizeComponent(kind),
                               sanitizeComponent(fileName)}
                       .join(QDir::separator());
    path.replace(u'\\', u'/');
    return path;
}

QString StoragePathManager::resolveToAbsolutePath(const QString& storedPath) const
{
    // An empty path comes back empty, so callers have to handle that case themselves; it does not
    // name the root.
    if (storedPath.isEmpty())
        return storedPath;
    // A remote address in a stored path came from outside (a peer, a restored row):
    // handing it back would let the caller fetch it, so it is refused like any other
    // path that does not name a file under the root.
    if (storedPath.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive)
        || storedPath.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
        throw ArgumentError(QStringLiteral("path"), unsafePath(storedPath), storedPath);

    const QString root = _dataRoot->resolveClinicalDataRoot();
    QString value = slashes(storedPath);
    if (!isPathSafe(value))
        throw ArgumentError(QStringLiteral("path"), unsafePath(storedPath), storedPath);
    if (isProtectedApplicationPath(value))
        throw ArgumentError(QStringLiteral("path"), kProtected, storedPath);
    // Under the clinic id's folder, unless a file stands in the key's own folder: one filed there
    // before the move, or put there since by a restore (the newer of the two; the next start's
    // move puts it in the clinic id's folder in place of the other).
    const QString folderForm = folderFormOf(value);
    if (folderForm != value) {
        struct stat st;
        // lstat also counts a link standing at the old place, even a dangling one, which the link
        // check below then judges.
        if (::lstat(QFile::encodeName(QDir::cleanPath(root + u'/' + value)).constData(), &st) != 0)
            value = folderForm;
    }

    const QString normalizedRoot = QDir::cleanPath(root);
    const QString resolved = QDir::cleanPath(root + u'/' + value);
    if (!isUnder(resolved, normalizedRoot))
        throw ArgumentError(QStringLiteral("path"), kTraversal, storedPath);

    // The lexical test above cannot see symbolic links: a link inside the root may
    // point anywhere, including at the database file. Follow the part that exists.
    const QString relative = resolved.mid(normalizedRoot.size());
    const QStringList parts = relative.split(u'/', Qt::SkipEmptyParts);
    if (!parts.isEmpty()) {
        const auto real = followExisting(normalizedRoot, parts);
        const auto realRoot = realPath(normalizedRoot);
        // The root may itself be reached through a link, so real locations are compared with the
        // real root. If the root does not exist yet, followExisting returns plain text and the
        // plain root is the right counterpart.
        if (!real || !isUnder(*real, realRoot.value_or(normalizedRoot)))
            throw ArgumentError(QStringLiteral("path"), kTraversal, storedPath);
        // The name was tested before, but a link called "x.jpg" can point to the database file, so
        // the name of the target is tested too.
        if (isProtectedApplicationPath(*real))
            throw ArgumentError(QStringLiteral("path"), kProtected, storedPath);
    }
    // Returns the path as built from the root, not the target of a link.
    return resolved;
}

// Judges by the current key only: a path under an earlier clinic code gives false and needs the
// ForStorageKey form with that key. Without a clinic code no path is owned.
bool StoragePathManager::isOwnedPatientMediaPath(QStringView path, QStringView patientId) const
{
    return isOwnedPatientMediaPathForStorageKey(path, currentStorageKey(), patientId);
}

bool StoragePathManager::isOwnedDentalImagePath(QStringView path, QStringView patientId) const
{
    return isOwnedDentalImagePathForStorageKey(path, currentStorageKey(), patientId);
}

// Also true for the text_payload sentinel when the document type allows it, so a true result does
// not promise a file.
bool StoragePathManager::isManagedDocumentPath(QStringView path, QStringView documentType,
                                               QStringView patientId) const
{
    return isManagedDocumentPathForStorageKey(path, documentType, currentStorageKey(), patientId);
}

// Excludes the sentinel, so this is the test to use before treating the path as a file.
bool StoragePathManager::isOwnedDocumentFilePath(QStringView path, QStringView documentType,
                                                 QStringView patientId) const
{
    return isOwnedDocumentFilePathForStorageKey(path, documentType, currentStorageKey(), patientId);
}
