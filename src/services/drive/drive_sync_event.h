#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <QStringList>
#include <optional>

class SqlRow;

// One sync event as it travels in the clinic's Drive segments and snapshot parts: schema 3 for
// an event of the v2 envelope (with its version text), 1 for control, diagnostic and older
// events. "created_at" is written with three fraction digits, six when the microseconds within
// the millisecond are not zero.
struct DriveSyncEvent {
    int schemaVersion = 1;
    QString id;
    QString licenseCode;
    QString sourceDeviceId;
    QString action;
    QString entityType;
    QString entityId;
    JsonObject payload;
    Instant createdAt;
    std::optional<QString> version;

    JsonObject toJson() const;
    // Lenient: members as text (empty when absent), schema 1 unless an integer, created_at the
    // epoch when unreadable. FormatError "Drive sync event payload must be a JSON object." for a
    // payload of another kind.
    static DriveSyncEvent fromJson(const JsonObject& json);
    // One outbox row (its columns and "_drive_outbox_rowid") as the event this device uploads,
    // after checking it: FormatErrors with the row's fault, ArgumentError "tenantNamespaces"
    // when a v2 row is checked against no canonical namespace.
    static DriveSyncEvent fromOutboxRow(const SqlRow& row, Instant nowUtc, const QString& deviceId,
                                        const QString& clinicCode, const QStringList& tenantNamespaces);
    // The text form of a JSON value as these events read it: a text as it is, numbers and
    // booleans as written, anything else empty.
    static QString textOf(const JsonValue& value);
};
