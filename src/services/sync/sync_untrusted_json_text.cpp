#include "services/sync/sync_untrusted_json_text.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

std::optional<JsonValue> SyncUntrustedJsonText::read(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    const SyncJsonWirePreflight::Limits limits;
    try {
        SyncJsonWirePreflight::validate(utf8, SyncCanonicalJson::MaxDocumentBytes, limits);
        JsonReader::Result parsed = JsonReader::read(utf8);
        if (!parsed.ok())
            return std::nullopt;
        // The plain reader keeps the last of repeated members; the strict reader
        // refuses them, so the two never disagree about what a peer meant.
        if (parsed.value.isObject())
            RegistryBoundedJson::decodeObject(utf8, SyncCanonicalJson::MaxDocumentBytes, limits.maxDepth,
                                              limits.maxStringBytes, limits.maxStructuralTokens);
        return std::move(parsed.value);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}
