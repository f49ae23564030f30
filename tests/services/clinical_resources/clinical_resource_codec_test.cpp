/*
 * Checks the clinical resource codec against JSON envelopes built from shared fixtures: which
 * texts are supported, unsupported or refused, and with which code. Expected bytes and hashes in
 * the corpus test come from a separate writer in this code, so the codec's encoder isn't judged by
 * its own output. The other tests start from a fixture envelope, change one part of it and read
 * the decode result. A bad document comes back as a code in that result, whereas a bad support
 * configuration or bad extension text is expected to throw. Size and count limits are tried at the
 * bound and one step past it.
 */
#include "clinical_resource_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "support/thrown_message.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <functional>

using namespace clinical_resource_test;

namespace {

// Gives lowercase hex, and the tests compare it as text with the codec's content hash, so letter
// case matters as well as the digest.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A second canonical writer, written from the rules of the canonical text (keys by UTF-16
// code unit, no blanks, the fixed escape set, integers and reals apart), sharing no code with
// the application's encoder.
class IndependentWriter {
public:
    // Builds the whole text as UTF-16 and converts it once at the end. The two halves of a
    // surrogate pair are appended separately, and they become one four-byte UTF-8 character only
    // if the conversion happens after both are in place.
    static QByteArray write(const JsonValue& v)
    {
        QString out;
        put(out, v);
        return out.toUtf8();
    }

private:
    // Walks UTF-16 code units, not characters. That is enough because the characters that need
    // escaping are single units below 0x80; the rest is copied through unchanged.
    static void putString(QString& out, const QString& s)
    {
        out += u'"';
        for (qsizetype i = 0; i < s.size(); ++i) {
            const char16_t c = s[i].unicode();
            switch (c) {
            case u'"': out += QStringLiteral("\\\""); break;
            case u'\\': out += QStringLiteral("\\\\"); break;
            case 0x08: out += QStringLiteral("\\b"); break;
            case 0x09: out += QStringLiteral("\\t"); break;
            case 0x0A: out += QStringLiteral("\\n"); break;
            case 0x0C: out += QStringLiteral("\\f"); break;
            case 0x0D: out += QStringLiteral("\\r"); break;
            default:
                if (c < 0x20)
                    out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
                else
                    out += QChar(c);
            }
        }
        out += u'"';
    }
    // Recurses through arrays and objects and appends to one shared string. The value's own type
    // picks the spelling, so integer 1 gives 1 while real 1.0 gives 1.0, and the two can't be
    // mistaken for each other in the text.
    static void put(QString& out, const JsonValue& v)
    {
        switch (v.type()) {
        case JsonValue::Type::Null: out += QStringLiteral("null"); break;
        case JsonValue::Type::Bool: out += v.toBool() ? QStringLiteral("true") : QStringLiteral("false"); break;
        case JsonValue::Type::Integer: out += QString::number(v.toInteger()); break;
        case JsonValue::Type::Real: {
            // Without a format argument std::to_chars gives the shortest digits that read back as
            // the same double, which fit well within 64 characters. It writes no terminator, so
            // the length has to come from r.ptr.
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.toReal());
            QString t = QString::fromLatin1(buf, r.ptr - buf);
            // ECMAScript writes the exponent without leading zeros: 1e-7, 1e+21.
            if (const qsizetype e = t.indexOf(u'e'); e >= 0) {
                // Skips the letter e and the sign that std::to_chars puts after it. For 1e-07 the
                // index of e is 1, so digits is 3; the zero there is removed and 1e-7 remains.
                // Stopping before the last character keeps at least one exponent digit.
                qsizetype digits = e + 2;
                while (digits < t.size() - 1 && t[digits] == u'0')
                    t.remove(digits, 1);
            }
            // A whole real such as 100.0 comes out of std::to_chars as 100, which would read back
            // as an integer. Adding .0 keeps its kind; a text with an exponent already shows that
            // it is a real.
            if (!t.contains(u'.') && !t.contains(u'e'))
                t += QStringLiteral(".0");
            out += t;
            break;
        }
        case JsonValue::Type::String: putString(out, v.toString()); break;
        case JsonValue::Type::Array: {
            out += u'[';
            bool first = true;
            // Elements keep their given order, since order carries meaning in an array; only
            // object keys are sorted.
            for (const JsonValue& e : v.toArray()) {
                if (!first)
                    out += u',';
                first = false;
                put(out, e);
            }
            out += u']';
            break;
        }
        case JsonValue::Type::Object: {
            // Sorts a copy of the members, so the value being written is left unchanged.
            std::vector<std::pair<QString, JsonValue>> members(v.toObject().begin(), v.toObject().end());
            // Compares raw UTF-16 units, with no locale or case folding. In the corpus payload
            // Zeta (0x5A) therefore comes before big (0x62), and the key starting with ü (0xFC)
            // comes last. A locale-aware comparison could give another order and make the byte
            // comparisons fail.
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
                return std::lexicographical_compare(a.first.utf16(), a.first.utf16() + a.first.size(), b.first.utf16(),
                                                    b.first.utf16() + b.first.size());
            });
            out += u'{';
            for (size_t i = 0; i < members.size(); ++i) {
                if (i)
                    out += u',';
                putString(out, members[i].first);
                out += u':';
                put(out, members[i].second);
            }
            out += u'}';
            break;
        }
        }
    }
};

