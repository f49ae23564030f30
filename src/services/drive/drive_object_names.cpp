/*
 * Turns logical object names into Drive file names and back, and builds the appProperties that go
 * with an upload. Paths pass through normalized before they are encoded, hashed or stored, so both
 * slash styles lead to one Drive name. Decoding re-encodes its result and accepts the name only on
 * an exact match, so the two directions must change together.
 */
#include "services/drive/drive_object_names.h"

#include "runtime/byte_codecs.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"

namespace {
const QString Prefix = QStringLiteral("tovel_");
const QString Suffix = QStringLiteral(".bin");

// Replaces the value in place when the key is already there, so keys stay unique among the entries
// and keep their first position.
void put(DriveObjectNames::Properties& properties, const QString& key, const QString& value)
{
    for (auto& entry : properties) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    properties.append({key, value});
}
}  // namespace

QString DriveObjectNames::normalized(const QString& logicalName)
{
    QString name = logicalName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name;
}

QString DriveObjectNames::driveNameForLogical(const QString& logicalName)
{
    return Prefix + ByteCodecs::base64UrlEncode(normalized(logicalName).toUtf8(), ByteCodecs::Padding::Padded) + Suffix;
}

std::optional<QString> DriveObjectNames::logicalNameFromDriveName(const QString& driveName)
{
    if (!driveName.startsWith(Prefix) || !driveName.endsWith(Suffix) || driveName.size() < Prefix.size() + Suffix.size())
        return std::nullopt;
    const QStringView payload = QStringView(driveName).mid(Prefix.size(), driveName.size() - Prefix.size() - Suffix.size());
    const std::optional<QByteArray> bytes = ByteCodecs::base64UrlDecode(payload, ByteCodecs::Padding::Padded);
    if (!bytes)
        return std::nullopt;
    QString text = QString::fromUtf8(*bytes);
    // fromUtf8 puts replacement characters where bytes are invalid, so encoding the text again
    // gives different bytes.
    if (text.toUtf8() != *bytes)  // not valid UTF-8
        return std::nullopt;
    const QString logical = normalized(text);
    // Refuses names that decode but that driveNameForLogical would not produce, such as one whose
    // payload holds "kh\x": it normalizes to "kh/x", which has another Drive name.
    if (driveNameForLogical(logical) != driveName)
        return std::nullopt;
    return logical;
}

QString DriveObjectNames::hash32(const QString& text)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8())).left(32);
}

QString DriveObjectNames::clinicNamespaceHash(const QString& clinicCode)
{
    return hash32(QStringLiteral("tessaro-drive-license-v1:") + TextUtils::trim(clinicCode));
}

DriveObjectNames::Properties DriveObjectNames::safeAppProperties(const QString& logicalName, const Properties& properties)
{
    Properties result;
    const QString path = normalized(logicalName);
    if (path.toUtf8().size() <= MaxPropertyBytes)
        result.append({QStringLiteral("relativePath"), path});
    else
        result.append({QStringLiteral("relativePathHash"), hash32(path)});
    for (const auto& [key, value] : properties) {
        QString cut = normalized(value);
        while (!cut.isEmpty() && cut.toUtf8().size() > MaxPropertyBytes)
            cut.chop(1);
        // A caller's entry with the key relativePath overrides the value computed above.
        put(result, key, cut);
    }
    return result;
}
