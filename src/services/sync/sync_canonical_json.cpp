#include "services/sync/sync_canonical_json.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/number_text.h"
#include "runtime/text_utils.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

namespace {
[[noreturn]] void refuse(const char* message)
{
    throw FormatError(QString::fromLatin1(message));
}
[[noreturn]] void refuseDepth() { refuse("Canonical JSON exceeds the depth limit."); }
[[noreturn]] void refuseTokens() { refuse("Canonical JSON exceeds the structural token limit."); }
[[noreturn]] void refuseEntries() { refuse("Canonical JSON collection exceeds the entry limit."); }
[[noreturn]] void refuseString() { refuse("Canonical JSON string exceeds the byte limit."); }
[[noreturn]] void refuseDocument() { refuse("Canonical JSON exceeds the event limit."); }

// The running token count and size estimate of one snapshot, with the checks
// made after every addition.
struct Budget {
    std::int64_t tokens = 0;
    std::int64_t estimate = 0;

    void token()
    {
        if (++tokens > SyncCanonicalJson::MaxStructuralTokens)
            refuseTokens();
    }
    void grow(std::int64_t n)
    {
        estimate += n;
        if (estimate > SyncCanonicalJson::MaxDocumentBytes)
            refuseDocument();
    }
    static std::int64_t containerAmount(qsizetype entries) { return entries == 0 ? 2 : std::int64_t(entries) + 1; }

    // Checks a key: its size, its token and its estimate ("key":).
    void key(const QString& k)
    {
        const qsizetype bytes = TextUtils::utf8Length(k);
        if (bytes > SyncCanonicalJson::MaxStringBytes)
            refuseString();
        token();
        grow(std::int64_t(bytes) + 3);
    }

    // Checks a scalar and adds its written size; the token is counted by the caller.
    void scalar(const JsonValue& v)
    {
        char buffer[NumberText::MaxRealLength];
        switch (v.type()) {
        case JsonValue::Type::Null:
        case JsonValue::Type::Bool:
            grow(v.isBool() && !v.toBool() ? 5 : 4);
            break;
        case JsonValue::Type::Integer:
            grow(NumberText::formatInteger(v.toInteger(), buffer));
            break;
        case JsonValue::Type::Real: {
            const double d = v.toReal();
            if (!std::isfinite(d))
                refuse("Canonical JSON numbers must be finite.");
            grow(NumberText::formatReal(d, buffer));
            break;
        }
        case JsonValue::Type::String: {
            const qsizetype bytes = TextUtils::utf8Length(*v.stringPtr());
            if (bytes > SyncCanonicalJson::MaxStringBytes)
                refuseString();
            grow(std::int64_t(bytes) + 2);
            break;
        }
        case JsonValue::Type::Array:
        case JsonValue::Type::Object:
            break;
        }
    }
};

bool keyLess(const JsonObject::Member* a, const JsonObject::Member* b)
{
    return TextUtils::lessUtf16(a->first, b->first);
}
}  // namespace

bool SyncCanonicalJson::isSnapshotContainer(const JsonValue& value)
{
    if (const JsonArray* a = value.arrayPtr())
        return a->_d->snapshot.isSnapshot;
    if (const JsonObject* o = value.objectPtr())
        return o->_d->snapshot.isSnapshot;
    return false;
}

bool SyncCanonicalJson::isSnapshot(const JsonValue& value)
{
    return isSnapshotContainer(value);
}

JsonValue SyncCanonicalJson::snapshot(const JsonValue& value)
{
    if (isSnapshotContainer(value))
        return value;
    if (const JsonObject* map = value.objectPtr()) {
        JsonValue flat;
        if (trySnapshotScalarMap(*map, flat))
            return flat;
    }
    return snapshotTree(value);
}

// A map whose values are all scalars is checked and copied in one loop.
bool SyncCanonicalJson::trySnapshotScalarMap(const JsonObject& map, JsonValue& out)
{
    const auto& members = map.members();
    for (const auto& m : members) {
        if (m.second.isArray() || m.second.isObject())
            return false;
    }
    if (qsizetype(members.size()) > MaxEntries)
        refuseEntries();
    Budget budget;
    budget.token();
    budget.grow(Budget::containerAmount(qsizetype(members.size())));
    for (const auto& m : members) {
        budget.key(m.first);
        budget.token();
        budget.scalar(m.second);
    }
    std::vector<const JsonObject::Member*> order;
    order.reserve(members.size());
    for (const auto& m : members)
        order.push_back(&m);
    std::sort(order.begin(), order.end(), keyLess);
    std::vector<JsonObject::Member> sorted;
    sorted.reserve(members.size());
    for (const auto* m : order)
        sorted.push_back(*m);
    JsonObject snap = JsonObject::makeFrozen(std::move(sorted));
    snap._d->snapshot = {true, members.empty() ? 0 : 1, budget.tokens, budget.estimate};
    out = std::move(snap);
    return true;
}