// Resources covering every envelope key, every JSON kind, escapes and Hindi text.
std::vector<std::pair<const char*, JsonObject>> corpus()
{
    const QString hindi = QStringLiteral("दाँत में दर्द, मसूड़ों से खून — रोगी ने बताया");
    // A Devanagari id makes the identifier rules and the hash run over multi-byte text, not only
    // over ASCII.
    JsonObject full = findingEnvelope(QStringLiteral("रोगी-संसाधन-१"));
    full.insert(QStringLiteral("parent_resource_id"), QStringLiteral("parent-1"));
    full.insert(QStringLiteral("root_resource_id"), QStringLiteral("root-1"));
    full.insert(QStringLiteral("correction_of_id"), QStringLiteral("res-0"));
    full.insert(QStringLiteral("supersedes_id"), QStringLiteral("res-00"));
    // Unsorted, with b twice: the decoded text must match the input byte for byte, so a codec that
    // sorted the list or dropped duplicates would fail here.
    full.insert(QStringLiteral("reference_ids"), JsonArray{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")});
    full.insert(QStringLiteral("deleted_at"), QStringLiteral("2025-12-31T23:59:59.999999Z"));
    full.insert(QStringLiteral("event_kind"), QStringLiteral("corrected"));
    // Each member aims at a spelling rule: the string with the escapes, -42 against 100.0 for
    // integers and reals, 1e-7 for the exponent, and 9007199254740991 (2^53 - 1), the top of the
    // range in which a double holds every integer exactly. The keys are listed out of order so
    // that sorting is exercised as well.
    full.insert(QStringLiteral("payload"),
                JsonObject{{QStringLiteral("note"), hindi},
                           {QStringLiteral("escapes"), QStringLiteral("quote\" back\\ slash/ tab\t nl\n cr\r ff\f bs\b ctl\x01 del\x7f")},
                           {QStringLiteral("emoji"), QStringLiteral("🦷")},
                           {QStringLiteral("n"), JsonValue()},
                           {QStringLiteral("flag"), true},
                           {QStringLiteral("off"), false},
                           {QStringLiteral("count"), -42},
                           {QStringLiteral("big"), 9007199254740991LL},
                           {QStringLiteral("ratio"), 2.5},
                           {QStringLiteral("whole"), 100.0},
                           {QStringLiteral("tiny"), 1e-7},
                           {QStringLiteral("Zeta"), JsonArray{JsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), JsonArray{}}}, JsonObject{}}},
                           {QStringLiteral("ünï"), QStringLiteral("é")}});
    // Clinic scope changes three things together: the scope type, a scope id equal to the tenant
    // the codec is built with, and no patient_id. The refusal table shows that changing the scope
    // type alone isn't enough.
    JsonObject clinic = findingEnvelope(QStringLiteral("clinic-1"));
    clinic.insert(QStringLiteral("scope_type"), QStringLiteral("clinic"));
    clinic.insert(QStringLiteral("scope_id"), QStringLiteral("tenant-a"));
    clinic.remove(QStringLiteral("patient_id"));
    JsonObject exam = findingEnvelope(QStringLiteral("exam-1"));
    exam.insert(QStringLiteral("module_id"), QStringLiteral("dental.periodontal"));
    exam.insert(QStringLiteral("schema_name"), QStringLiteral("dental.periodontal_exam.v1"));
    exam.insert(QStringLiteral("event_kind"), QStringLiteral("finalized"));
    // Such a long string is accepted only because this schema lets the field named note exceed the
    // ordinary 8,192-byte limit. Under another field name the same text would be refused, and the
    // repeat count must keep it within 65,536 bytes.
    exam.insert(QStringLiteral("payload"), JsonObject{{QStringLiteral("note"), hindi.repeated(300)}});  // > 8,192 bytes
    JsonObject estimate = findingEnvelope(QStringLiteral("est-1"));
    estimate.insert(QStringLiteral("module_id"), QStringLiteral("dental.finance"));
    estimate.insert(QStringLiteral("schema_name"), QStringLiteral("dental.estimate_snapshot.v1"));
    // A version other than 1 checks that the supported versions belong to the schema's support
    // row. The entry is expected to decode as supported, so that row has to list version 3.
    estimate.insert(QStringLiteral("schema_version"), 3);
    estimate.insert(QStringLiteral("event_kind"), QStringLiteral("shared"));
    estimate.insert(QStringLiteral("scope_type"), QStringLiteral("household"));
    estimate.insert(QStringLiteral("scope_id"), QStringLiteral("house-9"));
    // The unknown key makes this entry unsupported but not malformed. Its nested Hindi key and
    // value must still survive into the canonical text, the hash and the stored row.
    JsonObject extended = with(findingEnvelope(QStringLiteral("ext-1")), QStringLiteral("x_origin"),
                               JsonObject{{QStringLiteral("तंत्र"), QStringLiteral("पुराना")}});
    return {{"full", full}, {"clinic", clinic}, {"long_note", exam}, {"estimate_v3", estimate}, {"extension", extended}};
}

} // namespace

