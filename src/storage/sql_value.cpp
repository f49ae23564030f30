/*
 * Reads the variant behind a value in two ways: the exact accessors throw on any other type, while
 * the lenient readers return the fallback instead.
 */
#include "storage/sql_value.h"

#include "runtime/argument_error.h"

namespace {
// Marked noreturn so that the accessors may end in this call without returning a value.
[[noreturn]] void wrongType() { throw ArgumentError(QStringLiteral("value"), QStringLiteral("sql_value_type_mismatch")); }
}  // namespace

qint64 SqlValue::integer() const
{
    if (auto* p = std::get_if<qint64>(&_v))
        return *p;
    wrongType();
}

double SqlValue::real() const
{
    if (auto* p = std::get_if<double>(&_v))
        return *p;
    wrongType();
}

const QString& SqlValue::text() const
{
    if (auto* p = std::get_if<QString>(&_v))
        return *p;
    wrongType();
}

const QByteArray& SqlValue::blob() const
{
    if (auto* p = std::get_if<QByteArray>(&_v))
        return *p;
    wrongType();
}

qint64 SqlValue::toInteger(qint64 fallback) const noexcept
{
    // A real is not converted: 2.0 gives the fallback.
    if (auto* p = std::get_if<qint64>(&_v))
        return *p;
    return fallback;
}

double SqlValue::toReal(double fallback) const noexcept
{
    if (auto* p = std::get_if<double>(&_v))
        return *p;
    // Integers beyond 2^53 may be rounded here.
    if (auto* p = std::get_if<qint64>(&_v))
        return double(*p);
    return fallback;
}

QString SqlValue::toText(const QString& fallback) const
{
    if (auto* p = std::get_if<QString>(&_v))
        return *p;
    return fallback;
}
