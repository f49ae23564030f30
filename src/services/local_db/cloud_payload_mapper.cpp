/*
 * Tells from three fields of a row whether a document is text; the first that matches settles it.
 */
#include "services/local_db/cloud_payload_mapper.h"

#include "runtime/text_utils.h"

bool CloudPayloadMapper::isTextDocumentPayload(const JsonObject& row)
{
    if (row.value(QStringLiteral("doc_type")).toString().toLower().startsWith(QLatin1String("digital_prescription")))
        return true;
    if (row.value(QStringLiteral("file_path")).toString().toLower() == QLatin1String("text_payload"))
        return true;
    const JsonValue& content = row.value(QStringLiteral("file_content"));
    // The type test comes first, so stringPtr is dereferenced only for a string.
    return content.isString() && !TextUtils::trim(*content.stringPtr()).isEmpty();
}