// Sends each corpus entry through both forms: wire bytes to decode result, then result document to
// storage row and back. The independent writer supplies the expected bytes at each stage, so a
// mistake shared by the codec's reader and writer would still show up.
TEST(ClinicalResourceCodec, IndependentWriterAgreesOnCorpusInWireAndStorageForm)
{
    const ClinicalResourceCodec codec = dentalCodec(QStringLiteral("tenant-a"));
    for (const auto& [name, envelope] : corpus()) {
        SCOPED_TRACE(name);
        const QByteArray wire = IndependentWriter::write(envelope);
        const ClinicalResourceDecodeResult result = codec.decodeUtf8(wire);
        // The assertion ends the whole test at the first malformed entry, so later entries aren't
        // tried. The code is printed because it names the rule that refused the text.
        ASSERT_FALSE(result.isMalformed()) << result.code().toStdString();
        // Wrapping the name in QByteArray compares its characters; two const char pointers would
        // be compared by address.
        EXPECT_EQ(result.isSupported(), QByteArray(name) != "extension");
        EXPECT_EQ(result.canonicalText().toUtf8(), wire);
        EXPECT_EQ(result.contentHash(), sha256(wire));
        // The typed envelope is read only for a supported result. The unsupported entry is checked
        // through its canonical text, hash and document instead.
        if (result.isSupported()) {
            EXPECT_EQ(SyncCanonicalJson::encodeUtf8(result.envelope().toJson()), wire);
        }

        const SyncStoredRow row = ClinicalResourceStorageCodec::storageRow(result.document());
        // The row holds the payload as a JSON string whose content is itself canonical JSON, so
        // the string is unwrapped before its bytes are compared.
        EXPECT_EQ(row.value(QStringLiteral("payload_json")).json().toString().toUtf8(),
                  IndependentWriter::write(envelope.value(QStringLiteral("payload"))));
        const JsonValue* refs = envelope.find(QStringLiteral("reference_ids"));
        // A missing reference_ids key must give a null column, not the text of an empty list. That
        // keeps absence visible, and the wire form refuses an empty list.
        EXPECT_EQ(row.value(QStringLiteral("reference_ids_json")).json(),
                  refs ? JsonValue(QString::fromUtf8(IndependentWriter::write(*refs))) : JsonValue());
        EXPECT_EQ(row.value(QStringLiteral("content_hash")).json().toString(), sha256(wire));
        // Rebuilding the envelope from the row must give back the original wire bytes, otherwise
        // the stored content hash would no longer describe the row.
        EXPECT_EQ(ClinicalResourceStorageCodec::canonicalEnvelope(row), wire);
        // A second codec object reads the row and must reach the same kind, so an unsupported
        // document stays unsupported after storage instead of turning malformed.
        EXPECT_EQ(dentalStorage().decodeRow(row).kind(), result.kind());
    }
}

