#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>

// What a sync event does to its entity. action() is the wire name.
class SyncAction {
public:
    enum Value : std::uint8_t { upsert, delete_ };

    constexpr SyncAction(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }
    constexpr Value value() const { return _value; }

    // "upsert" or "delete".
    QString action() const;
    // "SyncAction.upsert" or "SyncAction.delete".
    QString displayName() const;

    // Exact match of the wire name; FormatError "Unknown sync action." otherwise.
    static SyncAction parse(QStringView text);

private:
    Value _value;
};
