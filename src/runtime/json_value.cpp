/*
 * Implements JSON values whose arrays and objects are handles to shared, copy-on-write data.
 * Mutating methods call detach() before they write, so a change through one handle does not show
 * through another, nor in frozen data or the shared empty nodes. Objects keep their members in
 * insertion order and add a key index once they pass a size threshold; insert and remove keep the
 * two in step. The destructors take nested containers apart with a work list, so depth does not
 * use up the call stack.
 */
#include "runtime/json_value.h"

#include <cmath>

namespace {
// Lookups that return a reference need an object that outlives the call when there is nothing to
// refer to.
const JsonValue& nullValue()
{
    static const JsonValue v;
    return v;
}
// One node serves the default-constructed arrays, which saves an allocation for each. detach()
// recognises it by address and replaces it before a write.
const std::shared_ptr<JsonArrayData>& emptyArrayData()
{
    static const auto d = std::make_shared<JsonArrayData>();
    return d;
}
const std::shared_ptr<JsonObjectData>& emptyObjectData()
{
    static const auto d = std::make_shared<JsonObjectData>();
    return d;
}

// Where this thread's last replacing insert left off: filling an object key by key in the
// order of its members (a copy of a shape having its values set) finds each key at the next
// place, checked before any lookup. Only a hint: the key found there is compared, so an
// object freed and another made at its address is merely a miss.
thread_local const JsonObjectData* tHintObject = nullptr;
// Means something only together with tHintObject, and may equal the member count after the last
// member was replaced, so insert checks the range. Being per thread, the pair needs no lock.
thread_local size_t tHintNext = 0;

bool sameKey(const QString& a, const QString& b)
{
    // The size and the shared buffer are cheap tests that often settle the answer before the
    // characters are compared.
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}
}  // namespace

// ---------------------------------------------------------------- tree release

void JsonArrayData::takeUniqueContainer(JsonValue& v, std::vector<JsonValue>& pending)
{
    // Takes only a container whose data has no other owner: shared data survives the loss of one
    // reference, so its children must stay in place. Empty containers have nothing to unfold, and
    // the null test covers a handle that was already moved from.
    if (JsonArray* a = std::get_if<JsonArray>(&v._v)) {
        if (a->_d && a->_d.use_count() == 1 && !a->_d->values.empty())
            pending.push_back(std::move(v));
    } else if (JsonObject* o = std::get_if<JsonObject>(&v._v)) {
        if (o->_d && o->_d.use_count() == 1 && !o->_d->members.empty())
            pending.push_back(std::move(v));
    }
}

// Replaces recursion by a loop. For an array nested 100000 deep, each round takes one level, moves
// its uniquely owned child to the list and destroys the emptied level, so destructors do not pile
// up with the depth.
void JsonArrayData::release(std::vector<JsonValue>& pending)
{
    while (!pending.empty()) {
        JsonValue v = std::move(pending.back());
        pending.pop_back();
        // Move v's own containers out before v goes, so its destruction is shallow.
        if (JsonArray* a = std::get_if<JsonArray>(&v._v)) {
            for (JsonValue& child : a->_d->values)
                takeUniqueContainer(child, pending);
        } else if (JsonObject* o = std::get_if<JsonObject>(&v._v)) {
            for (auto& member : o->_d->members)
                takeUniqueContainer(member.second, pending);
        }
    }
}

// Runs when the last handle goes. The children are moved out first, since the vector's own
// destruction would otherwise descend into them level by level.
JsonArrayData::~JsonArrayData()
{
    std::vector<JsonValue> pending;
    for (JsonValue& child : values)
        takeUniqueContainer(child, pending);
    release(pending);
}

JsonObjectData::~JsonObjectData()
{
    std::vector<JsonValue> pending;
    for (auto& member : members)
        JsonArrayData::takeUniqueContainer(member.second, pending);
    JsonArrayData::release(pending);
}

// ---------------------------------------------------------------- JsonArray

JsonArray::JsonArray() : _d(emptyArrayData()) {}

JsonArray::JsonArray(std::initializer_list<JsonValue> values) : _d(std::make_shared<JsonArrayData>())
{
    _d->values.assign(values.begin(), values.end());
}

JsonArray::JsonArray(std::vector<JsonValue> values) : _d(std::make_shared<JsonArrayData>())
{
    _d->values = std::move(values);
}

// The flag belongs to the data and not to the handle, so handles that share this data see it as
// frozen. A write through one of them gives that handle its own copy.
JsonArray JsonArray::makeFrozen(std::vector<JsonValue> values)
{
    JsonArray a;
    a._d = std::make_shared<JsonArrayData>();
    a._d->values = std::move(values);
    a._d->frozen = true;
    return a;
}

