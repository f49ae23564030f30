/*
 * Decides which setting keys sync between devices, from a list of whole keys, a list of key
 * beginnings and the clinical-resource capability codec. isShared answers for one key in memory,
 * while sqlPredicate builds the matching condition for a query from the same two lists. A key
 * added to either list therefore reaches both forms, but a capability key is recognised by
 * isShared alone.
 */
#include "services/sync/sync_shared_setting_keys.h"

#include "services/clinical_resources/clinical_resource_capability_codec.h"

const QStringList& SyncSharedSettingKeys::exactKeys()
{
    static const QStringList keys = {
        QStringLiteral("doctor_profile"),
        QStringLiteral("ratings_cleared_at"),
        QStringLiteral("dental_module_manifest_v1"),
        QStringLiteral("dental_module_manifest_v2"),
        QStringLiteral("dental_procedure_catalog_v1"),
        QStringLiteral("dental_inventory_migration_v1"),
        QStringLiteral("messaging_opt_out_v1"),
        QStringLiteral("messaging_send_log_v1"),
    };
    return keys;
}

const QStringList& SyncSharedSettingKeys::prefixes()
{
    static const QStringList families = {
        QStringLiteral("template_"),
        QStringLiteral("dismiss_"),
        QStringLiteral("send_queue_"),
    };
    return families;
}

bool SyncSharedSettingKeys::isShared(const QString& key)
{
    if (exactKeys().contains(key))
        return true;
    for (const QString& prefix : prefixes())
        if (key.startsWith(prefix))
            return true;
    return ClinicalResourceCapabilityCodec::isSettingKey(key);
}

QString SyncSharedSettingKeys::sqlPredicate(const QString& column)
{
    // The keys and prefixes are fixed texts of this table (plain ASCII without quotes), never
    // outside input.
    QStringList quoted;
    for (const QString& key : exactKeys())
        quoted.append(u'\'' + key + u'\'');
    QStringList clauses{column + QStringLiteral(" IN (") + quoted.join(QStringLiteral(", ")) + u')'};
    // The length comes from the prefix itself, so "dismiss_" gives substr(column, 1, 8) =
    // 'dismiss_'. The column goes into the SQL as written and must be a column name or expression.
    for (const QString& prefix : prefixes())
        clauses.append(QStringLiteral("substr(%1, 1, %2) = '%3'").arg(column).arg(prefix.size()).arg(prefix));
    return u'(' + clauses.join(QStringLiteral(" OR ")) + u')';
}
