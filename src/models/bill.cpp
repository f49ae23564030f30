/*
 * Builds a bill along two paths, create for a new one and fromJson for a stored one, and writes it
 * back to a map with toJson. Reading is lenient: a value goes through small helpers that turn
 * missing, null and odd input into a fallback, and those unreadable values that count as damage
 * are named in the bill's read faults. Services are an ordered list in memory but JSON text in the
 * map, so toJson and _parseServices must stay a matching pair.
 */
#include "models/bill.h"

#include "models/payload_age_canonicalizer.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <cmath>
#include <cstdio>

namespace {
// A missing key and a stored null both come back as nullptr, so callers handle the two alike. The
// pointer is into the map and must not outlive it.
const JsonValue* present(const JsonObject& map, const char* key)
{
    const JsonValue* v = map.find(QString::fromLatin1(key));
    return v && !v->isNull() ? v : nullptr;
}

// The fallback stands in only for a missing or null value; other values are turned into text
// whatever their JSON type, with no fault recorded.
QString textOf(const JsonObject& map, const char* key, const QString& fallback = QStringLiteral(""))
{
    const JsonValue* v = present(map, key);
    return v ? ValueText::of(*v) : fallback;
}

// A finite real read from a value's text form; nothing when it does not read.
std::optional<double> amountOf(const JsonValue& value)
{
    // Going through text lets the number 250 and the text "250" read the same way.
    const auto amount = ValueText::parseReal(ValueText::of(value));
    // A parse can succeed and still give infinity or NaN, which would spoil later sums and
    // comparisons, so both count as unreadable.
    if (!amount || !std::isfinite(*amount))
        return std::nullopt;
    return amount;
}

// Keeps the first digits of a fresh UUID, upper-cased. Each call draws a new UUID, so a bill's
// invoice number, transaction id and id share no digits by design.
QString uuidHex(int digits) { return SecureRandom::uuidV4().remove(u'-').left(digits).toUpper(); }
}  // namespace