TEST(ClinicalResourceCodec, SupportedEnvelopeCarriesItsFieldsAndFrozenPayload)
{
    const QString wire = text(findingEnvelope());
    const ClinicalResourceDecodeResult r = dentalCodec(QStringLiteral("tenant-a")).decode(wire);
    ASSERT_TRUE(r.isSupported()) << r.code().toStdString();
    const ClinicalResourceEnvelope& e = r.envelope();
    EXPECT_EQ(e.scope.type, ClinicalResourceScopeType::patient);
    EXPECT_EQ(e.patientId, QStringLiteral("P1001"));
    // All six fractional digits must survive, and 29 February is valid because 2024 is a leap
    // year. The refusal table has the same day in 2023 as its counterpart.
    EXPECT_EQ(e.createdAt.toIsoMicros(), QStringLiteral("2024-02-29T10:15:30.123456Z"));
    // An absent list reads as an empty one in the typed envelope, although an explicit empty array
    // on the wire is refused.
    EXPECT_TRUE(e.referenceIds.isEmpty());
    EXPECT_FALSE(e.deletedAt);
    EXPECT_TRUE(e.payload.isFrozen());
    EXPECT_EQ(r.canonicalText(), wire);
}

TEST(ClinicalResourceCodec, ExtensionKeyDecodesAsUnsupportedWithTheWholeDocument)
{
    // Both the key and its array value are unknown to the envelope, so comparing the whole
    // document shows that nothing was dropped or reshaped.
    const JsonObject doc = with(findingEnvelope(), QStringLiteral("vendor_extra"), JsonArray{1, QStringLiteral("x")});
    const ClinicalResourceDecodeResult r = dentalCodec().decode(text(doc));
    ASSERT_TRUE(r.isUnsupported());
    EXPECT_EQ(SyncCanonicalJson::encode(r.document()), text(doc));
    EXPECT_EQ(r.contentHash(), sha256(text(doc).toUtf8()));
    // A schema without a support row is unsupported too; so is a scope type nobody knows.
    EXPECT_TRUE(dentalCodec().decode(text(with(findingEnvelope(), QStringLiteral("schema_name"),
                                                  QStringLiteral("dental.imaging_derivation.v1")))).isUnsupported());
    EXPECT_TRUE(dentalCodec().decode(text(with(findingEnvelope(), QStringLiteral("scope_type"),
                                                  QStringLiteral("galaxy")))).isUnsupported());
    EXPECT_TRUE(dentalCodec().decode(text(with(findingEnvelope(), QStringLiteral("event_kind"),
                                                  QStringLiteral("filed")))).isUnsupported());
}

