/*
 * Converts the pending account move between its fields and the JSON text of one setting. decode is
 * strict and returns either a complete record or nothing, so callers need not handle a partly
 * filled one; encode writes the same three members back without checking them.
 */
#include "services/drive/pending_drive_rebind.h"

#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/identifier_validators.h"

const QString PendingDriveRebind::kSettingKey = QStringLiteral("drive_rebind_pending");

std::optional<PendingDriveRebind> PendingDriveRebind::decode(const std::optional<QString>& text)
{
    if (!text || TextUtils::trim(*text).isEmpty())
        return std::nullopt;
    const JsonReader::Result parsed = JsonReader::read(text->toUtf8(), JsonReader::Options{8});
    if (!parsed.ok() || !parsed.value.isObject())
        return std::nullopt;
    const JsonObject& object = parsed.value.toObject();
    // A member that is not text yields a null pointer, and one such member rejects the whole
    // record.
    const QString* id = object.value(QStringLiteral("pending_id")).stringPtr();
    const QString* email = object.value(QStringLiteral("expected_email")).stringPtr();
    const QString* expires = object.value(QStringLiteral("expires_at")).stringPtr();
    if (!id || !email || !expires)
        return std::nullopt;
    if (!IdentifierValidators::isCanonicalLowercaseUuid(*id) || TextUtils::trim(*email).isEmpty())
        return std::nullopt;
    // "2031-05-04" has neither a "T" nor a space and is refused. The two separator tests count as
    // one condition, since && binds tighter than ||.
    const std::optional<ClinicDateTime> when = ClinicDateUtils::parseIso8601(*expires);
    // A date alone is not a time of day.
    if (!when || !when->isValid() || !expires->contains(QLatin1Char('T')) && !expires->contains(QLatin1Char(' ')))
        return std::nullopt;
    return PendingDriveRebind{*id, *email, when->instant()};
}

QString PendingDriveRebind::encode() const
{
    // Values that decode would refuse, such as a blank e-mail, are written as they are and read
    // back as no move.
    JsonObject object;
    object.insert(QStringLiteral("pending_id"), JsonValue(pendingId));
    object.insert(QStringLiteral("expected_email"), JsonValue(expectedEmail));
    object.insert(QStringLiteral("expires_at"), JsonValue(expiresAt.toIsoString()));
    return QString::fromUtf8(JsonWriter::write(JsonValue(std::move(object))));
}
