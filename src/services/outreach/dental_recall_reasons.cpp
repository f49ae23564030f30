/*
 * Turns a recall reason id into its display label through one fixed in-memory table.
 */
#include "services/outreach/dental_recall_reasons.h"

#include <QHash>

QString DentalRecallReasons::labelOf(const QString& reasonId)
{
    // Built on the first call and only read afterwards; C++ guarantees that a function-local
    // static is initialised once even when threads race here.
    static const QHash<QString, QString> labels{
        {QStringLiteral("routine"), QStringLiteral("Routine check-up")},
        {QStringLiteral("hygiene"), QStringLiteral("Hygiene visit")},
        {QStringLiteral("periodontal"), QStringLiteral("Periodontal maintenance")},
        {QStringLiteral("implant"), QStringLiteral("Implant review")},
        {QStringLiteral("orthodontic"), QStringLiteral("Orthodontic review")},
        {QStringLiteral("denture"), QStringLiteral("Denture review")},
        {QStringLiteral("radiograph"), QStringLiteral("Radiograph due")},
        {QStringLiteral("incomplete_treatment"), QStringLiteral("Incomplete treatment")},
        {QStringLiteral("pathology_review"), QStringLiteral("Pathology review")},
        {QStringLiteral("post_operative"), QStringLiteral("Post-operative review")},
    };
    // The match is exact and case-sensitive, so "Hygiene" finds nothing.
    return labels.value(reasonId);
}
