/*
 * Builds validated operatories from separate values or from a JSON map, and writes them back as
 * JSON. fromJson checks the map's shape and types, then hands the values to the constructor, so
 * both routes end in the same value rules. The first broken rule throws and no object results. The
 * constructor also fixes the order of the lists, which the canonical text, equality and qHash
 * depend on.
 */
#include "services/dental/operations/operatory.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/dental/operations/dental_operations_value.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// These names, the count of 6 in fromJson and the map written by toJson have to change together,
// or written records can no longer be read back.
const QStringList& keys()
{
    static const QStringList k{QStringLiteral("active"),       QStringLiteral("availability_blocks"),
                               QStringLiteral("equipment_tags"), QStringLiteral("maintenance_blocks"),
                               QStringLiteral("name"),         QStringLiteral("id")};
    return k;
}

} // namespace

Operatory::Operatory(QString name, QString id, bool active, QStringList equipmentTags,
                     QList<WeekdayInterval> availabilityBlocks, QList<OperatoryMaintenanceBlock> maintenanceBlocks)
    : _id(std::move(id)), _name(std::move(name)), _active(active)
{
    if (!DentalOperationsValue::isSlug(_id))
        refuse("dental_operatory_id_invalid");
    if (!DentalOperationsValue::isLine(_name, 120, 120))
        refuse("dental_operatory_name_invalid");
    QSet<QString> taken;
    for (const QString& tag : equipmentTags) {
        // The limit is tested per tag, ahead of the tag's own text: 32 tags fit and a 33rd is
        // refused whatever it holds. In a list of 40 whose fifth tag repeats the first, the
        // duplicate is reported, because the loop reaches it sooner.
        if (_equipmentTags.size() == MaxTags)
            refuse("dental_operatory_equipment_tags_too_many");
        if (!DentalOperationsValue::isLine(tag, 64, 64))
            refuse("dental_operatory_equipment_tag_invalid");
        if (taken.contains(tag))
            refuse("dental_operatory_equipment_tag_duplicate");
        taken.insert(tag);
        _equipmentTags << tag;
    }
    // Duplicates are already gone, so the sorted result does not depend on the order in which the
    // tags came in.
    std::sort(_equipmentTags.begin(), _equipmentTags.end(),
              [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    _availabilityBlocks = WeekdayInterval::capture(
        availabilityBlocks, {QStringLiteral("dental_operatory_availability_too_many"),
                             QStringLiteral("dental_operatory_availability_duplicate"),
                             QStringLiteral("dental_operatory_availability_overlap")});
    if (maintenanceBlocks.size() > MaxBlocks)
        refuse("dental_operatory_maintenance_too_many");
    // Two blocks count as the same when their canonical texts match, which is also how their
    // operator== decides. Blocks that only overlap in time are kept.
    QSet<QString> blockTexts;
    for (const OperatoryMaintenanceBlock& b : maintenanceBlocks) {
        const QString text = b.canonicalJson();
        if (blockTexts.contains(text))
            refuse("dental_operatory_maintenance_duplicate");
        blockTexts.insert(text);
    }
    _maintenanceBlocks = std::move(maintenanceBlocks);
    // The four fields make up the whole block and duplicates were refused above, so no two blocks
    // tie and the order is unique. A block from the 1st to the 5th of a month comes before one
    // from the 2nd to the 2nd.
    std::sort(_maintenanceBlocks.begin(), _maintenanceBlocks.end(),
              [](const OperatoryMaintenanceBlock& a, const OperatoryMaintenanceBlock& b) {
                  return std::tuple(a.startDate(), a.endDate(), a.startMinute(), a.endMinute())
                      < std::tuple(b.startDate(), b.endDate(), b.startMinute(), b.endMinute());
              });
}

Operatory Operatory::fromJson(const JsonObject& o)
{
    if (o.size() != 6)
        refuse("dental_operatory_fields_invalid");
    // Six distinct keys that are all known means that none is missing, so the lookups below need
    // no test for absence.
    for (const auto& [key, v] : o)
        if (!keys().contains(key))
            refuse("dental_operatory_field_invalid");
    const JsonValue& id = o.value(QStringLiteral("id"));
    const JsonValue& name = o.value(QStringLiteral("name"));
    const JsonValue& active = o.value(QStringLiteral("active"));
    const JsonValue& tags = o.value(QStringLiteral("equipment_tags"));
    const JsonValue& availability = o.value(QStringLiteral("availability_blocks"));
    const JsonValue& maintenance = o.value(QStringLiteral("maintenance_blocks"));
    if (!id.isString() || !name.isString() || !active.isBool() || !tags.isArray() || !availability.isArray()
        || !maintenance.isArray())
        refuse("dental_operatory_types_invalid");
    // Tags, intervals and blocks are read before the constructor runs, so a tag that is a number
    // is reported even when the id is invalid too.
    QStringList tagList;
    for (const JsonValue& t : tags.toArray()) {
        if (!t.isString())
            refuse("dental_operatory_equipment_tag_invalid");
        tagList << t.toString();
    }
    QList<WeekdayInterval> intervals;
    for (const JsonValue& i : availability.toArray())
        intervals << WeekdayInterval::fromJson(i);
    QList<OperatoryMaintenanceBlock> blocks;
    for (const JsonValue& b : maintenance.toArray())
        blocks << OperatoryMaintenanceBlock::fromJson(b);
    // The name goes before the id; both are QString, so swapping them would still compile.
    return Operatory(name.toString(), id.toString(), active.toBool(), tagList, intervals, blocks);
}

JsonObject Operatory::toJson() const
{
    JsonArray tags;
    for (const QString& t : _equipmentTags)
        tags.append(t);
    JsonArray availability;
    for (const WeekdayInterval& i : _availabilityBlocks)
        availability.append(i.toJson());
    JsonArray maintenance;
    for (const OperatoryMaintenanceBlock& b : _maintenanceBlocks)
        maintenance.append(b.toJson());
    return JsonObject{{"active", _active},           {"availability_blocks", availability}, {"equipment_tags", tags},
                      {"id", _id},                   {"maintenance_blocks", maintenance},  {"name", _name}};
}

QString Operatory::canonicalJson() const
{
    return DentalOperationsValue::canonicalJson(toJson());
}

// Hashes the same text that operator== compares, so equal operatories get equal hashes, as QHash
// and QSet require.
size_t qHash(const Operatory& operatory, size_t seed)
{
    return qHash(operatory.canonicalJson(), seed);
}
