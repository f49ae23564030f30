#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

class JsonValue;
struct JsonArrayData;
struct JsonObjectData;

// A JSON array: implicitly shared, copy-on-write. An array made by a canonical
// snapshot is frozen (isFrozen()): changing a copy of it detaches into a new,
// unfrozen array, so a snapshot is never mutated.
class JsonArray {
public:
    JsonArray();
    JsonArray(std::initializer_list<JsonValue> values);
    explicit JsonArray(std::vector<JsonValue> values);

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    const JsonValue& at(qsizetype i) const;
    const JsonValue& operator[](qsizetype i) const { return at(i); }
    void append(JsonValue value);
    void set(qsizetype i, JsonValue value);
    void removeAt(qsizetype i);
    void reserve(qsizetype n);
    const std::vector<JsonValue>& values() const;
    std::vector<JsonValue>::const_iterator begin() const;
    std::vector<JsonValue>::const_iterator end() const;

    bool isFrozen() const;
    // Identity of the shared data (same object when one is a copy of the other).
    const void* identity() const { return _d.get(); }
    bool operator==(const JsonArray& other) const;

private:
    friend class SyncCanonicalJson;
    friend class RegistryBoundedJson;
    friend struct JsonArrayData;
    static JsonArray makeFrozen(std::vector<JsonValue> values);
    void detach();
    std::shared_ptr<JsonArrayData> _d;
};

// A JSON object whose members keep their insertion order. Keys are QString, so a
// key (like any string value) can hold a lone surrogate. Inserting an existing
// key replaces its value in place. Shared and frozen like JsonArray.
class JsonObject {
public:
    using Member = std::pair<QString, JsonValue>;

    JsonObject();
    JsonObject(std::initializer_list<Member> members);

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    bool contains(const QString& key) const;
    // The value, or null when absent (use contains() or find() to tell them apart).
    const JsonValue& value(const QString& key) const;
    const JsonValue& operator[](const QString& key) const { return value(key); }
    const JsonValue* find(const QString& key) const;
    void insert(const QString& key, JsonValue value);
    bool remove(const QString& key);
    QStringList keys() const;
    const std::vector<Member>& members() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

    bool isFrozen() const;
    const void* identity() const { return _d.get(); }
    // Equal members in equal order.
    bool operator==(const JsonObject& other) const;
    // Equal members in any order.
    bool sameMembers(const JsonObject& other) const;

private:
    friend class SyncCanonicalJson;
    friend class RegistryBoundedJson;
    friend struct JsonArrayData;
    static JsonObject makeFrozen(std::vector<Member> members);
    void detach();
    qsizetype indexOf(const QString& key) const;
    void rebuildIndex();
    std::shared_ptr<JsonObjectData> _d;
};

// The project's one JSON value: null, bool, 64-bit integer, real (double), string,
// array, object. Integers and reals are distinct kinds: 1 and 1.0 are not equal.
class JsonValue {
public:
    enum class Type { Null, Bool, Integer, Real, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : _v(b) {}
    JsonValue(int i) : _v(std::int64_t(i)) {}
    JsonValue(long i) : _v(std::int64_t(i)) {}
    JsonValue(long long i) : _v(std::int64_t(i)) {}
    JsonValue(unsigned i) : _v(std::int64_t(i)) {}
    JsonValue(double d) : _v(d) {}
    JsonValue(QString s) : _v(std::move(s)) {}
    JsonValue(const char* utf8) : _v(QString::fromUtf8(utf8)) {}
    JsonValue(const char16_t* s) : _v(QString::fromUtf16(s)) {}
    JsonValue(QLatin1StringView s) : _v(QString(s)) {}
    JsonValue(JsonArray a) : _v(std::move(a)) {}
    JsonValue(JsonObject o) : _v(std::move(o)) {}

    Type type() const { return static_cast<Type>(_v.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    // Typed reads; a value of another kind gives the fallback.
    bool toBool(bool fallback = false) const;
    std::int64_t toInteger(std::int64_t fallback = 0) const;
    double toReal(double fallback = 0) const;  // reals and integers
    QString toString(const QString& fallback = QString()) const;
    const QString* stringPtr() const { return std::get_if<QString>(&_v); }
    const JsonArray& toArray() const;  // empty array for other kinds
    const JsonObject& toObject() const;
    const JsonArray* arrayPtr() const { return std::get_if<JsonArray>(&_v); }
    const JsonObject* objectPtr() const { return std::get_if<JsonObject>(&_v); }

    static const char* typeName(Type t);
    const char* typeName() const { return typeName(type()); }

    bool operator==(const JsonValue& other) const;

private:
    friend struct JsonArrayData;
    std::variant<std::monostate, bool, std::int64_t, double, QString, JsonArray, JsonObject> _v;
};

// What a canonical snapshot remembers of its own subtree, so that a snapshot
// nested inside a new value is accounted against the limits without being
// traversed again. Only containers made by SyncCanonicalJson carry it.
struct JsonSnapshotInfo {
    bool isSnapshot = false;
    int height = 0;             // levels below this container (0: no containers inside)
    std::int64_t tokens = 0;    // structural tokens of the subtree, this container included
    std::int64_t estimate = 0;  // size estimate of the subtree's text
};

struct JsonArrayData {
    std::vector<JsonValue> values;
    bool frozen = false;
    JsonSnapshotInfo snapshot;

    JsonArrayData() = default;
    // Destroying a tree never recurses: containers this data alone owns are
    // emptied one after another from a work list.
    ~JsonArrayData();
    static void takeUniqueContainer(JsonValue& v, std::vector<JsonValue>& pending);
    static void release(std::vector<JsonValue>& pending);
};

struct JsonObjectData {
    // Objects above this many members keep a hash index from key to position, so
    // that building and reading a large object stays linear.
    static constexpr size_t IndexThreshold = 12;
    std::vector<JsonObject::Member> members;
    QHash<QString, qsizetype> index;  // empty while members.size() <= IndexThreshold
    bool frozen = false;
    JsonSnapshotInfo snapshot;

    JsonObjectData() = default;
    ~JsonObjectData();
};
