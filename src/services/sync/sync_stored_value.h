#pragma once

#include "runtime/json_value.h"

#include <QByteArray>
#include <concepts>
#include <type_traits>
#include <variant>

class SqlValue;

// One value of a stored row as the payload contracts see it: a JSON value (null,
// number, text, or a structured value handed in by a writer) or a blob, which a
// payload never carries directly (compressed patient texts are blobs when stored
// and plain text on the wire).
class SyncStoredValue {
public:
    SyncStoredValue() = default;
    SyncStoredValue(JsonValue value) : _v(std::move(value)) {}
    template <typename T>
        requires(std::constructible_from<JsonValue, T> && !std::is_same_v<std::remove_cvref_t<T>, QByteArray>
                 && !std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    SyncStoredValue(T&& value) : _v(JsonValue(std::forward<T>(value)))
    {
    }
    static SyncStoredValue blob(QByteArray bytes)
    {
        SyncStoredValue v;
        v._v = std::move(bytes);
        return v;
    }

    // The value as SQLite returned it: NULL, integer, real and text as JSON, a blob as a blob.
    static SyncStoredValue fromSql(const SqlValue& value);

    bool isBlob() const { return std::holds_alternative<QByteArray>(_v); }
    bool isNull() const { return !isBlob() && json().isNull(); }
    // The JSON value; null for a blob.
    const JsonValue& json() const;
    const QByteArray* blobPtr() const { return std::get_if<QByteArray>(&_v); }

    bool operator==(const SyncStoredValue& other) const { return _v == other._v; }

private:
    std::variant<JsonValue, QByteArray> _v;
};