// Runs a table of texts through one codec bound to tenant-a and compares only the result code. The
// codes are exact strings, so a case also fixes which check reports a fault when several could
// apply.
TEST(ClinicalResourceCodec, RefusalsCarryTheirCodes)
{
    const auto e = [](const char* key, JsonValue value) { return text(with(findingEnvelope(), QString::fromLatin1(key), std::move(value))); };
    const auto payload = [&](JsonObject p) { return e("payload", std::move(p)); };
    // The envelope is level 1 and the payload level 2: n arrays inside it reach level 2 + n.
    const auto nested = [](int n) {
        // Starts with one empty array and wraps it n - 1 times. With n = 14 the innermost array is
        // at level 16 and is accepted; with n = 15 it reaches level 17 and is refused.
        JsonValue v = JsonArray{};
        for (int i = 1; i < n; ++i)
            v = JsonArray{v};
        return v;
    };
    const QString base = text(findingEnvelope());
    // Still valid JSON with the same content, but the blank after the colon breaks the canonical
    // form.
    QString spaced = base;
    spaced.replace(QStringLiteral("\"id\":"), QStringLiteral("\"id\": "));
    // Moves the first member to the end, just before the closing brace. The members are the same
    // and only the key order is wrong. The replacement depends on the fixture's text starting with
    // exactly this key and value.
    QString reordered = base;
    reordered.replace(QStringLiteral("{\"actor_device_id\":\"device-1\","), QStringLiteral("{"));
    reordered.insert(reordered.size() - 1, QStringLiteral(",\"actor_device_id\":\"device-1\""));
    // This letter is one UTF-16 unit but three UTF-8 bytes, so 128 of them make 384 bytes.
    // Accepting 128 and refusing 129 shows that the identifier limit isn't counted in bytes.
    const QString id128 = QString(128, u'ब');
    JsonObject household = with(findingEnvelope(), QStringLiteral("scope_type"), QStringLiteral("household"));
    household.insert(QStringLiteral("scope_id"), QStringLiteral("anything"));
    // Changes only the scope type. The fixture's scope_id and patient_id stay in place, which is
    // what the clinic scope check refuses.
    JsonObject clinic = with(findingEnvelope(), QStringLiteral("scope_type"), QStringLiteral("clinic"));

    struct Case {
        const char* name;
        QString text;
        const char* code;  // "" for accepted
    };
    // Neighbouring rows mark where a rule stops. "c:.." and "a/..\b" are refused as paths, but
    // "wait.. then a/b" passes because no whole segment is two dots. "%2E%2E/secret" decodes to
    // "../secret" and is refused, while undecodable percent signs are plain text. An unknown
    // schema with the wrong tenant reports the tenant mismatch, so that check isn't skipped for
    // unsupported documents.
    const Case cases[] = {
        {"spaced", spaced, "clinical_resource_json_noncanonical"},
        {"reordered", reordered, "clinical_resource_json_noncanonical"},
        {"not json", QStringLiteral("{\"id\":1,}"), "clinical_resource_json_invalid"},
        {"array", QStringLiteral("[]"), "clinical_resource_shape_invalid"},
        {"too deep", QString(17, u'[') + QString(17, u']'), "clinical_resource_wire_invalid"},
        {"depth 16", payload({{QStringLiteral("d"), nested(14)}}), ""},
        {"depth 17", payload({{QStringLiteral("d"), nested(15)}}), "clinical_resource_wire_invalid"},
        {"lone surrogate", e("id", QString(QChar(0xD800))), "clinical_resource_wire_invalid"},
        {"null patient", e("patient_id", JsonValue()), "clinical_resource_optional_null_invalid"},
        {"null deleted", e("deleted_at", JsonValue()), "clinical_resource_optional_null_invalid"},
        {"no patient", text(without(findingEnvelope(), QStringLiteral("patient_id"))), "clinical_resource_patient_scope_invalid"},
        {"other patient", e("patient_id", QStringLiteral("P2")), "clinical_resource_patient_scope_invalid"},
        {"empty refs", e("reference_ids", JsonArray{}), "clinical_resource_reference_ids_invalid"},
        {"refs number", e("reference_ids", JsonArray{1}), "clinical_resource_reference_ids_invalid"},
        {"refs object", e("reference_ids", JsonObject{}), "clinical_resource_reference_ids_invalid"},
        {"refs untrimmed", e("reference_ids", JsonArray{QStringLiteral(" a")}), "clinical_resource_identifier_invalid"},
        {"refs repeated", e("reference_ids", JsonArray{QStringLiteral("a"), QStringLiteral("a")}), ""},
        {"id 128", e("id", id128), ""},
        {"id 129", e("id", id128 + u'ब'), "clinical_resource_identifier_invalid"},
        {"id trailing space", e("id", QStringLiteral("res ")), "clinical_resource_identifier_invalid"},
        {"id nbsp", e("id", QStringLiteral("res\u00a0")), "clinical_resource_identifier_invalid"},
        {"id number", e("id", 7), "clinical_resource_identifier_invalid"},
        {"no actor", text(without(findingEnvelope(), QStringLiteral("actor_user_id"))), "clinical_resource_identifier_invalid"},
        {"version 0", e("schema_version", 0), "clinical_resource_schema_version_invalid"},
        {"version real", e("schema_version", 1.0), "clinical_resource_schema_version_invalid"},
        {"millis", e("created_at", QStringLiteral("2024-02-29T10:15:30.123Z")), "clinical_resource_timestamp_invalid"},
        {"feb 29 2023", e("created_at", QStringLiteral("2023-02-29T10:15:30.123456Z")), "clinical_resource_timestamp_invalid"},
        {"feb 30", e("recorded_at", QStringLiteral("2024-02-30T10:15:30.123456Z")), "clinical_resource_timestamp_invalid"},
        {"offset", e("created_at", QStringLiteral("2024-02-29T10:15:30.123456+05:30")), "clinical_resource_timestamp_invalid"},
        {"year 0", e("created_at", QStringLiteral("0000-01-01T00:00:00.000000Z")), "clinical_resource_timestamp_invalid"},
        {"year 1", e("created_at", QStringLiteral("0001-01-01T00:00:00.000000Z")), ""},
        {"bad deleted", e("deleted_at", QStringLiteral("2024-13-01T00:00:00.000000Z")), "clinical_resource_timestamp_invalid"},
        {"payload array", e("payload", JsonArray{}), "clinical_resource_payload_shape_invalid"},
        {"tenant mismatch", e("tenant_namespace", QStringLiteral("tenant-b")), "clinical_resource_tenant_mismatch"},
        {"unsupported other tenant",
         text(with(with(findingEnvelope(), QStringLiteral("schema_name"), QStringLiteral("dental.unknown.v1")),
                   QStringLiteral("tenant_namespace"), QStringLiteral("tenant-b"))),
         "clinical_resource_tenant_mismatch"},
        {"clinic scope other id", text(clinic), "clinical_resource_clinic_scope_invalid"},
        {"household any id", text(household), ""},
        {"binary field name", payload({{QStringLiteral("Image_Base64"), QStringLiteral("AAAA")}}), "clinical_resource_binary_forbidden"},
        {"binary blob name", payload({{QStringLiteral("scan.blob"), QStringLiteral("x")}}), "clinical_resource_binary_forbidden"},
        {"data uri", payload({{QStringLiteral("img"), QStringLiteral("DATA:image/png;BASE64,AAAA")}}), "clinical_resource_binary_forbidden"},
        {"absolute path", payload({{QStringLiteral("p"), QStringLiteral("/etc/passwd")}}), "clinical_resource_path_unsafe"},
        {"backslash path", payload({{QStringLiteral("p"), QStringLiteral("\\\\server\\share")}}), "clinical_resource_path_unsafe"},
        {"drive path", payload({{QStringLiteral("p"), QStringLiteral("C:/x")}}), "clinical_resource_path_unsafe"},
        {"drive dots", payload({{QStringLiteral("p"), QStringLiteral("c:..")}}), "clinical_resource_path_unsafe"},
        {"escaping segment", payload({{QStringLiteral("p"), QStringLiteral("a/..\\b")}}), "clinical_resource_path_unsafe"},
        {"file url", payload({{QStringLiteral("p"), QStringLiteral("File:///x")}}), "clinical_resource_path_unsafe"},
        {"encoded escape", payload({{QStringLiteral("p"), QStringLiteral("%2E%2E/secret")}}), "clinical_resource_path_unsafe"},
        {"undecodable percent", payload({{QStringLiteral("p"), QStringLiteral("50%ab%zz")}}), ""},
        {"dots in text", payload({{QStringLiteral("p"), QStringLiteral("wait.. then a/b")}}), ""},
        {"string 8192", payload({{QStringLiteral("s"), QString(8192, u'x')}}), ""},
        {"string 8193", payload({{QStringLiteral("s"), QString(8193, u'x')}}), "clinical_resource_bounds_invalid"},
        {"key 129", payload({{QString(129, u'k'), 1}}), "clinical_resource_bounds_invalid"},
        {"empty key", payload({{QString(), 1}}), "clinical_resource_bounds_invalid"},
    };
    const ClinicalResourceCodec codec = dentalCodec(QStringLiteral("tenant-a"));
    for (const Case& c : cases) {
        const ClinicalResourceDecodeResult r = codec.decode(c.text);
        EXPECT_EQ(r.code().toStdString(), c.code) << c.name;
    }
}