// Depth-first over an explicit stack, members of each container in canonical
// order; each container is assembled from its members' snapshots once they are
// all done.
JsonValue SyncCanonicalJson::snapshotTree(const JsonValue& top)
{
    struct Frame {
        const JsonArray* array = nullptr;
        const JsonObject* object = nullptr;
        int level = 0;
        std::vector<const JsonObject::Member*> order;  // objects: members in key order
        std::vector<JsonValue> values;
        std::vector<JsonObject::Member> members;
        size_t next = 0;
        int height = 0;
        std::int64_t tokensAtStart = 0;
        std::int64_t estimateAtStart = 0;
    };
    Budget budget;
    std::vector<Frame> stack;
    JsonValue done;       // the value just completed
    int doneHeight = 0;   // its levels below itself

    // Visits v at level L: completes it into done/doneHeight, or opens a frame.
    // Returns true when v completed at once.
    const auto visit = [&](const JsonValue& v, int level) -> bool {
        if (isSnapshotContainer(v)) {
            const JsonSnapshotInfo& info = v.isArray() ? v.arrayPtr()->_d->snapshot : v.objectPtr()->_d->snapshot;
            if (level + info.height <= MaxDepth && budget.tokens + info.tokens <= MaxStructuralTokens
                && budget.estimate + info.estimate <= MaxDocumentBytes) {
                budget.tokens += info.tokens;
                budget.estimate += info.estimate;
                done = v;
                doneHeight = info.height;
                return true;
            }
            // It does not fit here: traverse it like any value, which stops at
            // the exact point where a limit is exceeded.
        }
        if (level > MaxDepth)
            refuseDepth();
        const std::int64_t tokensAtStart = budget.tokens;
        const std::int64_t estimateAtStart = budget.estimate;
        budget.token();
        if (const JsonArray* a = v.arrayPtr()) {
            if (a->size() > MaxEntries)
                refuseEntries();
            budget.grow(Budget::containerAmount(a->size()));
            Frame f;
            f.array = a;
            f.level = level;
            f.values.reserve(size_t(a->size()));
            f.tokensAtStart = tokensAtStart;
            f.estimateAtStart = estimateAtStart;
            stack.push_back(std::move(f));
            return false;
        }
        if (const JsonObject* o = v.objectPtr()) {
            if (o->size() > MaxEntries)
                refuseEntries();
            Frame f;
            f.object = o;
            f.level = level;
            f.order.reserve(size_t(o->size()));
            for (const auto& m : o->members()) {
                budget.key(m.first);
                f.order.push_back(&m);
            }
            std::sort(f.order.begin(), f.order.end(), keyLess);
            budget.grow(Budget::containerAmount(o->size()));
            f.members.reserve(size_t(o->size()));
            f.tokensAtStart = tokensAtStart;
            f.estimateAtStart = estimateAtStart;
            stack.push_back(std::move(f));
            return false;
        }
        budget.scalar(v);
        done = v;
        doneHeight = 0;
        return true;
    };

    if (visit(top, 0))
        return done;
    for (;;) {
        Frame& f = stack.back();
        const size_t count = f.array ? f.array->values().size() : f.order.size();
        if (f.next < count) {
            const size_t i = f.next++;
            const JsonValue& child = f.array ? f.array->values()[i] : f.order[i]->second;
            if (!visit(child, f.level + 1))
                continue;  // a new frame is on top (f may have moved)
        } else {
            // All members done: assemble the container.
            JsonSnapshotInfo info{true, f.height, budget.tokens - f.tokensAtStart, budget.estimate - f.estimateAtStart};
            if (f.array) {
                JsonArray snap = JsonArray::makeFrozen(std::move(f.values));
                snap._d->snapshot = info;
                done = std::move(snap);
            } else {
                JsonObject snap = JsonObject::makeFrozen(std::move(f.members));
                snap._d->snapshot = info;
                done = std::move(snap);
            }
            doneHeight = info.height;
            stack.pop_back();
            if (stack.empty())
                return done;
        }
        // Hand the completed value to the container on top.
        Frame& parent = stack.back();
        parent.height = std::max(parent.height, doneHeight + 1);
        if (parent.array)
            parent.values.push_back(std::move(done));
        else
            parent.members.emplace_back(parent.order[parent.members.size()]->first, std::move(done));
    }
}

QByteArray SyncCanonicalJson::encodeUtf8(const JsonValue& value)
{
    // A value that is not a snapshot yet is written straight from itself, its members sorted
    // on the way: the same text, without building the snapshot. Its limits are checked as it
    // is written (a text within the byte limit has an estimate within it too); a value that
    // breaks one is snapshotted below, which refuses it with the exact error.
    if (!isSnapshotContainer(value)) {
        const JsonWriter::Limits limits{MaxDepth, MaxStructuralTokens, MaxEntries, qsizetype(MaxStringBytes),
                                        qsizetype(MaxDocumentBytes)};
        if (std::optional<QByteArray> text = JsonWriter::writeSorted(value, limits))
            return std::move(*text);
    }
    const JsonValue snap = snapshot(value);
    qsizetype estimate = 0;
    if (const JsonArray* a = snap.arrayPtr())
        estimate = qsizetype(a->_d->snapshot.estimate);
    else if (const JsonObject* o = snap.objectPtr())
        estimate = qsizetype(o->_d->snapshot.estimate);
    std::optional<QByteArray> text = JsonWriter::write(snap, MaxDocumentBytes, estimate);
    if (!text)
        refuseDocument();
    return std::move(*text);
}

QString SyncCanonicalJson::encode(const JsonValue& value)
{
    return QString::fromUtf8(encodeUtf8(value));
}

QString SyncCanonicalJson::sha256Hex(const JsonValue& value)
{
    const QByteArray text = encodeUtf8(value);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.constData()), size_t(text.size()), digest);
    return ByteCodecs::hexEncode(QByteArrayView(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH));
}
