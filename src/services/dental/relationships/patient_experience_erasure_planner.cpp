/*
 * Splits record ids into batches without repeats, refusing the whole list when one id is invalid.
 */
#include "services/dental/relationships/patient_experience_erasure_planner.h"

#include "runtime/format_error.h"
#include "services/dental/finance/finance_value.h"

#include <QSet>

QList<QStringList> PatientExperienceErasurePlanner::chunks(const QStringList& ids)
{
    QSet<QString> seen;
    QStringList distinct;
    for (const QString& id : ids) {
        if (!FinanceValue::isIdentifier(id))
            throw FormatError(QStringLiteral("patient_experience_erasure_id_invalid"));
        if (!seen.contains(id)) {
            seen.insert(id);
            distinct << id;
        }
    }
    QList<QStringList> batches;
    // The last batch may be shorter: 300 distinct ids give 129, 129 and 42. An empty list gives no
    // batches.
    for (qsizetype i = 0; i < distinct.size(); i += BatchSize)
        batches << distinct.mid(i, BatchSize);
    return batches;
}
