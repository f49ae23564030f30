#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <memory>
#include <utility>
#include <variant>

// One value of a method-channel call between the application and the program: the
// kinds of the standard method codec (null, booleans, 32- and 64-bit integers, reals,
// texts, byte arrays, the typed number arrays, lists and maps). Texts are held as their
// UTF-8 bytes, as they travel, so a receiver sees exactly what was sent (also bytes
// that are not valid UTF-8). A map keeps its entries in order as pairs, so a receiver
// can refuse a key sent twice or a key that is not a text.
class MethodValue {
public:
    enum class Kind { null, boolean, int32, int64, real, text, bytes, int32List, int64List, float64List, list, map };
    using List = QList<MethodValue>;
    using Map = QList<std::pair<MethodValue, MethodValue>>;

    MethodValue() = default;  // null

    static MethodValue boolean(bool value);
    static MethodValue int32(qint32 value);
    static MethodValue int64(qint64 value);
    static MethodValue real(double value);
    static MethodValue text(const QString& value);  // stored as UTF-8
    static MethodValue textUtf8(QByteArray utf8);
    static MethodValue bytes(QByteArray value);
    static MethodValue int32List(QList<qint32> values);
    static MethodValue int64List(QList<qint64> values);
    static MethodValue float64List(QList<double> values);
    static MethodValue list(List values);
    static MethodValue map(Map entries);

    Kind kind() const noexcept { return _kind; }
    bool isNull() const noexcept { return _kind == Kind::null; }
    bool isText() const noexcept { return _kind == Kind::text; }
    bool isInteger() const noexcept { return _kind == Kind::int32 || _kind == Kind::int64; }

    // Accessors for the matching kind; another kind gives false, 0, 0.0 or empty values.
    bool toBool() const noexcept;
    qint64 toInteger() const noexcept;  // int32 or int64
    double toReal() const noexcept;
    const QByteArray& utf8() const noexcept;  // text
    QString toText() const;                   // text, invalid UTF-8 as U+FFFD
    const QByteArray& byteArray() const noexcept;  // bytes
    const List& listItems() const noexcept;
    const Map& mapEntries() const noexcept;
    const QList<qint32>& int32Items() const noexcept;
    const QList<qint64>& int64Items() const noexcept;
    const QList<double>& float64Items() const noexcept;

    // The value of the first entry whose key is the text key, in a map; null otherwise.
    const MethodValue* find(QStringView key) const;

    bool operator==(const MethodValue& other) const;
    bool operator!=(const MethodValue& other) const { return !(*this == other); }

private:
    Kind _kind = Kind::null;
    bool _bool = false;
    qint64 _integer = 0;
    double _real = 0.0;
    QByteArray _bytes;  // text (UTF-8) or bytes
    std::shared_ptr<const std::variant<List, Map, QList<qint32>, QList<qint64>, QList<double>>> _items;
};
