#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <variant>

// One SQL value, typed as SQLite stores it: null, 64-bit integer, real, text or blob.
class SqlValue {
public:
    enum class Type { Null, Integer, Real, Text, Blob };

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(int v) : _v(qint64(v)) {}
    SqlValue(qint64 v) : _v(v) {}
    SqlValue(bool v) : _v(qint64(v ? 1 : 0)) {}
    SqlValue(double v) : _v(v) {}
    SqlValue(const QString& v) : _v(v) {}
    SqlValue(const char* utf8) : _v(QString::fromUtf8(utf8)) {}
    SqlValue(const QByteArray& v) : _v(v) {}

    Type type() const noexcept { return Type(_v.index()); }
    bool isNull() const noexcept { return type() == Type::Null; }

    // Exact accessors: the value must have that type (ArgumentError otherwise).
    qint64 integer() const;
    double real() const;
    const QString& text() const;
    const QByteArray& blob() const;

    // Lenient readers for optional columns: the value, or the fallback when it is null or of
    // another type (an integer also reads as a real).
    qint64 toInteger(qint64 fallback = 0) const noexcept;
    double toReal(double fallback = 0) const noexcept;
    QString toText(const QString& fallback = QString()) const;

    bool operator==(const SqlValue& other) const { return _v == other._v; }

private:
    std::variant<std::monostate, qint64, double, QString, QByteArray> _v;
};