TEST(ClinicalResourceCodec, CollectionAndLongStringBoundsFollowTheSupportRow)
{
    // dental.provider_profile.v1 holds at most 32 members per collection and no long strings;
    // dental.periodontal_exam.v1 lets "note" reach 65,536 bytes.
    JsonObject profile = with(findingEnvelope(), QStringLiteral("module_id"), QStringLiteral("dental.providers"));
    // Module, schema name and event kind are set together because they have to fit one support
    // row. An event kind the row doesn't list would make the result unsupported, and the size
    // check for 32 members would fail for the wrong reason.
    profile.insert(QStringLiteral("schema_name"), QStringLiteral("dental.provider_profile.v1"));
    profile.insert(QStringLiteral("event_kind"), QStringLiteral("configured"));
    const auto list = [](int n) {
        JsonArray a;
        for (int i = 0; i < n; ++i)
            a.append(i);
        return a;
    };
    const ClinicalResourceCodec codec = dentalCodec();
    EXPECT_TRUE(codec.decode(text(with(profile, QStringLiteral("payload"), JsonObject{{QStringLiteral("l"), list(32)}}))).isSupported());
    EXPECT_EQ(codec.decode(text(with(profile, QStringLiteral("payload"), JsonObject{{QStringLiteral("l"), list(33)}}))).code(),
              QStringLiteral("clinical_resource_bounds_invalid"));
    // The same 33 items under a schema without a row are held to the default bound of 256.
    EXPECT_TRUE(codec.decode(text(with(with(profile, QStringLiteral("schema_name"), QStringLiteral("dental.x.v1")),
                                       QStringLiteral("payload"), JsonObject{{QStringLiteral("l"), list(33)}})))
                    .isUnsupported());

    JsonObject exam = with(findingEnvelope(), QStringLiteral("module_id"), QStringLiteral("dental.periodontal"));
    exam.insert(QStringLiteral("schema_name"), QStringLiteral("dental.periodontal_exam.v1"));
    exam.insert(QStringLiteral("event_kind"), QStringLiteral("finalized"));
    // The text is ASCII, so the character count equals the byte count. It sits inside an array to
    // show that the limit follows the field name down to the elements.
    const auto note = [&](const char* field, int bytes) {
        return text(with(exam, QStringLiteral("payload"),
                         JsonObject{{QString::fromLatin1(field), JsonArray{QString(bytes, u'n')}}}));
    };
    EXPECT_TRUE(codec.decode(note("note", 65536)).isSupported());          // list elements inherit the field
    // One byte past the long limit gives the wire code, while 8,193 bytes in an ordinary field
    // gives the bounds code. Callers that tell codes apart see two different refusals for strings
    // that are too long.
    EXPECT_EQ(codec.decode(note("note", 65537)).code(), QStringLiteral("clinical_resource_wire_invalid"));
    EXPECT_EQ(codec.decode(note("other", 8193)).code(), QStringLiteral("clinical_resource_bounds_invalid"));
}

