/*
 * Decodes clinical-resource envelopes from canonical JSON and sorts them into supported,
 * unsupported and malformed results. decode turns text into bytes for decodeUtf8, which checks
 * size, wire form, JSON and canonical form in that order before _decodeCanonical reads the fields.
 * Helpers signal a bad value by throwing FormatError, and decodeUtf8 turns that into a malformed
 * result; errors in the support table are thrown to the caller instead. Opaque extensions take a
 * separate path with the same value checks, but there the errors reach the caller as exceptions.
 * The support rows and expected tenant are the only state, and decoding does not change them.
 */
#include "services/clinical_resources/clinical_resource_codec.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "runtime/utf8_codec.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "services/sync/sync_payload_contracts.h"

#include <cmath>
#include <vector>

namespace {

// Kept as a QString because this code is thrown, returned in results and compared in decodeUtf8's
// pass-through list.
const QString kIdentifierInvalid = QStringLiteral("clinical_resource_identifier_invalid");
const QString kTimestampInvalid = QStringLiteral("clinical_resource_timestamp_invalid");

[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Limits count code points, not UTF-16 units: a letter followed by one emoji has size 3 but counts
// as 2. A surrogate without its partner counts as one.
int codePoints(QStringView text)
{
    int n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

// Looser than isIdentifier, since a key need not be canonical text, but it must be non-empty and
// keep within both a code point limit and a UTF-8 byte limit.
bool isValidKey(const QString& key)
{
    return !key.isEmpty() && codePoints(key) <= ClinicalResourceCodec::MaxIdentifierCodePoints
           && TextUtils::utf8Length(key) <= ClinicalResourceCodec::MaxLongStringBytes;
}

// Drops separators and case so that spellings of one name compare equal: "File_Content" and
// "fileContent" both become "filecontent".
QString asciiAlnumLower(const QString& name)
{
    QString out;
    for (QChar c : name.toLower()) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
            out.append(c);
    }
    return out;
}

// Judges by the field's name alone, whatever the value holds. "photo_b64" reduces to "photob64"
// and matches, and so does a name such as "sizeInBytes" through its ending. checkString is the
// only caller, so a number under such a name is accepted.
bool isBinaryField(const QString& fieldName)
{
    if (fieldName.isEmpty())
        return false;
    const QString n = asciiAlnumLower(fieldName);
    if (n.contains(u"base64") || n.contains(u"b64") || n.endsWith(u"bytes") || n.endsWith(u"binary")
        || n.endsWith(u"blob"))
        return true;
    static const QStringList named = {QStringLiteral("filecontent"),  QStringLiteral("mediacontent"),
                                      QStringLiteral("imagecontent"), QStringLiteral("audiocontent"),
                                      QStringLiteral("videocontent"), QStringLiteral("attachmentcontent")};
    return named.contains(n);
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

bool isSlash(QChar c) { return c == u'/' || c == u'\\'; }

// Tests the text exactly as written; isUnsafePath repeats the test on the percent-decoded form. It
// applies to every string value, so ordinary text that starts with a slash is refused too.
bool isRawUnsafePath(const QString& value)
{
    if (value.toLower().startsWith(u"file:"))
        return true;
    if (!value.isEmpty() && isSlash(value.front()))
        return true;
    // A drive root such as "C:\" or "C:/".
    if (value.size() >= 3 && isAsciiLetter(value[0]) && value[1] == u':' && isSlash(value[2]))
        return true;
    // The drive-relative climb "C:..", alone or followed by a slash. The segment scan below would
    // miss it, because there the segment reads "C:.." and not "..".
    if (value.size() >= 4 && isAsciiLetter(value[0]) && value[1] == u':' && value[2] == u'.' && value[3] == u'.'
        && (value.size() == 4 || isSlash(value[4])))
        return true;
    qsizetype start = 0;
    // Running one step past the end closes the last segment, so "a/.." is caught as well as
    // "a/../b". Only a whole segment counts: "a..b" passes.
    for (qsizetype i = 0; i <= value.size(); ++i) {
        if (i == value.size() || isSlash(value[i])) {
            if (QStringView(value).sliced(start, i - start) == u"..")
                return true;
            start = i + 1;
        }
    }
    return false;
}

// Percent-decoding as a URI component: every "%" takes two hex digits and the bytes must be
// strict UTF-8; otherwise the text cannot be decoded.
std::optional<QString> percentDecoded(const QString& value)
{
    // Without a "%" the value is returned as it is, which isUnsafePath sees as nothing new to
    // test.
    if (!value.contains(u'%'))
        return value;
    const QByteArray utf8 = value.toUtf8();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        // Both digits must lie inside the text: for "%41" at i = 0 the last index read is 2 and
        // the size is 3. A shorter tail gives -1 and ends the decoding.
        const int hi = i + 2 < utf8.size() ? ByteCodecs::hexDigitValue(char16_t(static_cast<unsigned char>(utf8[i + 1]))) : -1;
        const int lo = i + 2 < utf8.size() ? ByteCodecs::hexDigitValue(char16_t(static_cast<unsigned char>(utf8[i + 2]))) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "%2e" gives 2 * 16 + 14 = 46, a full stop, so "%2e%2e/x" becomes "../x".
        bytes.append(char(hi * 16 + lo));
        i += 2;
    }
    return Utf8Codec::decode(bytes);
}

bool isUnsafePath(const QString& value)
{
    if (isRawUnsafePath(value))
        return true;
    // Text that cannot be decoded, such as "50% of dose", is judged by its raw form only, so a
    // plain percent sign in prose is not an error.
    const std::optional<QString> decoded = percentDecoded(value);
    return decoded && *decoded != value && isRawUnsafePath(*decoded);
}

// The size is tested first, so an oversized string is reported as too large even when its field
// name or content would also be refused.
void checkString(const QString& value, const QString& fieldName, const QStringList& longStringFields)
{
    // Names in longStringFields are matched exactly, case included, and at any depth in the
    // document, because only the nearest member name is known here.
    const qsizetype limit = longStringFields.contains(fieldName) ? ClinicalResourceCodec::MaxLongStringBytes
                                                                 : ClinicalResourceCodec::MaxStringBytes;
    if (TextUtils::utf8Length(value) > limit)
        fail("clinical_resource_string_too_large");
    if (isBinaryField(fieldName))
        fail("clinical_resource_binary_forbidden");
    // Catches inline base64 data under a harmless field name. A "data:" text without the
    // ";base64," marker goes on to the path test.
    const QString lower = value.toLower();
    if (lower.startsWith(u"data:") && lower.contains(u";base64,"))
        fail("clinical_resource_binary_forbidden");
    if (isUnsafePath(value))
        fail("clinical_resource_path_unsafe");
}

// One pending value of the walk in validateJsonValue. The pointer refers into the document being
// walked, which must stay alive and unchanged until the walk ends.
struct Step {
    int depth;
    QString fieldName;
    const JsonValue* value;
};

// Absent, not a string and not an identifier all give nullopt: for a required field the caller
// answers each with the same code.
std::optional<QString> requiredIdentifier(const JsonObject& doc, const char* key)
{
    const JsonValue* v = doc.find(QString::fromLatin1(key));
    if (!v || !v->isString() || !ClinicalResourceCodec::isIdentifier(*v->stringPtr()))
        return std::nullopt;
    return *v->stringPtr();
}

// nullopt: absent; a value: present and valid; throws the identifier code when present and bad.
struct OptionalId {
    bool ok = true;
    std::optional<QString> value;
};

// Absence and a bad value must stay apart here: a missing key gives ok with no value, while a
// present but invalid one gives ok = false, which _decodeCanonical reports as an identifier error.
OptionalId optionalIdentifier(const JsonObject& doc, const char* key)
{
    const JsonValue* v = doc.find(QString::fromLatin1(key));
    if (!v)
        return {};
    if (!v->isString() || !ClinicalResourceCodec::isIdentifier(*v->stringPtr()))
        return {false, std::nullopt};
    return {true, *v->stringPtr()};
}

} // namespace

ClinicalResourceCodec::ClinicalResourceCodec(QList<ClinicalResourceSupport> supports,
                                             std::optional<QString> expectedTenantNamespace)
    : _supports(std::move(supports)), _expectedTenantNamespace(std::move(expectedTenantNamespace))
{
}

const QStringList& ClinicalResourceCodec::envelopeKeys() { return SyncPayloadContracts::coreEnvelopeNames(); }

bool ClinicalResourceCodec::isIdentifier(QStringView text)
{
    return TextUtils::isCanonical(text) && codePoints(text) <= MaxIdentifierCodePoints;
}

QString ClinicalResourceCodec::formatTimestamp(Instant instant)
{
    // The range runs from the start of year 1 up to, but not including, year 10000, counted in
    // microseconds at 86,400,000,000 a day. This keeps the year at the four digits parseTimestamp
    // requires.
    const std::int64_t first = Instant::daysFromCivil(1, 1, 1) * 86'400'000'000LL;
    const std::int64_t end = Instant::daysFromCivil(10000, 1, 1) * 86'400'000'000LL;
    if (instant.micros() < first || instant.micros() >= end)
        throw FormatError(kTimestampInvalid);
    return instant.toIsoMicros();
}

// Accepts one spelling per instant, for example "2024-03-05T07:08:09.000250Z": six fraction
// digits, a capital Z and no offset.
std::optional<Instant> ClinicalResourceCodec::parseTimestamp(QStringView t)
{
    if (t.size() != 27)
        return std::nullopt;
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // Having every digit position checked here lets num subtract '0' without testing again, and
    // its fixed offsets rely on this shape. The comparison admits ASCII digits only.
    for (int i = 0; i < 27; ++i) {
        const char16_t c = t[i].unicode();
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != char16_t(kShape[i]))
            return std::nullopt;
    }
    const auto num = [&](int from, int len) {
        int v = 0;
        for (int i = from; i < from + len; ++i)
            v = v * 10 + (t[i].unicode() - '0');
        return v;
    };
    bool ok = false;
    const Instant instant =
        Instant::fromUtc(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), num(20, 6), &ok);
    // Year 0000 fits the shape but lies below the range formatTimestamp can write.
    if (!ok || num(0, 4) < 1)
        return std::nullopt;
    // Writing the instant back must give the same text, so a date that was normalised to another
    // day cannot slip through.
    if (instant.toIsoMicros() != t)
        return std::nullopt;
    return instant;
}

