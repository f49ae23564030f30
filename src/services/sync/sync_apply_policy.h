#pragma once

#include <QString>
#include <cstdint>

// The rule an event is applied under: versioned (ledger, barriers, last writer wins)
// or fillMissingOnly (legacy settings batch: write only what this device lacks).
class SyncApplyPolicy {
public:
    enum Value : std::uint8_t { versioned, fillMissingOnly };

    constexpr SyncApplyPolicy(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }
    constexpr Value value() const { return _value; }

    QString name() const;
    // "SyncApplyPolicy." followed by the name.
    QString displayName() const;

private:
    Value _value;
};
