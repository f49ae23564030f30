#pragma once

#include <QString>
#include <QStringList>

// The names of the finance estimate records: module "dental.finance", schema
// "dental.estimate_snapshot.v1", envelope versions 1 to 3 and the six event kinds.
class FinanceEstimateResourceTypes {
public:
    static inline const QString ModuleId = QStringLiteral("dental.finance");
    static inline const QString SchemaName = QStringLiteral("dental.estimate_snapshot.v1");
    static constexpr int MaxVersion = 3;  // the versions this device types

    FinanceEstimateResourceTypes() = delete;

    // "created", "revised", "shared", "accepted", "acknowledgement_withdrawn", "tombstoned".
    static const QStringList& eventKinds();
    static bool isKnownEventKind(const QString& kind) { return eventKinds().contains(kind); }
};