QString ClinicalResourceCodec::contentHash(QByteArrayView utf8)
{
    return QString::fromLatin1(CryptoPrimitives::sha256(utf8).toHex());
}

JsonObject ClinicalResourceCodec::snapshotPayload(const JsonObject& payload)
{
    return SyncCanonicalJson::snapshot(payload).toObject();
}

// Walks the whole tree with an explicit stack, so nesting uses heap memory and not call depth. The
// first violation throws. The collection bound applies to arrays and objects alike, the root
// included.
void ClinicalResourceCodec::validateJsonValue(const JsonObject& document, const QStringList& longStringFields,
                                              int collectionBound)
{
    // The stack holds pointers into root, so root has to live as long as the loop.
    const JsonValue root(document);
    std::vector<Step> stack;
    // The root counts as depth 1, and only containers are held to MaxDepth: a scalar inside a
    // container at the deepest permitted level is still fine.
    stack.push_back({1, QString(), &root});
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        const JsonValue& v = *step.value;
        switch (v.type()) {
        case JsonValue::Type::Null:
        case JsonValue::Type::Bool:
        case JsonValue::Type::Integer:
            break;
        case JsonValue::Type::Real:
            // Infinity and NaN have no JSON form.
            if (!std::isfinite(v.toReal()))
                fail("clinical_resource_number_invalid");
            break;
        case JsonValue::Type::String:
            checkString(*v.stringPtr(), step.fieldName, longStringFields);
            break;
        case JsonValue::Type::Array: {
            const JsonArray& a = *v.arrayPtr();
            if (step.depth > MaxDepth || a.size() > collectionBound)
                fail("clinical_resource_collection_invalid");
            // Pushed backwards so that items are popped in document order. Items inherit the
            // array's field name, so the string limit and the binary-name rule for a field also
            // cover strings in its list.
            for (qsizetype i = a.size() - 1; i >= 0; --i)
                stack.push_back({step.depth + 1, step.fieldName, &a.at(i)});
            break;
        }
        case JsonValue::Type::Object: {
            const JsonObject& o = *v.objectPtr();
            if (step.depth > MaxDepth || o.size() > collectionBound)
                fail("clinical_resource_collection_invalid");
            const auto& members = o.members();
            for (auto it = members.rbegin(); it != members.rend(); ++it) {
                // All keys of an object are checked before any of its values is visited, so a bad
                // key is reported ahead of a bad value in the same object.
                if (!isValidKey(it->first))
                    fail("clinical_resource_key_invalid");
                stack.push_back({step.depth + 1, it->first, &it->second});
            }
            break;
        }
        default:
            fail("clinical_resource_value_invalid");
        }
    }
}

