/*
 * Builds and reads a tagged value for method channels. Each factory sets the kind and fills the
 * one storage member that kind uses: a flag, an integer, a double, bytes, or a shared immutable
 * container. The readers check the kind or the stored container type and give a neutral default on
 * a mismatch, so callers can read without testing first, but must check the kind to tell a real
 * zero or empty value from a wrong one.
 */
#include "platform/method_value.h"

#include <cstring>

namespace {

using Items = std::variant<MethodValue::List, MethodValue::Map, QList<qint32>, QList<qint64>, QList<double>>;

// Gives the container if it holds type T, otherwise an empty one. The empty object is static, one
// per T, because the result is a reference that must outlive this call.
template <typename T>
const T& itemsAs(const std::shared_ptr<const Items>& items)
{
    static const T empty;
    if (!items)
        return empty;
    const T* found = std::get_if<T>(items.get());
    return found ? *found : empty;
}

}  // namespace

MethodValue MethodValue::boolean(bool value)
{
    MethodValue v;
    v._kind = Kind::boolean;
    v._bool = value;
    return v;
}

MethodValue MethodValue::int32(qint32 value)
{
    MethodValue v;
    v._kind = Kind::int32;
    // Both integer widths share one 64-bit field; the kind alone remembers which was meant.
    v._integer = value;
    return v;
}

MethodValue MethodValue::int64(qint64 value)
{
    MethodValue v;
    v._kind = Kind::int64;
    v._integer = value;
    return v;
}

MethodValue MethodValue::real(double value)
{
    MethodValue v;
    v._kind = Kind::real;
    v._real = value;
    return v;
}

MethodValue MethodValue::text(const QString& value)
{
    return textUtf8(value.toUtf8());
}

MethodValue MethodValue::textUtf8(QByteArray utf8)
{
    // The bytes are stored without checking that they are valid UTF-8.
    MethodValue v;
    v._kind = Kind::text;
    v._bytes = std::move(utf8);
    return v;
}

MethodValue MethodValue::bytes(QByteArray value)
{
    MethodValue v;
    v._kind = Kind::bytes;
    v._bytes = std::move(value);
    return v;
}

MethodValue MethodValue::int32List(QList<qint32> values)
{
    MethodValue v;
    v._kind = Kind::int32List;
    // The variant picks its alternative from the argument's type. Copies of the value can share
    // this container because it is const and never changed after construction.
    v._items = std::make_shared<const Items>(std::move(values));
    return v;
}

MethodValue MethodValue::int64List(QList<qint64> values)
{
    MethodValue v;
    v._kind = Kind::int64List;
    v._items = std::make_shared<const Items>(std::move(values));
    return v;
}

MethodValue MethodValue::float64List(QList<double> values)
{
    MethodValue v;
    v._kind = Kind::float64List;
    v._items = std::make_shared<const Items>(std::move(values));
    return v;
}

MethodValue MethodValue::list(List values)
{
    MethodValue v;
    v._kind = Kind::list;
    v._items = std::make_shared<const Items>(std::move(values));
    return v;
}

MethodValue MethodValue::map(Map entries)
{
    MethodValue v;
    v._kind = Kind::map;
    v._items = std::make_shared<const Items>(std::move(entries));
    return v;
}

bool MethodValue::toBool() const noexcept
{
    return _kind == Kind::boolean && _bool;
}

qint64 MethodValue::toInteger() const noexcept
{
    // Accepts both integer kinds but does not convert: a real 3.0 or a boolean true gives 0.
    return isInteger() ? _integer : 0;
}

double MethodValue::toReal() const noexcept
{
    return _kind == Kind::real ? _real : 0.0;
}

const QByteArray& MethodValue::utf8() const noexcept
{
    // Text and raw bytes share one field, so the kind check keeps a bytes value from being read as
    // text, and the other way round in byteArray.
    static const QByteArray empty;
    return _kind == Kind::text ? _bytes : empty;
}

QString MethodValue::toText() const
{
    // Invalid sequences become replacement characters here, so utf8() is the accessor that keeps
    // the exact bytes.
    return QString::fromUtf8(utf8());
}

const QByteArray& MethodValue::byteArray() const noexcept
{
    static const QByteArray empty;
    return _kind == Kind::bytes ? _bytes : empty;
}

const MethodValue::List& MethodValue::listItems() const noexcept
{
    return itemsAs<List>(_items);
}

const MethodValue::Map& MethodValue::mapEntries() const noexcept
{
    return itemsAs<Map>(_items);
}

const QList<qint32>& MethodValue::int32Items() const noexcept
{
    return itemsAs<QList<qint32>>(_items);
}

const QList<qint64>& MethodValue::int64Items() const noexcept
{
    return itemsAs<QList<qint64>>(_items);
}

const QList<double>& MethodValue::float64Items() const noexcept
{
    return itemsAs<QList<double>>(_items);
}

const MethodValue* MethodValue::find(QStringView key) const
{
    // Null means "not a map" or "no such key"; a key that is present with a null value gives a
    // pointer to that value. The pointer leads into the shared container, so it must not outlive
    // the last value holding it.
    if (_kind != Kind::map)
        return nullptr;
    const QByteArray wanted = key.toUtf8();
    // A linear scan in which the first match wins. Keys that are not text are passed over, and the
    // comparison is by exact UTF-8 bytes, so case matters.
    for (const auto& [k, value] : mapEntries()) {
        if (k.isText() && k.utf8() == wanted)
            return &value;
    }
    return nullptr;
}

bool MethodValue::operator==(const MethodValue& other) const
{
    // Kinds must match before contents count: an int32 5 and an int64 5 are different values, as
    // are text and bytes with the same content.
    if (_kind != other._kind)
        return false;
    switch (_kind) {
    case Kind::null:
        return true;
    case Kind::boolean:
        return _bool == other._bool;
    case Kind::int32:
    case Kind::int64:
        return _integer == other._integer;
    case Kind::real:
        // Bitwise, so that NaN equals itself and 0.0 differs from -0.0, as on the wire.
        return std::memcmp(&_real, &other._real, sizeof(double)) == 0;
    case Kind::text:
    case Kind::bytes:
        return _bytes == other._bytes;
    case Kind::int32List:
        return int32Items() == other.int32Items();
    case Kind::int64List:
        return int64Items() == other.int64Items();
    case Kind::float64List:
        return float64Items() == other.float64Items();
    case Kind::list:
        return listItems() == other.listItems();
    case Kind::map:
        return mapEntries() == other.mapEntries();
    }
    return false;
}
