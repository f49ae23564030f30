#include "services/dental/core/screening_batch_working_name_store.h"

#include "runtime/argument_error.h"
#include "runtime/json_reader.h"
#include "services/dental/core/dental_core_value_rules.h"
#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"

#include <QRegularExpression>
#include <QSet>

#include <limits>
#include <mutex>
#include <vector>

namespace {

const QString kDisplayName = QStringLiteral("display_name");
const QString kModuleId = QStringLiteral("dental.paediatric");
const QString kBatchSchema = QStringLiteral("dental.screening_batch.v1");

// Each scan reads one row more than it settles: a full page means more rows than it looks at,
// and that alone is a yes.
constexpr int kScanLimit = 4097;

// The tenants answered yes, for the life of the process; nothing removes one.
std::mutex blockedMutex;
QSet<QString>& blockedTenants()
{
    static QSet<QString> tenants;
    return tenants;
}

bool isBlocked(const QString& tenantNamespace)
{
    std::lock_guard lock(blockedMutex);
    return blockedTenants().contains(tenantNamespace);
}

void block(const QString& tenantNamespace)
{
    std::lock_guard lock(blockedMutex);
    blockedTenants().insert(tenantNamespace);
}

bool isText(const JsonObject& object, const QString& key, const QString& expected)
{
    const QString* text = object.value(key).stringPtr();
    return text && *text == expected;
}

// Calls visit for every value inside value (value itself included), without recursion, until
// visit answers true.
template <typename Visit>
bool anyValue(const JsonValue& value, Visit&& visit)
{
    std::vector<const JsonValue*> pending{&value};
    while (!pending.empty()) {
        const JsonValue* next = pending.back();
        pending.pop_back();
        if (visit(*next))
            return true;
        if (const JsonObject* object = next->objectPtr()) {
            for (const auto& member : *object)
                pending.push_back(&member.second);
        } else if (const JsonArray* array = next->arrayPtr()) {
            for (const JsonValue& element : *array)
                pending.push_back(&element);
        }
    }
    return false;
}

}  // namespace

void ScreeningBatchWorkingNameStore::ensureSchema(Database& db)
{
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS screening_batch_working_names ("
        "tenant_namespace TEXT NOT NULL, batch_id TEXT NOT NULL, entry_id TEXT NOT NULL, "
        "display_name TEXT NOT NULL, created_at TEXT NOT NULL, "
        "PRIMARY KEY (tenant_namespace, batch_id, entry_id), "
        "CHECK (length(tenant_namespace) > 0 AND trim(tenant_namespace) = tenant_namespace), "
        "CHECK (length(batch_id) > 0 AND trim(batch_id) = batch_id), "
        "CHECK (length(entry_id) > 0 AND trim(entry_id) = entry_id), "
        "CHECK (length(display_name) > 0 AND trim(display_name) = display_name))"));
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_screening_batch_working_names_tenant ON screening_batch_working_names "
        "(tenant_namespace, batch_id, entry_id)"));
}

void ScreeningBatchWorkingNameStore::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::screeningBatchWorkingNameSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { ensureSchema(db); });
}

bool ScreeningBatchWorkingNameStore::detectLegacyIdentity(Database& db, const QString& tenantNamespace)
{
    _validateIdentifier(tenantNamespace);
    if (isBlocked(tenantNamespace))
        return true;

    // An open asks before its schema steps have run: a table not made yet holds no rows.
    const auto exists = [&db](const char* table) {
        return !db.query(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"),
                         {QString::fromLatin1(table)})
                    .isEmpty();
    };
    const auto found = [&] {
        if (!exists("clinical_resources"))
            return false;
        // The tenant's stored batches. The raw substring test settles most rows without decoding;
        // decoding finds a key written with escape sequences.
        const QList<SqlRow> stored = db.query(
            QStringLiteral("SELECT payload_json FROM clinical_resources WHERE tenant_namespace = ?1 AND module_id = ?2 "
                           "AND schema_name = ?3 LIMIT %1")
                .arg(kScanLimit),
            {tenantNamespace, kModuleId, kBatchSchema});
        if (stored.size() >= kScanLimit)
            return true;
        for (const SqlRow& row : stored) {
            const SqlValue& payload = row.at(0);
            if (payload.type() != SqlValue::Type::Text)
                continue;
            if (payload.text().contains(kDisplayName) || _containsLegacyName(_decodeJson(payload.text())))
                return true;
        }

        if (!exists("drive_outbox"))
            return false;
        // The clinical resources waiting to be sent, of every tenant: the test picks the
        // tenant's batches out of each payload.
        const QList<SqlRow> outbox =
            db.query(QStringLiteral("SELECT payload FROM drive_outbox WHERE entity_type = ?1 LIMIT %1").arg(kScanLimit),
                     {QStringLiteral("clinical_resource")});
        if (outbox.size() >= kScanLimit)
            return true;
        for (const SqlRow& row : outbox) {
            const SqlValue& payload = row.at(0);
            if (payload.type() == SqlValue::Type::Text && _containsLegacyScreeningNameInRaw(payload.text(), tenantNamespace))
                return true;
        }
        return false;
    }();
    if (found)
        block(tenantNamespace);
    return found;
}

void ScreeningBatchWorkingNameStore::_validateIdentifier(const QString& tenantNamespace)
{
    if (!DentalCoreValueRules::isIdentifier(tenantNamespace))
        throw ArgumentError(QStringLiteral("tenantNamespace"), QStringLiteral("identifier is outside the 128-character law"));
}

JsonValue ScreeningBatchWorkingNameStore::_decodeJson(const QString& text)
{
    // Any depth: the reader keeps its own stack, and the walks below do not recurse.
    JsonReader::Result result = JsonReader::read(text.toUtf8(), {std::numeric_limits<int>::max()});
    return result.ok() ? std::move(result.value) : JsonValue();
}

bool ScreeningBatchWorkingNameStore::_containsLegacyName(const JsonValue& value)
{
    return anyValue(value, [](const JsonValue& v) {
        const JsonObject* object = v.objectPtr();
        return object && object->contains(kDisplayName);
    });
}

bool ScreeningBatchWorkingNameStore::_containsLegacyScreeningName(const JsonValue& value, const QString& tenantNamespace)
{
    return anyValue(value, [&](const JsonValue& v) {
        const JsonObject* object = v.objectPtr();
        return object && isText(*object, QStringLiteral("module_id"), kModuleId)
               && isText(*object, QStringLiteral("schema_name"), kBatchSchema)
               && isText(*object, QStringLiteral("tenant_namespace"), tenantNamespace) && _containsLegacyName(v);
    });
}

bool ScreeningBatchWorkingNameStore::_containsLegacyScreeningNameInRaw(const QString& raw, const QString& tenantNamespace)
{
    if (!raw.contains(kDisplayName))
        return false;
    if (_containsLegacyScreeningName(_decodeJson(raw), tenantNamespace))
        return true;
    // The text's own markers, which also settle a payload that is not valid JSON.
    if (!raw.contains(kModuleId) || !raw.contains(kBatchSchema))
        return false;
    const QRegularExpression tenantMember(QStringLiteral("\"tenant_namespace\"\\s*:\\s*\"")
                                              + QRegularExpression::escape(tenantNamespace) + QLatin1Char('"'),
                                          QRegularExpression::UseUnicodePropertiesOption);
    return tenantMember.match(raw).hasMatch();
}
