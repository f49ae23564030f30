#include "services/drive/google_drive_app_data_file.h"

#include "runtime/json_value.h"
#include "runtime/number_text.h"

#include <QDateTime>

namespace {
// The text form of a JSON value as Drive rows are read: strings as they are, numbers and
// booleans as their JSON text, null (and containers) as the empty text.
QString textOf(const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::Type::String: return value.toString();
    case JsonValue::Type::Integer: return QString::number(value.toInteger());
    case JsonValue::Type::Real: return NumberText::realText(value.toReal());
    case JsonValue::Type::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default: return QString();
    }
}
}  // namespace

GoogleDriveAppDataFile GoogleDriveAppDataFile::fromJson(const JsonObject& file)
{
    GoogleDriveAppDataFile row;
    row.id = textOf(file.value(QStringLiteral("id")));
    row.name = textOf(file.value(QStringLiteral("name")));
    if (const QString* time = file.value(QStringLiteral("modifiedTime")).stringPtr()) {
        const QDateTime parsed = QDateTime::fromString(*time, Qt::ISODateWithMs);
        if (parsed.isValid())
            row.modifiedTime = Instant::fromQDateTime(parsed);
    }
    for (const auto& [key, value] : file.value(QStringLiteral("appProperties")).toObject())
        row.appProperties.append({key, textOf(value)});
    return row;
}

std::optional<QString> GoogleDriveAppDataFile::property(const QString& key) const
{
    for (const auto& [k, v] : appProperties)
        if (k == key)
            return v;
    return std::nullopt;
}
