#pragma once

#include "runtime/json_value.h"

#include <QString>

class Database;
class LocalDbInstallerRegistry;

// The device table screening_batch_working_names (tenant_namespace, batch_id, entry_id,
// display_name, created_at; key tenant_namespace, batch_id and entry_id): the one place where a
// device may keep the display name of a screened child, one per entry of a screening batch. The
// batch records themselves travel without names. This build writes and reads no rows: the table
// exists from the first open on, a restore empties it and the backup comparison skips it.
class ScreeningBatchWorkingNameStore {
public:
    ScreeningBatchWorkingNameStore() = delete;

    // Creates the table (its four text columns checked non-empty and trimmed) and its index.
    // Idempotent.
    static void ensureSchema(Database& db);
    // Puts ensureSchema into the clinic database's create, upgrade and open steps.
    static void installInto(LocalDbInstallerRegistry& registry);

    // Whether this device still holds screening batch records of the tenant that carry display
    // names, a form the batch schema refuses: among the tenant's stored batches, or among the
    // clinical resources waiting in the outbox. More rows than a scan reads count as a yes. A
    // tenant once answered yes stays blocked for the life of the process and is answered yes
    // again without a query. The database open asks this once per open for the bound tenant.
    // Throws ArgumentError("tenantNamespace") when the namespace is not an identifier.
    static bool detectLegacyIdentity(Database& db, const QString& tenantNamespace);

private:
    static void _validateIdentifier(const QString& tenantNamespace);
    // The JSON value of the text; null when the text is not JSON.
    static JsonValue _decodeJson(const QString& text);
    // A "display_name" key in any object at any depth of the value.
    static bool _containsLegacyName(const JsonValue& value);
    // An object at any depth that is a screening batch of the tenant and holds a "display_name"
    // key at any depth within it.
    static bool _containsLegacyScreeningName(const JsonValue& value, const QString& tenantNamespace);
    // The outbox test of one payload text (its decoded value, or the raw text's markers).
    static bool _containsLegacyScreeningNameInRaw(const QString& raw, const QString& tenantNamespace);
};
