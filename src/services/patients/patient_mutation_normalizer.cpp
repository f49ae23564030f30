/*
 * Turns a patient row from a form or from sync into its stored form, working on a copy field by
 * field. Only fields present in the input are handled, so a partial update stays partial, apart
 * from companions set along with them: the replacement flag with the national ID, the age with the
 * birth date, the photo hash with the photo path. Order matters in one place: the birth date may
 * set the age, so the age is made canonical afterwards. The first unacceptable field throws, and
 * no half-normalised row gets out.
 */
#include "services/patients/patient_mutation_normalizer.h"
#include "services/sync/patient_phone_invalid.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/compression_engine.h"
#include "services/patients/patient_identity_queries.h"
#include "services/phone_identity.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_payload_contracts.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_form_utils.h"
#include "utils/value_text.h"

namespace {

QString textOf(const SyncStoredValue& v)
{
    // Null and blob values both read as blank, so callers that must tell them apart test before
    // calling.
    if (v.isNull() || v.isBlob())
        return QString();
    return ValueText::of(v.json());
}

bool isRemote(const QString& path)
{
    return path.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive)
        || path.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

}  // namespace

const QStringList& PatientMutationNormalizer::compressedTextFields()
{
    static const QStringList f{QStringLiteral("email_address"), QStringLiteral("address"),
                               QStringLiteral("remarks"),       QStringLiteral("diagnosis"),
                               QStringLiteral("medical_history"), QStringLiteral("referred_by"),
                               QStringLiteral("groups"),        QStringLiteral("patient_notes")};
    return f;
}

const QStringList& PatientMutationNormalizer::phoneFields()
{
    static const QStringList f{QStringLiteral("mobile_number"), QStringLiteral("secondary_mobile"),
                               QStringLiteral("contact_number")};
    return f;
}

QString PatientMutationNormalizer::canonicalGender(const QString& text)
{
    // Lower-casing and trimming come first, so " M " gives "Male"; a word outside the known ones,
    // such as "UNKNOWN", comes out as "Unknown".
    const QString g = TextUtils::trim(text.toLower());
    if (g.isEmpty())
        return g;
    if (g == u"male" || g == u"m")
        return QStringLiteral("Male");
    if (g == u"female" || g == u"f")
        return QStringLiteral("Female");
    if (g == u"other" || g == u"o")
        return QStringLiteral("Other");
    return g.left(1).toUpper() + g.mid(1);
}