// No text means no extensions and gives an empty object. Any text must be one canonical JSON
// object whose names stay clear of the envelope's own; otherwise this throws.
JsonObject ClinicalResourceCodec::decodeOpaqueExtensions(const std::optional<QString>& text)
{
    if (!text)
        return {};
    // Must come before toUtf8, which would replace an unpaired surrogate and so check bytes that
    // differ from the text.
    if (TextUtils::hasLoneSurrogate(*text))
        fail("clinical_resource_extensions_invalid");
    const QByteArray utf8 = text->toUtf8();
    SyncJsonWirePreflight::validate(utf8, MaxEnvelopeBytes, {MaxDepth, MaxLongStringBytes, 32'768});
    const JsonReader::Result read = JsonReader::read(utf8);
    // Text that is not JSON keeps the reader's own code; JSON that is not an object is ours.
    if (!read.ok())
        throw FormatError(QString::fromLatin1(read.errorCode()));
    if (!read.value.isObject())
        fail("clinical_resource_extensions_invalid");
    const JsonObject& map = read.value.toObject();
    for (const auto& [key, value] : map) {
        // An extension with an envelope field's name could replace that field when the two are
        // merged. Only top-level names can clash, so nested ones are not compared.
        if (envelopeKeys().contains(key))
            fail("clinical_resource_extensions_shadow");
        if (!isValidKey(key))
            fail("clinical_resource_key_invalid");
    }
    validateJsonValue(map, {}, DefaultCollectionBound);
    // Compares against the received bytes, so accepted extensions can be written back canonically
    // without changing.
    if (SyncCanonicalJson::encodeUtf8(map) != utf8)
        fail("clinical_resource_extensions_noncanonical");
    return map;
}

// Throws on a bad support table, since that is a fault of the program's set-up and not of the
// received data. Both decode entry points call it outside any try block; inside one, the error
// would come back as a malformed document.
void ClinicalResourceCodec::_validateSupportConfiguration() const
{
    for (const ClinicalResourceSupport& row : _supports) {
        if (row.maxCollectionItems() < 1 || row.maxCollectionItems() > 1000)
            throw ArgumentError(QStringLiteral("maxCollectionItems"), QStringLiteral("Must be between 1 and 1000."),
                                QString::number(row.maxCollectionItems()));
        if (!isIdentifier(row.moduleId()) || !isIdentifier(row.schemaName()))
            throw FormatError(kIdentifierInvalid);
        if (row.versions().isEmpty() || row.versions().front() < 1)
            fail("clinical_resource_support_version_invalid");
        if (row.eventKinds().isEmpty())
            fail("clinical_resource_support_event_invalid");
        for (const QString& kind : row.eventKinds())
            if (!isIdentifier(kind))
                throw FormatError(kIdentifierInvalid);
        for (const QString& field : row.longStringFields())
            if (!isValidKey(field))
                fail("clinical_resource_key_invalid");
    }
    if (_expectedTenantNamespace && !isIdentifier(*_expectedTenantNamespace))
        throw FormatError(kIdentifierInvalid);
}

// The first matching row wins, so with overlapping rows their order decides. The pointer refers
// into _supports and is valid only as long as the list is unchanged.
const ClinicalResourceSupport* ClinicalResourceCodec::_supportFor(const QString& moduleId, const QString& schemaName,
                                                                  std::int64_t version) const
{
    for (const ClinicalResourceSupport& row : _supports)
        if (row.moduleId() == moduleId && row.schemaName() == schemaName && row.acceptsVersion(version))
            return &row;
    return nullptr;
}

ClinicalResourceDecodeResult ClinicalResourceCodec::decode(const QString& text) const
{
    _validateSupportConfiguration();
    // Measured before the conversion, so an oversized text is refused without building its UTF-8
    // copy.
    if (TextUtils::utf8Length(text) > MaxEnvelopeBytes)
        return ClinicalResourceDecodeResult::malformed(QStringLiteral("clinical_resource_envelope_too_large"));
    // An unpaired surrogate has no UTF-8 form: the bytes would not be the text received.
    if (TextUtils::hasLoneSurrogate(text))
        return ClinicalResourceDecodeResult::malformed(QStringLiteral("clinical_resource_wire_invalid"));
    const QByteArray utf8 = text.toUtf8();
    return decodeUtf8(utf8);
}

ClinicalResourceDecodeResult ClinicalResourceCodec::decodeUtf8(QByteArrayView utf8) const
{
    using R = ClinicalResourceDecodeResult;
    _validateSupportConfiguration();
    if (utf8.size() > MaxEnvelopeBytes)
        return R::malformed(QStringLiteral("clinical_resource_envelope_too_large"));
    try {
        // The preflight's limits are enforced on the raw bytes, before the reader builds any
        // values from them. Whatever it objects to is reported under one wire code.
        SyncJsonWirePreflight::validate(utf8, MaxEnvelopeBytes, {MaxDepth, MaxLongStringBytes, 32'768});
    } catch (const FormatError&) {
        return R::malformed(QStringLiteral("clinical_resource_wire_invalid"));
    }
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read.ok())
        return R::malformed(QStringLiteral("clinical_resource_json_invalid"));
    if (!read.value.isObject())
        return R::malformed(QStringLiteral("clinical_resource_shape_invalid"));
    JsonValue snapshot;
    try {
        snapshot = SyncCanonicalJson::snapshot(read.value);
        // Canonical form is tested by writing the value again and comparing every byte. This gives
        // a document a single accepted spelling, so equal content has an equal hash.
        if (SyncCanonicalJson::encodeUtf8(snapshot) != utf8)
            return R::malformed(QStringLiteral("clinical_resource_json_noncanonical"));
    } catch (const FormatError&) {
        // Beyond what the canonical writer can write (more than 4,096 members in one object).
        return R::malformed(QStringLiteral("clinical_resource_bounds_invalid"));
    }
    // The bytes equal the canonical encoding by now, so this text is the exact form that was
    // received.
    const QString text = QString::fromUtf8(utf8);
    try {
        return _decodeCanonical(snapshot.toObject(), text, utf8);
    } catch (const FormatError& e) {
        // Only these codes reach the caller by name; other FormatError codes merge into the bounds
        // code. A string over its limit, thrown as "clinical_resource_string_too_large", is
        // therefore reported as "clinical_resource_bounds_invalid". Codes that _decodeCanonical
        // returns, not throws, are unaffected.
        static const QStringList passThrough = {kIdentifierInvalid, QStringLiteral("clinical_resource_reference_ids_invalid"),
                                                QStringLiteral("clinical_resource_binary_forbidden"),
                                                QStringLiteral("clinical_resource_path_unsafe")};
        return R::malformed(passThrough.contains(e.message()) ? e.message()
                                                              : QStringLiteral("clinical_resource_bounds_invalid"));
    } catch (const ArgumentError&) {
        return R::malformed(QStringLiteral("clinical_resource_shape_invalid"));
    }
}

ClinicalResourceDecodeResult ClinicalResourceCodec::_decodeCanonical(const JsonObject& doc, const QString& text,
                                                                     QByteArrayView utf8) const
{
    using R = ClinicalResourceDecodeResult;
    const auto malformed = [](const char* code) { return R::malformed(QString::fromLatin1(code)); };

    // These fields state "none" by being absent. An explicit null would be a second way to say it,
    // so it gets its own code before the fields are read.
    for (const char* key : {"patient_id", "parent_resource_id", "root_resource_id", "correction_of_id", "supersedes_id",
                            "reference_ids", "deleted_at"}) {
        const JsonValue* v = doc.find(QString::fromLatin1(key));
        if (v && v->isNull())
            return malformed("clinical_resource_optional_null_invalid");
    }

    ClinicalResourceEnvelope e;
    const auto id = requiredIdentifier(doc, "id");
    const auto tenant = requiredIdentifier(doc, "tenant_namespace");
    const auto module = requiredIdentifier(doc, "module_id");
    const auto schema = requiredIdentifier(doc, "schema_name");
    if (!id || !tenant || !module || !schema)
        return R::malformed(kIdentifierInvalid);
    e.id = *id;
    e.tenantNamespace = *tenant;
    e.moduleId = *module;
    e.schemaName = *schema;

    const JsonValue* version = doc.find(QStringLiteral("schema_version"));
    if (!version || !version->isInteger() || version->toInteger() < 1)
        return malformed("clinical_resource_schema_version_invalid");
    e.schemaVersion = version->toInteger();

    // The scope type is only checked as an identifier here. An unknown one is not an error: it
    // makes the document unsupported further down.
    const auto scopeType = requiredIdentifier(doc, "scope_type");
    const auto scopeId = requiredIdentifier(doc, "scope_id");
    const auto eventKind = requiredIdentifier(doc, "event_kind");
    if (!scopeType || !scopeId || !eventKind)
        return R::malformed(kIdentifierInvalid);
    e.scope.id = *scopeId;
    e.eventKind = *eventKind;

    const auto timestamp = [&](const char* key) -> std::optional<Instant> {
        const JsonValue* v = doc.find(QString::fromLatin1(key));
        return v && v->isString() ? parseTimestamp(*v->stringPtr()) : std::nullopt;
    };
    const auto created = timestamp("created_at");
    const auto recorded = timestamp("recorded_at");
    const bool hasDeleted = doc.contains(QStringLiteral("deleted_at"));
    // Presence is tracked apart from the parsed value, so a bad deletion time is an error and is
    // not taken for a resource that was never deleted.
    const auto deleted = hasDeleted ? timestamp("deleted_at") : std::nullopt;
    if (!created || !recorded || (hasDeleted && !deleted))
        return R::malformed(kTimestampInvalid);
    e.createdAt = *created;
    e.recordedAt = *recorded;
    e.deletedAt = deleted;

    const auto actorUser = requiredIdentifier(doc, "actor_user_id");
    const auto actorDevice = requiredIdentifier(doc, "actor_device_id");
    if (!actorUser || !actorDevice)
        return R::malformed(kIdentifierInvalid);
    e.actorUserId = *actorUser;
    e.actorDeviceId = *actorDevice;
    struct Optional {
        const char* key;
        std::optional<QString>* field;
    };
    // Pairs each key with the envelope field it fills, so the five share one check. The pointers
    // refer into the local e.
    for (const Optional& o : {Optional{"patient_id", &e.patientId}, Optional{"parent_resource_id", &e.parentResourceId},
                              Optional{"root_resource_id", &e.rootResourceId},
                              Optional{"correction_of_id", &e.correctionOfId},
                              Optional{"supersedes_id", &e.supersedesId}}) {
        const OptionalId read = optionalIdentifier(doc, o.key);
        if (!read.ok)
            return R::malformed(kIdentifierInvalid);
        *o.field = read.value;
    }

    // Absent leaves the list empty, while an empty array is refused, so "no references" has one
    // form. Order and duplicates are kept as received.
    if (const JsonValue* refs = doc.find(QStringLiteral("reference_ids"))) {
        if (!refs->isArray() || refs->toArray().isEmpty())
            return malformed("clinical_resource_reference_ids_invalid");
        for (const JsonValue& ref : refs->toArray()) {
            if (!ref.isString())
                return malformed("clinical_resource_reference_ids_invalid");
            if (!isIdentifier(*ref.stringPtr()))
                return R::malformed(kIdentifierInvalid);
            e.referenceIds.append(*ref.stringPtr());
        }
    }

    const JsonValue* payload = doc.find(QStringLiteral("payload"));
    if (!payload || !payload->isObject())
        return malformed("clinical_resource_payload_shape_invalid");

    const ClinicalResourceSupport* support = _supportFor(e.moduleId, e.schemaName, e.schemaVersion);
    // Empty for a scope type this code does not know, which the comparisons below treat as neither
    // patient nor clinic.
    const std::optional<ClinicalResourceScopeType> parsedScope = ClinicalResourceScopeTypes::tryParseWire(*scopeType);
    bool hasExtension = false;
    // One top-level member outside the envelope's names is enough to make the document
    // unsupported, even when a support row matches, because its meaning is unknown here.
    for (const auto& member : doc)
        if (!envelopeKeys().contains(member.first))
            hasExtension = true;
    const bool supported = support && parsedScope && support->acceptsEventKind(e.eventKind) && !hasExtension;

    // Unsupported documents are checked as well, but with the default bound and no long-string
    // fields, since no row vouches for wider limits.
    if (supported)
        validateJsonValue(doc, support->longStringFields(), support->maxCollectionItems());
    else
        validateJsonValue(doc, {}, DefaultCollectionBound);
    // Measures the payload's own canonical bytes; the envelope limit covers the whole document
    // separately. The exception is caught in decodeUtf8 and becomes the bounds code.
    if (SyncCanonicalJson::encodeUtf8(*payload).size() > MaxPayloadBytes)
        fail("clinical_resource_payload_too_large");

    // From here on the checks also apply to unsupported documents, so one that belongs to another
    // tenant is malformed and not merely unsupported.
    if (_expectedTenantNamespace && e.tenantNamespace != *_expectedTenantNamespace)
        return malformed("clinical_resource_tenant_mismatch");
    // A missing patient_id differs from any scope id, so a patient-scoped resource must name its
    // patient, and it must be the same one.
    if (parsedScope == ClinicalResourceScopeType::patient && e.patientId != e.scope.id)
        return malformed("clinical_resource_patient_scope_invalid");
    // A clinic's scope is the tenant itself, so the two identifiers have to be equal.
    if (parsedScope == ClinicalResourceScopeType::clinic && e.scope.id != e.tenantNamespace)
        return malformed("clinical_resource_clinic_scope_invalid");

    const QString hash = contentHash(utf8);
    // The caller still gets the document, its text and its hash, so it can keep what it cannot
    // interpret. The typed envelope is dropped, as its scope type and payload have not been set.
    if (!supported)
        return R::unsupported(doc, text, hash);
    // Dereferencing is sound because supported already requires a parsed scope.
    e.scope.type = *parsedScope;
    e.payload = payload->toObject();  // already a frozen canonical snapshot
    return R::supported(std::move(e), doc, text, hash);
}