TEST(ClinicalResourceCodec, SizeLimitsAtTheirBoundAndOnePast)
{
    const ClinicalResourceCodec codec = dentalCodec();
    // The payload's canonical JSON at exactly 262,144 bytes, then one more.
    const auto withPayloadBytes = [](qsizetype bytes) {
        JsonArray chunks;
        JsonObject p{{QStringLiteral("c"), chunks}};
        const qsizetype overhead = SyncCanonicalJson::encodeUtf8(p).size();  // {"c":[]}
        qsizetype left = bytes - overhead;
        while (left > 0) {
            // The first string costs two extra bytes for its quotes, later ones three because of
            // the comma. Staying at 8,000 characters keeps each string under the 8,192-byte limit,
            // so only the total size can cause the refusal.
            const qsizetype take = std::min<qsizetype>(8000, left - (chunks.isEmpty() ? 2 : 3));
            chunks.append(QString(take, u'x'));
            // The array has already grown here, so a size of 1 marks the first string; the line
            // above asks the same question before the append.
            left -= take + (chunks.size() == 1 ? 2 : 3);
        }
        // Puts the filled list in place of the empty one that was measured.
        p.insert(QStringLiteral("c"), chunks);
        return p;
    };
    const JsonObject atLimit = withPayloadBytes(ClinicalResourceCodec::MaxPayloadBytes);
    // Confirms the arithmetic of the helper first. If the size were off by a byte, the decode
    // check after it would no longer test the limit.
    ASSERT_EQ(SyncCanonicalJson::encodeUtf8(atLimit).size(), ClinicalResourceCodec::MaxPayloadBytes);
    EXPECT_TRUE(codec.decode(text(with(findingEnvelope(), QStringLiteral("payload"), atLimit))).isSupported());
    const JsonObject over = withPayloadBytes(ClinicalResourceCodec::MaxPayloadBytes + 1);
    ASSERT_EQ(SyncCanonicalJson::encodeUtf8(over).size(), ClinicalResourceCodec::MaxPayloadBytes + 1);
    EXPECT_EQ(codec.decode(text(with(findingEnvelope(), QStringLiteral("payload"), over))).code(),
              QStringLiteral("clinical_resource_bounds_invalid"));

    // The whole envelope at exactly 327,680 bytes passes the size test (its extension key
    // makes it unsupported); one byte more is too large.
    const auto envelopeOfBytes = [&](qsizetype bytes) {
        // The payload is already at its own maximum, so the padding has to go outside it, under an
        // extension key. The measured size includes that key and its empty brackets, leaving only
        // the strings to count.
        JsonObject e = with(findingEnvelope(), QStringLiteral("payload"), atLimit);
        JsonArray pad;
        e.insert(QStringLiteral("x_pad"), pad);
        qsizetype left = bytes - SyncCanonicalJson::encodeUtf8(e).size();
        while (left > 0) {
            const qsizetype take = std::min<qsizetype>(8000, left - (pad.isEmpty() ? 2 : 3));
            pad.append(QString(take, u'y'));
            left -= take + (pad.size() == 1 ? 2 : 3);
        }
        e.insert(QStringLiteral("x_pad"), pad);
        return text(e);
    };
    const QString exact = envelopeOfBytes(ClinicalResourceCodec::MaxEnvelopeBytes);
    ASSERT_EQ(exact.toUtf8().size(), ClinicalResourceCodec::MaxEnvelopeBytes);
    // Unsupported is the passing outcome here: the text got through the size check and was
    // classified by its extra key.
    EXPECT_TRUE(codec.decode(exact).isUnsupported());
    const QString past = envelopeOfBytes(ClinicalResourceCodec::MaxEnvelopeBytes + 1);
    ASSERT_EQ(past.toUtf8().size(), ClinicalResourceCodec::MaxEnvelopeBytes + 1);
    EXPECT_EQ(codec.decode(past).code(), QStringLiteral("clinical_resource_envelope_too_large"));
}

