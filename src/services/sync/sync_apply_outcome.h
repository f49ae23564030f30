#pragma once

#include <QString>
#include <cstdint>

// How the apply engine ended one inbound event. name() is what the apply ledger
// stores ("applied", "stale"; the other two are never written there).
class SyncApplyOutcome {
public:
    enum Value : std::uint8_t { applied, stale, duplicate, quarantined };

    constexpr SyncApplyOutcome(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }
    constexpr Value value() const { return _value; }

    QString name() const;
    // "SyncApplyOutcome." followed by the name.
    QString displayName() const;

private:
    Value _value;
};
