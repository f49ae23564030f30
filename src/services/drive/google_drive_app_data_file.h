#pragma once

#include "runtime/instant.h"

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

class JsonObject;

// One row of a Drive listing or change: the object's id and Drive name (empty when absent),
// its modification time (none when absent or unparsable) and its appProperties as text.
struct GoogleDriveAppDataFile {
    QString id;
    QString name;
    std::optional<Instant> modifiedTime;
    QList<QPair<QString, QString>> appProperties;

    static GoogleDriveAppDataFile fromJson(const JsonObject& file);
    // The appProperties value of the key, or none.
    std::optional<QString> property(const QString& key) const;
    std::optional<QString> relativePath() const { return property(QStringLiteral("relativePath")); }
};