// A repeated name keeps its first position but takes the last amount; amounts are not added up.
// X-ray 200, Dressing 150, X-ray 250 becomes X-ray 250, Dressing 150. Names are compared exactly,
// so a difference in case makes two services. The name is the key under which toJson writes the
// amount, so it has to be unique.
Bill::Services Bill::uniqueServices(const Services& services)
{
    Services out;
    for (const auto& entry : services) {
        bool replaced = false;
        for (auto& existing : out) {
            if (existing.first == entry.first) {
                existing.second = entry.second;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.append(entry);
    }
    return out;
}

Bill Bill::create(const Draft& draft) { return create(draft, Clock::system()); }

// The clock is read once, and both the bill's date and the day inside the invoice number come from
// that reading, so they agree even when the call runs across midnight. A bill made on 5 March 2025
// gets a number starting "INV-20250305-".
Bill Bill::create(const Draft& draft, const Clock& clock)
{
    Bill bill;
    bill._date = ClinicDateTime::now(clock);
    const QDate day = bill._date.date();
    char ymd[16];
    std::snprintf(ymd, sizeof ymd, "%04d%02d%02d", day.year(), day.month(), day.day());
    bill._invoiceNo = QStringLiteral("INV-") + QString::fromLatin1(ymd) + u'-' + uuidHex(12);
    bill._transactionId = QStringLiteral("TXN-") + uuidHex(16);
    bill._id = SecureRandom::uuidV4();
    bill._isSeen = false;
    // Draft values are taken without defaults: an empty payment mode stays empty here, whereas
    // fromJson gives "Cash" for a missing one.
    bill._amount = draft.amount;
    bill._consultingDoctor = draft.consultingDoctor;
    bill._createdBy = draft.createdBy;
    bill._description = draft.description;
    bill._patientAddress = draft.patientAddress;
    bill._patientAge = draft.patientAge;
    bill._patientGender = draft.patientGender;
    bill._patientId = draft.patientId;
    bill._patientName = draft.patientName;
    bill._patientPhone = draft.patientPhone;
    bill._paymentMode = draft.paymentMode;
    bill._referredBy = draft.referredBy;
    bill._services = uniqueServices(draft.services);
    bill._status = draft.status;
    bill._type = draft.type;
    return bill;
}

Bill Bill::fromJson(const JsonObject& map) { return fromJson(map, Clock::system()); }

Bill Bill::fromJson(const JsonObject& map, const Clock& clock)
{
    Bill bill;
    bill._id = textOf(map, "id");
    bill._invoiceNo = textOf(map, "invoiceNo");
    bill._transactionId = textOf(map, "transactionId");
    bill._patientId = textOf(map, "patientId");
    bill._patientName = textOf(map, "patientName");
    bill._patientPhone = textOf(map, "patientPhone");
    bill._patientAge = textOf(map, "patientAge");
    bill._patientGender = textOf(map, "patientGender");
    bill._patientAddress = textOf(map, "patientAddress");

    // A missing amount leaves 0 with no fault; one that is present but unreadable also leaves 0
    // and is named as a fault, which is how the two can be told apart.
    if (const JsonValue* v = present(map, "amount")) {
        if (const auto amount = amountOf(*v))
            bill._amount = *amount;
        else
            bill._readFaults.append(QStringLiteral("amount"));
    }

    bill._description = textOf(map, "description");

    // The type may be an index, an index as text or a bare name: 1, "1" and "oldPatient" all give
    // oldPatient. Anything else leaves the index unset or out of range, as 3 is, and the bill
    // stays newPatient with a fault. The range check must come before the cast, since an unchecked
    // number could make a BillType with no name.
    if (const JsonValue* v = present(map, "type")) {
        std::optional<std::int64_t> index;
        if (v->isInteger()) {
            index = v->toInteger();
        } else if (const QString* text = v->stringPtr()) {
            index = ValueText::parseInteger(*text);
            if (!index) {
                if (*text == u"newPatient")
                    index = 0;
                else if (*text == u"oldPatient")
                    index = 1;
                else if (*text == u"freePatient")
                    index = 2;
            }
        }
        if (index && *index >= 0 && *index <= 2)
            bill._type = static_cast<BillType>(*index);
        else
            bill._readFaults.append(QStringLiteral("type"));
    }

    // Unlike the amount and the type, a missing date is a fault too, so both cases end in the same
    // branch below.
    std::optional<ClinicDateTime> date;
    if (const JsonValue* v = present(map, "date"))
        date = ClinicDateUtils::parseIso8601(ValueText::of(*v));
    if (date) {
        bill._date = *date;
    } else {
        // A bill always has a date; one that is missing or unreadable is shown as
        // now, and named as a fault so that it is not taken for a bill of today.
        bill._date = ClinicDateTime::now(clock);
        bill._readFaults.append(QStringLiteral("date"));
    }

    // Only true, the integer 1 and the exact texts "1" and "true" mean seen. Other values, such as
    // 2 or "TRUE", read as not seen and are not recorded as a fault.
    if (const JsonValue* v = present(map, "isSeen")) {
        if (v->isBool())
            bill._isSeen = v->toBool();
        else if (v->isInteger())
            bill._isSeen = v->toInteger() == 1;
        else if (const QString* text = v->stringPtr())
            bill._isSeen = *text == u"1" || *text == u"true";
    }

    bill._paymentMode = textOf(map, "paymentMode", QStringLiteral("Cash"));
    bill._status = textOf(map, "status", QStringLiteral("Pending"));
    bill._consultingDoctor = textOf(map, "consultingDoctor");
    bill._referredBy = textOf(map, "referredBy");
    bill._createdBy = textOf(map, "createdBy", QStringLiteral("Unknown"));

    bool servicesFault = false;
    bill._services = _parseServices(map.value(QStringLiteral("services")), servicesFault);
    if (servicesFault)
        bill._readFaults.append(QStringLiteral("services"));
    return bill;
}

// Accepts an object or the JSON text of one, the form toJson writes. The fault flag is only ever
// raised here, so the caller must start it at false. Null and empty text mean no services and are
// no fault.
Bill::Services Bill::_parseServices(const JsonValue& value, bool& fault)
{
    // One bad amount does not lose the list: {"X-ray": "abc", "Dressing": 150} gives X-ray 0 and
    // Dressing 150, with the fault raised. A null amount is 0 without a fault.
    const auto fromObject = [&fault](const JsonObject& object) {
        Services services;
        for (const auto& [name, amountValue] : object) {
            double amount = 0;
            if (!amountValue.isNull()) {
                if (const auto parsed = amountOf(amountValue))
                    amount = *parsed;
                else
                    fault = true;
            }
            services.append({name, amount});
        }
        return services;
    };
    if (value.isNull())
        return {};
    if (const JsonObject* object = value.objectPtr())
        return fromObject(*object);
    if (const QString* text = value.stringPtr()) {
        if (text->isEmpty())
            return {};
        // Trimming serves only this test; the reader gets the whole text. Text that does not start
        // with a brace, such as "[]", or that fails to decode falls through to the fault.
        if (TextUtils::trim(*text).startsWith(u'{')) {
            const auto decoded = JsonReader::read(text->toUtf8());
            if (decoded && decoded.value.isObject())
                return fromObject(decoded.value.toObject());
        }
        fault = true;
        return {};
    }
    fault = true;
    return {};
}

// Read faults are not part of the map. The type goes out as its index, so freePatient is written
// as 2, and the age is the one field put through a canonicalizer on the way.
JsonObject Bill::toJson() const
{
    // With no services the value stays null rather than "{}"; _parseServices reads that null back
    // as an empty list.
    JsonValue services;
    if (!_services.isEmpty()) {
        JsonObject object;
        for (const auto& [name, amount] : _services)
            object.insert(name, JsonValue(amount));
        services = QString::fromUtf8(JsonWriter::write(object));
    }
    return JsonObject{
        {QStringLiteral("id"), _id},
        {QStringLiteral("invoiceNo"), _invoiceNo},
        {QStringLiteral("transactionId"), _transactionId},
        {QStringLiteral("patientId"), _patientId},
        {QStringLiteral("patientName"), _patientName},
        {QStringLiteral("patientPhone"), _patientPhone},
        {QStringLiteral("patientAge"), PayloadAgeCanonicalizer::installed()->canonicalAge(JsonValue(_patientAge))},
        {QStringLiteral("patientGender"), _patientGender},
        {QStringLiteral("patientAddress"), _patientAddress},
        {QStringLiteral("amount"), JsonValue(_amount)},
        {QStringLiteral("description"), _description},
        {QStringLiteral("type"), int(_type)},
        {QStringLiteral("date"), _date.toIsoString()},
        {QStringLiteral("isSeen"), _isSeen},
        {QStringLiteral("paymentMode"), _paymentMode},
        {QStringLiteral("status"), _status},
        {QStringLiteral("consultingDoctor"), _consultingDoctor},
        {QStringLiteral("referredBy"), _referredBy},
        {QStringLiteral("createdBy"), _createdBy},
        {QStringLiteral("services"), services},
    };
}

// Read faults are left out of the comparison, so two bills with equal fields are equal even if one
// got a value by fallback. Service order counts, because the lists are compared entry by entry.
bool Bill::operator==(const Bill& o) const
{
    return _id == o._id && _invoiceNo == o._invoiceNo && _transactionId == o._transactionId
        && _patientId == o._patientId && _patientName == o._patientName && _patientPhone == o._patientPhone
        && _patientAge == o._patientAge && _patientGender == o._patientGender
        && _patientAddress == o._patientAddress && _amount == o._amount && _description == o._description
        && _type == o._type && _date == o._date && _isSeen == o._isSeen && _paymentMode == o._paymentMode
        && _status == o._status && _consultingDoctor == o._consultingDoctor && _referredBy == o._referredBy
        && _createdBy == o._createdBy && _services == o._services;
}
