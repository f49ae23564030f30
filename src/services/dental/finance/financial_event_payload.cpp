/*
 * Reads the JSON payload of a ledger entry and enforces the rules that tie its kind, amount and
 * links together. fromPayload checks the key set and the JSON types, copies the values into Fields
 * and hands them to the constructor, which checks the values themselves. Code that fills Fields
 * directly meets the same value rules, because they live in the constructor. The first rule broken
 * decides the code, so the order of the checks is part of the behaviour.
 */
#include "services/dental/finance/financial_event_payload.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/finance/financial_event_resource_types.h"
#include "services/dental/finance/finance_value.h"
#include "services/dental/finance/money_amount.h"
#include "services/sync/sync_canonical_json.h"

#include <QHash>
#include <QSet>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// The nullable references in the order they are read and checked, with their codes.
struct Reference {
    const char* key;
    const char* code;
    std::optional<QString> FinancialEventPayload::Fields::*field;
};

// Read twice: fromPayload uses it to check types and fill the fields, the constructor to check the
// texts. A wrong type and a bad identifier in one field thus give the same code, and the first bad
// row wins.
const Reference kReferences[] = {
    {"method", "financial_event_method_invalid", &FinancialEventPayload::Fields::method},
    {"reference", "financial_event_reference_invalid", &FinancialEventPayload::Fields::reference},
    {"estimate_id", "financial_event_estimate_reference_invalid", &FinancialEventPayload::Fields::estimateId},
    {"plan_id", "financial_event_plan_reference_invalid", &FinancialEventPayload::Fields::planId},
    {"bill_id", "financial_event_bill_reference_invalid", &FinancialEventPayload::Fields::billId},
    {"payment_id", "financial_event_payment_reference_invalid", &FinancialEventPayload::Fields::paymentId},
    {"prior_event_id", "financial_event_prior_reference_invalid", &FinancialEventPayload::Fields::priorEventId},
    {"correction_of_id", "financial_event_correction_reference_invalid", &FinancialEventPayload::Fields::correctionOfId},
    {"reversal_of_id", "financial_event_reversal_reference_invalid", &FinancialEventPayload::Fields::reversalOfId},
};

void requireIdentifier(const QString& text, const char* code)
{
    if (!FinanceValue::isIdentifier(text))
        refuse(code);
}

} // namespace

const QStringList& FinancialEventPayload::knownKeys()
{
    static const QStringList keys{
        QStringLiteral("financial_event_id"), QStringLiteral("ledger_id"),      QStringLiteral("event_kind"),
        QStringLiteral("currency"),           QStringLiteral("paise"),          QStringLiteral("reason"),
        QStringLiteral("method"),             QStringLiteral("reference"),      QStringLiteral("estimate_id"),
        QStringLiteral("plan_id"),            QStringLiteral("bill_id"),        QStringLiteral("payment_id"),
        QStringLiteral("prior_event_id"),     QStringLiteral("correction_of_id"), QStringLiteral("reversal_of_id"),
        QStringLiteral("source_references")};
    return keys;
}

// Runs the extensions through the codec's reader under names it accepts and then gives them their
// own keys back. Callers that need only the check drop the result and rely on the exception.
JsonObject FinancialEventPayload::snapshotExtensions(const JsonObject& extensions)
{
    // All keys are gathered before any is renamed, because a temporary name must also avoid keys
    // that come later in the object.
    QSet<QString> keys;
    for (const auto& [key, value] : extensions) {
        if (knownKeys().contains(key))
            refuse("financial_event_extension_key_reserved");
        keys.insert(key);
    }
    if (extensions.size() > MaxExtensions)
        refuse("financial_event_unknown_fields_too_many");
    // The codec refuses extension keys that shadow an envelope field; here they are plain
    // payload keys, so they travel under a name of their own through the check.
    QSet<QString> chosen;
    QHash<QString, QString> original;  // temporary name -> key
    JsonObject renamed;
    for (const auto& [key, value] : extensions) {
        QString name = key;
        if (ClinicalResourceCodec::envelopeKeys().contains(key)) {
            name = QStringLiteral("__finance_extension_") + key;
            // Underscores are added until the name is unused. If the extensions already hold
            // "__finance_extension_" plus this key, the temporary name gets a third leading
            // underscore. Without this, two values would meet under one name and one would be
            // lost.
            while (keys.contains(name) || chosen.contains(name))
                name.prepend(u'_');
            chosen.insert(name);
        }
        original.insert(name, key);
        renamed.insert(name, value);
    }
    // With no extensions the codec is not called, and the result is an empty object.
    if (renamed.isEmpty())
        return SyncCanonicalJson::snapshot(JsonValue(JsonObject())).toObject();
    const JsonObject decoded = ClinicalResourceCodec::decodeOpaqueExtensions(SyncCanonicalJson::encode(JsonValue(renamed)));
    JsonObject restored;
    // Turns temporary names back into the original keys; a name without an entry in the table is
    // kept as it is.
    for (const auto& [name, value] : decoded)
        restored.insert(original.value(name, name), value);
    return SyncCanonicalJson::snapshot(JsonValue(restored)).toObject();
}

