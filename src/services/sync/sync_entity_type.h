#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>

// The kinds of entity that sync carries. A value converts to and from its enum, so
// it works in switch statements; entityType() is the wire name that every table,
// envelope and hash uses, displayName() is for logs and is never sent.
class SyncEntityType {
public:
    enum Value : std::uint8_t {
        patient,
        bill,
        appointment,
        document,
        rating,
        messageLog,
        clinicalResource,
        patientErasureBarrier,
        sharedSetting,
        batchManifest,
    };
    static constexpr int count = 10;

    constexpr SyncEntityType(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }
    constexpr Value value() const { return _value; }

    // The wire name ("message_log", "setting", ...).
    QString entityType() const;
    // The value's own name ("messageLog").
    QString name() const;
    // "SyncEntityType." followed by the name.
    QString displayName() const;

    // The value whose wire name equals the text exactly (case-sensitive, untrimmed);
    // FormatError "Unknown sync entity type." otherwise.
    static SyncEntityType parse(QStringView text);
    // Every value in declaration order.
    static const std::array<SyncEntityType, count>& values();

private:
    Value _value;
};
