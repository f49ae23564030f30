/*
 * Supplies the shared text checks for ids and one-line names, and the canonical JSON text. The
 * checks only answer yes or no, leaving the error code to the caller.
 */
#include "services/dental/operations/dental_operations_value.h"

#include "runtime/text_utils.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/sync/sync_canonical_json.h"

bool DentalOperationsValue::isSlug(QStringView text)
{
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        // Punctuation is accepted from the second character on: "room-1" passes, "-room" fails at
        // index 0.
        if (!alnum && (i == 0 || (c != u'.' && c != u'_' && c != u'-')))
            return false;
    }
    return true;
}

bool DentalOperationsValue::isLine(QStringView text, qsizetype maxUnits, qsizetype maxBytes)
{
    // Both limits count: 70 letters "é" are 70 units but 140 bytes, so they fail a limit of 120
    // and 120.
    return TextUtils::isCanonical(text) && text.size() <= maxUnits && TextUtils::utf8Length(text) <= maxBytes
        && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

QString DentalOperationsValue::canonicalJson(const JsonObject& object)
{
    return SyncCanonicalJson::encode(JsonValue(object));
}