// Gives this handle data of its own when the present data is shared, frozen or the common empty
// node; otherwise writing in place is already private. The frozen flag is not carried over, so the
// copy can be changed.
void JsonArray::detach()
{
    if (_d.use_count() > 1 || _d->frozen || _d == emptyArrayData()) {
        auto fresh = std::make_shared<JsonArrayData>();
        fresh->values = _d->values;
        _d = std::move(fresh);
    }
}

qsizetype JsonArray::size() const { return qsizetype(_d->values.size()); }
const JsonValue& JsonArray::at(qsizetype i) const
{
    // An index outside the array, negative ones included, reads as null.
    return (i >= 0 && i < size()) ? _d->values[size_t(i)] : nullValue();
}
void JsonArray::append(JsonValue value)
{
    detach();
    _d->values.push_back(std::move(value));
}
void JsonArray::set(qsizetype i, JsonValue value)
{
    detach();
    // An index outside the array is ignored: set does not extend it.
    if (i >= 0 && i < size())
        _d->values[size_t(i)] = std::move(value);
}
void JsonArray::removeAt(qsizetype i)
{
    detach();
    if (i >= 0 && i < size())
        _d->values.erase(_d->values.begin() + i);
}
void JsonArray::reserve(qsizetype n)
{
    detach();
    _d->values.reserve(size_t(n));
}
// The reference, like the iterators below, points into the current data; a later change through
// this handle can replace or reallocate that data.
const std::vector<JsonValue>& JsonArray::values() const { return _d->values; }
std::vector<JsonValue>::const_iterator JsonArray::begin() const { return _d->values.cbegin(); }
std::vector<JsonValue>::const_iterator JsonArray::end() const { return _d->values.cend(); }
bool JsonArray::isFrozen() const { return _d->frozen; }
bool JsonArray::operator==(const JsonArray& other) const
{
    return _d == other._d || _d->values == other._d->values;
}

// ---------------------------------------------------------------- JsonObject

JsonObject::JsonObject() : _d(emptyObjectData()) {}

JsonObject::JsonObject(std::initializer_list<Member> members) : _d(std::make_shared<JsonObjectData>())
{
    // Going through insert makes a repeated key overwrite the earlier value in its first position.
    for (const auto& m : members)
        insert(m.first, m.second);
}

// Takes the members as they come, without the check for repeated keys that insert makes, so the
// caller must supply distinct keys.
JsonObject JsonObject::makeFrozen(std::vector<Member> members)
{
    JsonObject o;
    o._d = std::make_shared<JsonObjectData>();
    o._d->members = std::move(members);
    o._d->frozen = true;
    o.rebuildIndex();
    return o;
}

void JsonObject::detach()
{
    if (_d.use_count() > 1 || _d->frozen || _d == emptyObjectData()) {
        auto fresh = std::make_shared<JsonObjectData>();
        fresh->members = _d->members;
        // The copied members keep their order, so the positions in the index remain right.
        fresh->index = _d->index;
        _d = std::move(fresh);
    }
}

// Maps each key to its position, or leaves the index empty at or below the threshold, where
// indexOf scans instead. Both must use the same limit, or a lookup would consult an index that was
// not built.
void JsonObject::rebuildIndex()
{
    auto& d = *_d;
    d.index.clear();
    if (d.members.size() <= JsonObjectData::IndexThreshold)
        return;
    d.index.reserve(qsizetype(d.members.size()));
    for (size_t i = 0; i < d.members.size(); ++i)
        d.index.insert(d.members[i].first, qsizetype(i));
}

qsizetype JsonObject::indexOf(const QString& key) const
{
    const auto& m = _d->members;
    if (m.size() > JsonObjectData::IndexThreshold)
        return _d->index.value(key, -1);
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].first == key)
            return qsizetype(i);
    }
    return -1;
}

