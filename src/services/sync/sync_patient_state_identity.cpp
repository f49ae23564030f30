/*
 * Turns a patient identifier, given as text or as a JSON value, into one canonical spelling and
 * builds the SQL condition that finds state rows under each of its spellings. The condition
 * expands its ids through the aliases, which start from the canonical form, so differently typed
 * ids of one patient end in the same arguments.
 */
#include "services/sync/sync_patient_state_identity.h"

#include "runtime/argument_error.h"
#include "runtime/text_utils.h"

namespace {

bool allDigits(QStringView text)
{
    // Empty text must not count as digits, or canonical would turn a blank id into a bare "P".
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

}  // namespace

QString SyncPatientStateIdentity::canonical(const JsonValue& value)
{
    if (value.isNull())
        return QString();
    if (value.isString())
        return canonical(value.toString());
    // An integer goes through its decimal text, so 12 and "12" both become "P12".
    if (value.isInteger())
        return canonical(QString::number(value.toInteger()));
    return QString();
}

QString SyncPatientStateIdentity::canonical(const QString& value)
{
    const QString upper = TextUtils::trim(value).toUpper();
    return allDigits(upper) ? QStringLiteral("P") + upper : upper;
}

QStringList SyncPatientStateIdentity::aliases(const QString& value)
{
    const QString c = canonical(value);
    if (c.size() > 1 && c.startsWith(u'P') && allDigits(QStringView(c).mid(1)))
        return {c, c.mid(1)};
    return {c};
}

std::pair<QList<SqlValue>, QString> SyncPatientStateIdentity::predicate(const QStringList& ids)
{
    QList<SqlValue> args;
    QStringList seen;
    for (const QString& id : ids) {
        for (const QString& a : aliases(id)) {
            if (a.isEmpty() || seen.contains(a))
                continue;
            seen.append(a);
            args.append(a);
        }
    }
    if (args.isEmpty())
        throw ArgumentError(QStringLiteral("aliases"), QStringLiteral("At least one alias is required."));
    QStringList marks(args.size(), QStringLiteral("?"));
    return {args, QStringLiteral("UPPER(TRIM(entity_id)) IN (") + marks.join(u',') + u')'};
}
