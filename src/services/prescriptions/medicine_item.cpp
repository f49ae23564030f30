/*
 * Converts a prescription's medicine row to and from its stored entry and decides whether its
 * catalogue link still counts. The decision is made afresh from the current name at each call, so
 * editing the name needs no clean-up of the linked fields. Saving goes through the same decision,
 * and loading restores what it needs.
 */
#include "services/prescriptions/medicine_item.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"

std::optional<QString> MedicineItem::trustedComposition() const
{
    const QString trimmed = TextUtils::trim(name);
    // Only the typed name is trimmed, so selectedName must be held without outer spaces. With
    // "Dolo 650" picked, "Dolo 650 " still matches, but "Dolo 65" and "dolo 650" do not.
    if (trimmed.isEmpty() || !selectedName || trimmed != *selectedName || !composition)
        return std::nullopt;
    const QString value = TextUtils::trim(*composition);
    // A typed name the catalogue keeps as "Custom" says nothing about what the medicine holds.
    if (value.isEmpty() || value == customComposition())
        return std::nullopt;
    return value;
}

std::optional<QString> MedicineItem::trustedDrugId() const
{
    // The id depends on the composition: without a trusted composition, even an unchanged name
    // gives no id.
    if (!trustedComposition() || !drugId)
        return std::nullopt;
    const QString value = TextUtils::trim(*drugId);
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

bool MedicineItem::hasName() const { return !TextUtils::trim(name).isEmpty(); }

MedicineItem MedicineItem::fromMap(const JsonObject& map)
{
    const auto optionalText = [&](const char* key) -> std::optional<QString> {
        const JsonValue* value = map.find(QString::fromLatin1(key));
        // An absent key and a JSON null are treated alike.
        if (!value || value->isNull())
            return std::nullopt;
        return ValueText::of(*value);
    };
    MedicineItem item;
    item.name = optionalText("name").value_or(QString());
    item.dosage = optionalText("dosage").value_or(QString());
    item.duration = optionalText("duration").value_or(QString());
    item.instructions = optionalText("instructions").value_or(QString());
    item.composition = optionalText("composition");
    item.drugId = optionalText("drug_id");
    // The stored name becomes the picked name, so the link holds until the doctor edits it. An
    // entry with only a drug id stays unlinked.
    if (item.composition && !item.composition->isEmpty())
        item.selectedName = item.name;
    return item;
}

JsonObject MedicineItem::toEntry() const
{
    JsonObject entry{
        {"name", TextUtils::trim(name)},
        {"dosage", TextUtils::trim(dosage)},
        {"duration", TextUtils::trim(duration)},
        {"instructions", TextUtils::trim(instructions)},
    };
    // Untrusted values are left out, not written empty, so fromMap reads the entry back as an
    // unlinked row.
    if (const auto trusted = trustedComposition())
        entry.insert(QStringLiteral("composition"), *trusted);
    if (const auto id = trustedDrugId())
        entry.insert(QStringLiteral("drug_id"), *id);
    return entry;
}
