#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/finance/estimate_snapshot_item.h"
#include "services/dental/finance/money_amount.h"

#include <QList>
#include <QMap>
#include <QString>
#include <cstdint>
#include <optional>

// The frozen, priced statement of one plan revision put before a patient: 1 to 256 items, the
// sums computed from them, the total they must give, the validity window and the content
// hashes of the plan and item revisions it was priced from. Snapshot version 2 carries a
// description per item, version 1 none. Only read and re-written here: the JSON form is what a
// peer's records must carry, and the content hash is taken over this system's canonical form
// of it, so key order and white space of what was received never change it.
//
// Every refusal is a FormatError whose message is the code; the first failing rule decides.
class EstimateSnapshot {
public:
    static constexpr qsizetype MaxItems = 256;
    static constexpr qsizetype MaxSourceHashes = MaxItems + 1;
    static inline const QString SchemaName = QStringLiteral("dental.estimate_snapshot.v1");
    static inline const QString ModuleId = QStringLiteral("dental.finance");

    struct Fields {
        QString planId;
        std::int64_t planRevision = 0;
        QList<EstimateSnapshotItem> items;
        MoneyAmount total = MoneyAmount::inr(0);
        Instant createdAt;
        Instant validUntil;
        std::optional<QString> notes;
        QString creator;
        QMap<QString, QString> sourceHashes;  // provenance key -> content hash
        std::optional<QMap<QString, QString>> itemDescriptions;  // item id -> description
    };

    // Computes the subtotal, tax total and discount total itself.
    explicit EstimateSnapshot(Fields fields);
    static EstimateSnapshot fromJson(const JsonObject& json);

    const QString& planId() const { return _f.planId; }
    std::int64_t planRevision() const { return _f.planRevision; }
    const QList<EstimateSnapshotItem>& items() const { return _f.items; }
    const MoneyAmount& subtotal() const { return _subtotal; }
    const MoneyAmount& taxTotal() const { return _taxTotal; }
    const MoneyAmount& discountTotal() const { return _discountTotal; }
    const MoneyAmount& total() const { return _f.total; }
    Instant createdAt() const { return _f.createdAt; }
    Instant validUntil() const { return _f.validUntil; }
    const std::optional<QString>& notes() const { return _f.notes; }
    const QString& creator() const { return _f.creator; }
    const QMap<QString, QString>& sourceHashes() const { return _f.sourceHashes; }
    const std::optional<QMap<QString, QString>>& itemDescriptions() const { return _f.itemDescriptions; }
    int snapshotVersion() const { return _f.itemDescriptions ? 2 : 1; }

    // The provenance keys: "plan:<plan id>@<revision>", "item:<item id>@<revision>".
    static QString planProvenanceKey(const QString& planId, std::int64_t revision);
    static QString itemProvenanceKey(const QString& itemId, std::int64_t revision);

    JsonObject toJson() const;
    QString canonicalJson() const;
    // SHA-256 of the UTF-8 of canonicalJson(), lower-case hex.
    QString contentHash() const;
    bool operator==(const EstimateSnapshot& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    Fields _f;
    MoneyAmount _subtotal = MoneyAmount::inr(0);
    MoneyAmount _taxTotal = MoneyAmount::inr(0);
    MoneyAmount _discountTotal = MoneyAmount::inr(0);
};

inline size_t qHash(const EstimateSnapshot& snapshot, size_t seed = 0)
{
    return qHash(snapshot.canonicalJson(), seed);
}