SyncStoredRow PatientMutationNormalizer::normalize(const SyncStoredRow& input, const Options& options)
{
    const Clock& clock = options.clock ? *options.clock : Clock::system();
    SyncStoredRow row = input;

    if (const SyncStoredValue* id = row.find(QStringLiteral("national_id"))) {
        std::optional<QString> reduced;
        // A blob cannot be a national ID and is refused outright. Otherwise an ID that reduces to
        // nothing is stored as null, and the replacement flag is cleared in either case.
        if (!id->isBlob())
            reduced = ClinicFormUtils::normalizeStoredNationalId(id->json());
        else
            throw FormatError(QStringLiteral("National ID must be blank, 4 ASCII digits, or 12 ASCII digits"));
        row.insert(QStringLiteral("national_id"), reduced ? SyncStoredValue(*reduced) : SyncStoredValue());
        row.insert(QStringLiteral("national_id_needs_replacement"), SyncStoredValue(JsonValue(0LL)));
    }

    for (const auto& field : phoneFields()) {
        const SyncStoredValue* v = row.find(field);
        if (!v)
            continue;
        const QString text = textOf(*v);
        const QString canonical = PhoneIdentity::canonical(text);
        // Only nonblank text without a canonical form is an error; a blank phone passes, so a
        // number can be removed.
        if (!TextUtils::trim(text).isEmpty() && canonical.isEmpty())
            throw PatientPhoneInvalid();
        row.insert(field, SyncStoredValue(canonical));
    }

    for (const auto& field : compressedTextFields()) {
        const SyncStoredValue* v = row.find(field);
        // A blob is taken as already compressed, so a row that passes through here twice is not
        // compressed twice. A null is compressed as the empty text.
        if (!v || v->isBlob())
            continue;
        row.insert(field, SyncStoredValue::blob(CompressionEngine::compressText(textOf(*v))));
    }

    if (const SyncStoredValue* dob = row.find(QStringLiteral("date_of_birth")); dob && !dob->isNull()) {
        const QString text = textOf(*dob);
        if (!text.isEmpty()) {
            // Text that does not parse as a date is left in the row as it came, and the age is not
            // touched.
            if (const auto date = ClinicDateUtils::parseDate(QStringView(text))) {
                if (!ClinicDateUtils::isFutureDate(*date, clock)) {
                    row.insert(QStringLiteral("date_of_birth"), SyncStoredValue(ClinicDateUtils::storageDate(*date)));
                    // The age is derived from the birth date and replaces any age supplied with
                    // it. The same clock serves the future test and this one, so a test clock
                    // governs both.
                    const QDate today = ClinicDateTime::now(clock).date();
                    row.insert(QStringLiteral("age"),
                               SyncStoredValue(JsonValue(static_cast<long long>(
                                   ClinicDateUtils::fullYearsBetween(*date, today)))));
                } else {
                    DebugLog::print(u"LocalDbService: ", u"rejected future date_of_birth for patient upsert.");
                    // A future date is blanked rather than refused, so the rest of the patient's
                    // data still goes through.
                    row.insert(QStringLiteral("date_of_birth"), SyncStoredValue(QString()));
                    const SyncStoredValue* age = row.find(QStringLiteral("age"));
                    // With the date gone, a usable supplied age is kept: 34 stays, while a
                    // missing, null or blank age, or a negative one such as -1, becomes the empty
                    // text.
                    const bool blank = !age || age->isNull()
                        || (!age->isBlob() && age->json().isString() && TextUtils::trim(age->json().toString()).isEmpty())
                        || (!age->isBlob() && age->json().isInteger() && age->json().toInteger() < 0);
                    if (blank)
                        row.insert(QStringLiteral("age"), SyncStoredValue(QString()));
                }
            }
        }
    }

    // Runs after the birth date step so that a derived or blanked age takes the same canonical
    // form as a supplied one.
    if (const SyncStoredValue* age = row.find(QStringLiteral("age")))
        row.insert(QStringLiteral("age"), SyncStoredValue(SyncPayloadContracts::canonicalAge(*age)));

    if (const SyncStoredValue* g = row.find(QStringLiteral("gender"))) {
        const QString gender = canonicalGender(textOf(*g));
        // A blank gender leaves the field as it came, null or blank, instead of writing an empty
        // text over it.
        if (!gender.isEmpty())
            row.insert(QStringLiteral("gender"), SyncStoredValue(gender));
    }

    if (const SyncStoredValue* photo = row.find(QStringLiteral("profile_photo_path"))) {
        QString path = textOf(*photo);
        // An unset std::function throws when called, hence the test. Making the path relative and
        // turning the backslashes come before the check, so that the text checked is the text
        // stored.
        if (options.toRelativePath && !path.isEmpty())
            path = options.toRelativePath(path);
        path.replace(u'\\', u'/');
        const bool unsafe = !path.isEmpty() && (isRemote(path) || !StoragePathManager::isPathSafe(path));
        // A local write is refused, while a synced row loses the path and goes on.
        if (unsafe && !options.fromSync)
            throw ArgumentError(QStringLiteral("path"), QStringLiteral("Unsafe path rejected: ") + path, path);
        if (unsafe) {
            path.clear();
            // The hash describes the dropped photo, so it is cleared together with the path.
            row.insert(QStringLiteral("profile_photo_content_hash"), SyncStoredValue());
        }
        row.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(path));
        // A path that arrives without a hash gets an explicit null one, so the returned row
        // carries both whenever it carries a path.
        if (!row.contains(QStringLiteral("profile_photo_content_hash")))
            row.insert(QStringLiteral("profile_photo_content_hash"), SyncStoredValue());
    }

    if (const SyncStoredValue* number = row.find(QStringLiteral("patient_number"))) {
        // A blob, null or blank number becomes the empty text, for which canonicalPatientNumber
        // throws; a row without the field at all passes.
        const QString text = number->isBlob() ? QString() : (number->isNull() ? QString() : ValueText::of(number->json()));
        row.insert(QStringLiteral("patient_number"), SyncStoredValue(PatientIdentityQueries::canonicalPatientNumber(text)));
    }
    return row;
}
