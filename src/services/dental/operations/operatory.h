#pragma once

#include "runtime/json_value.h"
#include "services/dental/operations/operatory_maintenance_block.h"
#include "services/dental/operations/weekday_interval.h"

#include <QList>
#include <QString>
#include <QStringList>

// One treatment room or chair of the clinic: its id and name, whether it is in use, its
// equipment tags, its weekly availability and its dated maintenance windows. Immutable; the
// lists are kept sorted, so two operatories that list the same content in another order are
// equal (equality and hash go through the canonical JSON text).
class Operatory {
public:
    static constexpr int MaxTags = 32;
    static constexpr int MaxBlocks = 64;

    // FormatErrors, checked in order: "dental_operatory_id_invalid", "dental_operatory_name_invalid",
    // "dental_operatory_equipment_tags_too_many", "dental_operatory_equipment_tag_invalid",
    // "dental_operatory_equipment_tag_duplicate", "dental_operatory_availability_too_many",
    // "_availability_duplicate", "_availability_overlap", "dental_operatory_maintenance_too_many",
    // "dental_operatory_maintenance_duplicate".
    Operatory(QString name, QString id, bool active = true, QStringList equipmentTags = {},
              QList<WeekdayInterval> availabilityBlocks = {}, QList<OperatoryMaintenanceBlock> maintenanceBlocks = {});

    // Exactly the six keys ("dental_operatory_fields_invalid", "dental_operatory_field_invalid"),
    // typed ("dental_operatory_types_invalid"; a tag that is not a text
    // "dental_operatory_equipment_tag_invalid"), the intervals and blocks read in list order,
    // then the constructor's rules.
    static Operatory fromJson(const JsonObject& object);
    JsonObject toJson() const;
    QString canonicalJson() const;

    const QString& id() const { return _id; }
    const QString& name() const { return _name; }
    bool active() const { return _active; }
    const QStringList& equipmentTags() const { return _equipmentTags; }
    const QList<WeekdayInterval>& availabilityBlocks() const { return _availabilityBlocks; }
    const QList<OperatoryMaintenanceBlock>& maintenanceBlocks() const { return _maintenanceBlocks; }
    bool operator==(const Operatory& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    QString _id;
    QString _name;
    bool _active;
    QStringList _equipmentTags;
    QList<WeekdayInterval> _availabilityBlocks;
    QList<OperatoryMaintenanceBlock> _maintenanceBlocks;
};

size_t qHash(const Operatory& operatory, size_t seed = 0);