// Uses a valid document throughout, so the only possible cause of an exception is the
// configuration. Construction and decoding happen in the same lambda, so the test accepts a throw
// from either.
TEST(ClinicalResourceCodec, InvalidSupportConfigurationThrowsOnEveryDecode)
{
    const auto row = [](int bound, QList<std::int64_t> versions, QStringList kinds, QString module = QStringLiteral("m"),
                        QStringList longFields = {}) {
        return ClinicalResourceSupport(module, QStringLiteral("s"), versions, kinds, bound, longFields);
    };
    const QString wire = text(findingEnvelope());
    // A bound outside 1 to 1000 raises ArgumentError, a different type from the FormatError of the
    // table below. That table uses the bounds 1 and 1000, and its rows are reported for their
    // other faults.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalResourceCodec({row(0, {1}, {QStringLiteral("k")})}).decode(wire); }),
              QStringLiteral("Must be between 1 and 1000."));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { ClinicalResourceCodec({row(1001, {1}, {QStringLiteral("k")})}).decode(wire); }),
              QStringLiteral("Must be between 1 and 1000."));
    struct Case {
        ClinicalResourceSupport support;
        const char* code;
    };
    // Each row breaks one part of the configuration: an untrimmed module or event kind, an empty
    // version or event list, a version below 1 beside a valid one, or an unusable long-field name.
    const Case cases[] = {
        {row(1000, {1}, {QStringLiteral("k")}, QStringLiteral(" m")), "clinical_resource_identifier_invalid"},
        {row(1, {}, {QStringLiteral("k")}), "clinical_resource_support_version_invalid"},
        {row(1, {0, 1}, {QStringLiteral("k")}), "clinical_resource_support_version_invalid"},
        {row(1, {1}, {}), "clinical_resource_support_event_invalid"},
        {row(1, {1}, {QStringLiteral("k ")}), "clinical_resource_identifier_invalid"},
        {row(1, {1}, {QStringLiteral("k")}, QStringLiteral("m"), {QString()}), "clinical_resource_key_invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceCodec({c.support}).decode(wire); }).toStdString(), c.code);
    // The tenant argument is checked as an identifier too, even when the support table is the
    // regular dental one.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), QStringLiteral("")).decode(wire);
              }),
              QStringLiteral("clinical_resource_identifier_invalid"));
}

TEST(ClinicalResourceCodec, ExtensionDecoderRefusesShadowsAndNoncanonicalText)
{
    using C = ClinicalResourceCodec;
    // No extension text at all is valid and means no extensions.
    EXPECT_TRUE(C::decodeOpaqueExtensions(std::nullopt).isEmpty());
    EXPECT_EQ(C::decodeOpaqueExtensions(QStringLiteral("{\"a\":1,\"b\":[true]}")).size(), 2);
    // Returns the message of the thrown FormatError, which is the bare code, so the checks below
    // can compare it as a string.
    const auto code = [](const char* t) {
        return thrownMessage<FormatError>([&] { C::decodeOpaqueExtensions(QString::fromUtf8(t)); }).toStdString();
    };
    // Valid JSON that isn't an object gets the extension code, unlike broken JSON, which keeps the
    // reader's own code.
    EXPECT_EQ(code("[1]"), "clinical_resource_extensions_invalid");
    EXPECT_EQ(code("7"), "clinical_resource_extensions_invalid");
    // Text that is not JSON at all fails with the JSON reader's own code.
    EXPECT_EQ(code("nope"), "json_literal_invalid");
    EXPECT_EQ(code("{\"a\":}"), "json_unexpected_character");
    EXPECT_EQ(code("{\"a\":1}x"), "json_unexpected_character");
    // An extension may not reuse an envelope key: merged back into the document, it would compete
    // with the real payload.
    EXPECT_EQ(code("{\"payload\":{}}"), "clinical_resource_extensions_shadow");
    EXPECT_EQ(code("{\"\":1}"), "clinical_resource_key_invalid");
    // The same canonical rules apply as for an envelope: b before a is refused for key order, and
    // the next case for its blank.
    EXPECT_EQ(code("{\"b\":1,\"a\":1}"), "clinical_resource_extensions_noncanonical");
    EXPECT_EQ(code("{\"a\": 1}"), "clinical_resource_extensions_noncanonical");
    // Extension values also go through the path check, so an unknown key can't carry a path that
    // the payload would refuse.
    EXPECT_EQ(code("{\"a\":\"/etc/x\"}"), "clinical_resource_path_unsafe");
}