FinancialEventPayload FinancialEventPayload::fromPayload(const JsonObject& payload)
{
    // Counts the unknown keys, so that the known ones follow by subtraction. A payload of 18 keys
    // with 2 unknown leaves 16, the full known set; with 3 unknown it leaves 15, so a known key is
    // missing and the payload is refused.
    qsizetype others = 0;
    for (const auto& [key, value] : payload)
        others += knownKeys().contains(key) ? 0 : 1;
    if (payload.size() - others != knownKeys().size() || others > MaxExtensions)
        refuse("financial_event_payload_fields_invalid");
    // Used only after the key check above, so each name looked up here is present, if perhaps
    // null.
    const auto at = [&payload](const char* key) -> const JsonValue& { return payload.value(QString::fromLatin1(key)); };
    if (!at("financial_event_id").isString() || !at("ledger_id").isString() || !at("event_kind").isString()
        || !at("currency").isString() || !at("paise").isInteger())
        refuse("financial_event_payload_invalid");
    Fields f;
    const JsonValue& sources = at("source_references");
    if (!sources.isArray())
        refuse("financial_event_source_references_invalid");
    for (const JsonValue& source : *sources.arrayPtr()) {
        if (!source.isString())
            refuse("financial_event_source_references_invalid");
        f.sourceReferences << source.toString();
    }
    // Null is allowed for the reason and becomes "unspecified" below, whereas an empty text is
    // passed on and judged by the constructor.
    const JsonValue& reason = at("reason");
    if (!reason.isNull() && !reason.isString())
        refuse("financial_event_reason_invalid");
    for (const Reference& r : kReferences) {
        const JsonValue& v = at(r.key);
        if (!v.isNull() && !v.isString())
            refuse(r.code);
        // A null leaves the field without a value. An empty text does set it, and the constructor
        // then tests it as an identifier.
        if (v.isString())
            f.*(r.field) = v.toString();
    }
    JsonObject extensions;
    for (const auto& [key, value] : payload)
        if (!knownKeys().contains(key))
            extensions.insert(key, value);
    // Called for its refusals alone. It runs before the constructor, so a bad extension is
    // reported ahead of a bad identifier or amount.
    snapshotExtensions(extensions);
    f.financialEventId = at("financial_event_id").toString();
    f.ledgerId = at("ledger_id").toString();
    f.eventKind = at("event_kind").toString();
    f.currency = at("currency").toString();
    f.paise = at("paise").toInteger();
    f.reason = reason.isString() ? reason.toString() : QStringLiteral("unspecified");
    return FinancialEventPayload(std::move(f), extensions);
}

// Takes fields from any caller and throws on the first broken rule, so an object that exists
// satisfies them all. The extensions are checked but not stored.
FinancialEventPayload::FinancialEventPayload(Fields fields, const JsonObject& extensions) : _f(std::move(fields))
{
    snapshotExtensions(extensions);
    requireIdentifier(_f.financialEventId, "financial_event_resource_id_invalid");
    requireIdentifier(_f.ledgerId, "financial_event_ledger_id_invalid");
    requireIdentifier(_f.currency, "financial_event_currency_invalid");
    requireIdentifier(_f.reason, "financial_event_reason_invalid");
    if (_f.currency != u"INR")
        refuse("financial_event_currency_invalid");
    // The temporary exists only for the range check of MoneyAmount. The currency is already known
    // to be "INR", so a failure here can only come from the paise.
    try {
        MoneyAmount(_f.currency, _f.paise);
    } catch (const FormatError&) {
        refuse("financial_event_paise_invalid");
    }
    // Zero has a code of its own and is refused for every kind, so the sign rules below meet only
    // positive or negative amounts.
    if (_f.paise == 0)
        refuse("financial_event_paise_zero");
    if (!FinancialEventResourceTypes::isKnownEventKind(_f.eventKind))
        refuse("financial_event_kind_invalid");
    const bool correction = _f.eventKind == u"correction";
    const bool reversal = _f.eventKind == u"reversal";
    // The kind fixes the sign: base kinds and corrections need at least 1 paise, a reversal needs
    // less than 0. A refund of 500 is therefore entered as 500, and a reversal of it carries a
    // negative amount such as -500.
    if (!correction && !reversal && _f.paise < 1)
        refuse("financial_event_base_paise_invalid");
    if (correction && _f.paise < 1)
        refuse("financial_event_correction_paise_invalid");
    if (reversal && _f.paise >= 0)
        refuse("financial_event_reversal_paise_invalid");
    if (_f.eventKind == u"bill_allocation" && !_f.billId)
        refuse("financial_event_bill_reference_missing");
    // References without a value are skipped; whether a link must be set depends on the kind and
    // is tested separately.
    for (const Reference& r : kReferences)
        if (const std::optional<QString>& v = _f.*(r.field))
            requireIdentifier(*v, r.code);
    // An empty list passes, and repeated sources are not refused.
    for (const QString& source : _f.sourceReferences)
        requireIdentifier(source, "financial_event_source_reference_invalid");
    // A correction must name its target twice, as correctionOfId and as priorEventId, and must not
    // name a reversal target. With correctionOfId "e1" and priorEventId "e2" or none, it is
    // refused.
    if (correction) {
        if (!_f.correctionOfId || _f.reversalOfId || _f.priorEventId != _f.correctionOfId)
            refuse("financial_event_correction_link_invalid");
    } else if (reversal) {
        // The same rule mirrored: reversalOfId and priorEventId must be equal, and correctionOfId
        // must be unset.
        if (!_f.reversalOfId || _f.correctionOfId || _f.priorEventId != _f.reversalOfId)
            refuse("financial_event_reversal_link_invalid");
    } else if (_f.correctionOfId || _f.reversalOfId) {
        // A base kind may still carry a priorEventId; only the two link fields are barred.
        refuse("financial_event_unexpected_correction_link");
    }
}
