#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// One media file of a restore's media inventory: where it goes (relative to the media root, "/"
// separators), the length and SHA-256 of its replacement and, when a file stood there, the
// length and SHA-256 of that file. Entry JSON: {"path":..,"replacementLength":..,
// "replacementHash":..,"originalLength":..|null,"originalHash":..|null}, compact, in that order.
struct ClinicRestoreMediaEntry {
    static constexpr qint64 kMaxLength = qint64(1) << 40;
    static constexpr qsizetype kMaxPathBytes = 1'024;

    QString path;
    qint64 replacementLength = 0;
    QString replacementHash;
    std::optional<qint64> originalLength;
    std::optional<QString> originalHash;

    bool hasOriginal() const { return originalLength.has_value(); }

    // FormatError "restore_media_entry" for any other value.
    static void validate(const ClinicRestoreMediaEntry& entry);
    // The archive's rule for a relative path, and at most 1,024 UTF-8 bytes; FormatError
    // "restore_media_entry".
    static void validatePath(const QString& path);
    // The key under which two paths name one file (letter case and compatibility forms folded).
    QString identity() const;
    QByteArray toJson() const;
    // FormatError "restore_media_entry_schema" (not exactly the five members of their types),
    // then validate's code.
    static ClinicRestoreMediaEntry fromJson(QByteArrayView json);
    bool operator==(const ClinicRestoreMediaEntry&) const = default;
};
