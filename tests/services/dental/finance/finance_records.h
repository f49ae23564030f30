/*
 * Builds finance JSON whose amounts agree with each other, so that a test can change one member
 * and put the answer down to that change. Amounts start in money, item wraps three of them, and
 * snapshot adds the items up into the totals and keys the source hashes by item. The
 * acknowledgement repeats the default snapshot's total as a literal, so the two have to be changed
 * together. with edits a copy of a document and leaves the caller's own as it was.
 */
#pragma once

// Finance records for the tests: a valid estimate snapshot, acknowledgement and ledger entry in
// their JSON forms, which each test changes member by member.

#include "runtime/json_value.h"
#include "services/sync/sync_canonical_json.h"

#include <QString>

namespace finance_records {

inline const QString kHash = QString(64, u'a');

inline JsonObject money(std::int64_t paise)
{
    return JsonObject{{"currency", "INR"}, {"paise", paise}};
}

// Tax and discount belong to the whole line, not to one unit: snapshot multiplies the unit price
// by the quantity but adds these two once.
inline JsonObject item(const QString& id, std::int64_t unit, std::int64_t quantity, std::int64_t tax = 0,
                       std::int64_t discount = 0, std::int64_t revision = 1)
{
    return JsonObject{{"item_id", id},         {"item_revision", revision}, {"quantity", quantity},
                      {"unit_price", money(unit)}, {"tax", money(tax)},      {"discount", money(discount)}};
}

// A snapshot of plan "plan-1" at revision 3 over the items, with totals and provenance that
// match them; version 2 (with a description per item) when described.
inline JsonObject snapshot(const JsonArray& items, bool described = true)
{
    std::int64_t subtotal = 0, tax = 0, discount = 0;
    // The plan's key repeats plan_id and plan_revision from the object below, so a change there
    // has to be made here too.
    JsonObject hashes{{"plan:plan-1@3", kHash}};
    JsonObject descriptions;
    for (const JsonValue& v : items) {
        const JsonObject& i = v.toObject();
        subtotal += i.value(QStringLiteral("unit_price")).toObject().value(QStringLiteral("paise")).toInteger()
                    * i.value(QStringLiteral("quantity")).toInteger();
        tax += i.value(QStringLiteral("tax")).toObject().value(QStringLiteral("paise")).toInteger();
        discount += i.value(QStringLiteral("discount")).toObject().value(QStringLiteral("paise")).toInteger();
        const QString id = i.value(QStringLiteral("item_id")).toString();
        // The key carries the item's revision as well as its id, as in "item:crown-16@1".
        hashes.insert(QStringLiteral("item:") + id + u'@' + QString::number(i.value(QStringLiteral("item_revision")).toInteger()),
                      kHash);
        descriptions.insert(id, QStringLiteral("Crown ") + id);
    }
    // schema_name keeps its v1 ending in both forms; schema_version and the presence of
    // item_descriptions tell them apart.
    JsonObject s{{"schema_name", "dental.estimate_snapshot.v1"},
                 {"schema_version", described ? 2 : 1},
                 {"module_id", "dental.finance"},
                 {"plan_id", "plan-1"},
                 {"plan_revision", 3},
                 {"creator", "user-1"},
                 {"created_at", "2024-05-01T09:00:00.000000Z"},
                 {"valid_until", "2024-06-01T09:00:00.000000Z"},
                 {"notes", JsonValue()},
                 {"items", items},
                 {"subtotal", money(subtotal)},
                 {"tax_total", money(tax)},
                 {"discount_total", money(discount)},
                 {"total", money(subtotal + tax - discount)},
                 {"source_hashes", hashes}};
    if (described)
        s.insert(QStringLiteral("item_descriptions"), descriptions);
    return s;
}

inline JsonObject snapshot(bool described = true)
{
    // The subtotal is 500000 + 2 x 150000 = 800000; with tax 90000 and discount 50000 the total
    // comes to 840000 paise.
    return snapshot(JsonArray{item("crown-16", 500000, 1, 90000, 50000), item("scaling", 150000, 2)}, described);
}

inline JsonObject acknowledgement(const QString& revision = QStringLiteral("est-2"))
{
    return JsonObject{{"revision_resource_id", revision},
                      {"snapshot_hash", kHash},
                      {"currency", "INR"},
                      {"total_paise", 840000},
                      {"respondent_name", "Asha Rao"},
                      {"respondent_role", "patient"},
                      {"relationship_basis", JsonValue()},
                      {"statement_version", 1},
                      {"statement", "I have reviewed this estimate and acknowledge the listed treatment items, prices, "
                                    "and validity date."},
                      {"capture_method", "staff_recorded_in_person"},
                      {"captured_at_utc", "2024-05-01T09:30:00.000000Z"}};
}

// A copy with members set, or removed where the value is the text "<absent>".
inline JsonObject with(JsonObject o, std::initializer_list<JsonObject::Member> members)
{
    // Members are applied in the order given. The marker text is taken as an order to remove, so
    // it cannot be set as a value through here.
    for (const auto& [k, v] : members) {
        if (v.isString() && v.toString() == u"<absent>")
            o.remove(k);
        else
            o.insert(k, v);
    }
    return o;
}

} // namespace finance_records
