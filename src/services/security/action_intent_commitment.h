#pragma once

#include <QByteArray>
#include <cstdint>

// This device's commitment to an action tuple: 32 bytes (FormatError "action commitment must
// be 32 bytes") under the key of one epoch (1..2^53-1, "integer outside protocol range").
class ActionIntentCommitment {
public:
    ActionIntentCommitment(QByteArrayView value, std::int64_t epoch);

    const QByteArray& value() const noexcept { return _value; }
    std::int64_t epoch() const noexcept { return _epoch; }

private:
    QByteArray _value;
    std::int64_t _epoch;
};
