#pragma once

#include <QString>
#include <QStringList>

// The names of the ledger entries: module "dental.finance", schema "dental.financial_event.v1"
// (typed at version 1), the seven base kinds, "correction" and "reversal".
class FinancialEventResourceTypes {
public:
    static inline const QString ModuleId = QStringLiteral("dental.finance");
    static inline const QString SchemaName = QStringLiteral("dental.financial_event.v1");

    FinancialEventResourceTypes() = delete;

    static const QStringList& baseEventKinds();
    static bool isBaseEventKind(const QString& kind) { return baseEventKinds().contains(kind); }
    static bool isKnownEventKind(const QString& kind)
    {
        return isBaseEventKind(kind) || kind == u"correction" || kind == u"reversal";
    }
};