qsizetype JsonObject::size() const { return qsizetype(_d->members.size()); }
bool JsonObject::contains(const QString& key) const { return indexOf(key) >= 0; }
const JsonValue* JsonObject::find(const QString& key) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? nullptr : &_d->members[size_t(i)].second;
}
const JsonValue& JsonObject::value(const QString& key) const
{
    const JsonValue* v = find(key);
    return v ? *v : nullValue();
}
void JsonObject::insert(const QString& key, JsonValue value)
{
    // Must come before the hint is read, because the hint goes by the address of the data and
    // detaching can change it.
    detach();
    auto& members = _d->members;
    const size_t hint = tHintObject == _d.get() ? tHintNext : 0;
    // When a, b and c are overwritten in turn, replacing a leaves the hint at 1, where b is found
    // by one comparison. A wrong hint costs only that comparison before the normal lookup.
    const qsizetype i = hint < members.size() && sameKey(members[hint].first, key) ? qsizetype(hint) : indexOf(key);
    if (i >= 0) {
        members[size_t(i)].second = std::move(value);
        tHintObject = _d.get();
        tHintNext = size_t(i) + 1;
        return;
    }
    _d->members.emplace_back(key, std::move(value));
    const size_t n = _d->members.size();
    // The member that crosses the threshold causes the whole index to be built, the earlier
    // members included; later ones add just their own entry.
    if (n == JsonObjectData::IndexThreshold + 1)
        rebuildIndex();
    else if (n > JsonObjectData::IndexThreshold)
        _d->index.insert(key, qsizetype(n - 1));
}
bool JsonObject::remove(const QString& key)
{
    // Looking first avoids copying shared data for a key that is absent. The position still holds
    // after detach(), which keeps the order.
    const qsizetype i = indexOf(key);
    if (i < 0)
        return false;
    detach();
    _d->members.erase(_d->members.begin() + i);
    // Positions after i moved down by one.
    rebuildIndex();
    return true;
}
QStringList JsonObject::keys() const
{
    QStringList out;
    out.reserve(size());
    for (const auto& m : _d->members)
        out.append(m.first);
    return out;
}
const std::vector<JsonObject::Member>& JsonObject::members() const { return _d->members; }
std::vector<JsonObject::Member>::const_iterator JsonObject::begin() const { return _d->members.cbegin(); }
std::vector<JsonObject::Member>::const_iterator JsonObject::end() const { return _d->members.cend(); }
bool JsonObject::isFrozen() const { return _d->frozen; }
// Order counts here: the same members in another order compare unequal. sameMembers ignores the
// order.
bool JsonObject::operator==(const JsonObject& other) const
{
    return _d == other._d || _d->members == other._d->members;
}
bool JsonObject::sameMembers(const JsonObject& other) const
{
    if (size() != other.size())
        return false;
    // With equal sizes and distinct keys, finding each member in the other object is enough.
    // Nested objects are compared with ==, so their order still counts.
    for (const auto& m : _d->members) {
        const JsonValue* v = other.find(m.first);
        if (!v || !(*v == m.second))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- JsonValue

bool JsonValue::toBool(bool fallback) const
{
    const bool* b = std::get_if<bool>(&_v);
    return b ? *b : fallback;
}
std::int64_t JsonValue::toInteger(std::int64_t fallback) const
{
    // Only a stored integer is returned; a real such as 3.0 gives the fallback.
    const std::int64_t* i = std::get_if<std::int64_t>(&_v);
    return i ? *i : fallback;
}
double JsonValue::toReal(double fallback) const
{
    if (const double* d = std::get_if<double>(&_v))
        return *d;
    // Integers are accepted as reals, but beyond 2^53 the result may be rounded.
    if (const std::int64_t* i = std::get_if<std::int64_t>(&_v))
        return double(*i);
    return fallback;
}
QString JsonValue::toString(const QString& fallback) const
{
    const QString* s = std::get_if<QString>(&_v);
    return s ? *s : fallback;
}
const JsonArray& JsonValue::toArray() const
{
    static const JsonArray empty;
    const JsonArray* a = std::get_if<JsonArray>(&_v);
    return a ? *a : empty;
}
const JsonObject& JsonValue::toObject() const
{
    static const JsonObject empty;
    const JsonObject* o = std::get_if<JsonObject>(&_v);
    return o ? *o : empty;
}
const char* JsonValue::typeName(Type t)
{
    switch (t) {
    case Type::Null: return "Null";
    case Type::Bool: return "bool";
    case Type::Integer: return "int";
    case Type::Real: return "double";
    case Type::String: return "String";
    case Type::Array: return "List";
    case Type::Object: return "Map";
    }
    return "Object";
}
bool JsonValue::operator==(const JsonValue& other) const
{
    // The kinds must match first, so the integer 1 and the real 1.0 are different values.
    if (_v.index() != other._v.index())
        return false;
    if (const double* d = std::get_if<double>(&_v)) {
        const double o = std::get<double>(other._v);
        // Bitwise-distinct zeros differ (-0.0 is written differently); NaN equals NaN.
        return (*d == o && std::signbit(*d) == std::signbit(o)) || (*d != *d && o != o);
    }
    return _v == other._v;
}
