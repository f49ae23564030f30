#include "services/registry/registry_bounded_json.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_byte_scan.h"
#include "runtime/json_reader.h"
#include "runtime/utf8_codec.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QSet>

#include <vector>

namespace {
using Byte = unsigned char;

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

inline bool isWhite(Byte c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// One forward pass over the bytes that checks the skeleton of the grammar
// (strings, brackets, separators; the spelling of numbers and literals is left
// to the reader), refuses a key repeated within one object, and records the
// byte range of the value of the member named captureName in an object that is
// not nested inside another object. Iterative: the nesting lives in a stack.
class Scanner {
public:
    Scanner(QByteArrayView bytes, const QString* captureName)
        : _begin(reinterpret_cast<const Byte*>(bytes.data())), _p(_begin), _end(_begin + bytes.size()),
          _captureName(captureName)
    {
    }

    void scan()
    {
        for (;;) {
            // A value is expected.
            skipWhite();
            if (_p >= _end)
                refuse("registry_json");
            const Byte c = *_p;
            bool complete = true;
            if (c == '"') {
                readString(nullptr);
            } else if (c == '[') {
                ++_p;
                skipWhite();
                if (_p < _end && *_p == ']') {
                    ++_p;
                } else {
                    push(false, _objectDepth);
                    complete = false;
                }
            } else if (c == '{') {
                const int outer = _objectDepth++;
                ++_p;
                skipWhite();
                if (_p < _end && *_p == '}') {
                    ++_p;
                    _objectDepth = outer;
                } else {
                    readMemberStart(push(true, outer));
                    complete = false;
                }
            } else {
                readPrimitive();
            }
            if (!complete)
                continue;

            // The value ended at _p: close containers while they end here.
            for (;;) {
                if (_open == 0) {
                    skipWhite();
                    if (_p != _end)
                        refuse("registry_json");
                    return;
                }
                Frame& top = _frames[_open - 1];
                if (top.isObject) {
                    if (top.outerDepth == 0 && _captureName && top.key == *_captureName) {
                        _captureStart = top.valueStart;
                        _captureEnd = qsizetype(_p - _begin);
                    }
                    skipWhite();
                    if (_p < _end && *_p == '}') {
                        ++_p;
                        _objectDepth = top.outerDepth;
                        --_open;
                        continue;
                    }
                    if (_p >= _end || *_p != ',')
                        refuse("registry_json_object");
                    ++_p;
                    skipWhite();
                    readMemberStart(top);
                    break;
                }
                skipWhite();
                if (_p < _end && *_p == ']') {
                    ++_p;
                    --_open;
                    continue;
                }
                if (_p >= _end || *_p != ',')
                    refuse("registry_json_array");
                ++_p;
                skipWhite();
                break;
            }
        }
    }

    qsizetype captureStart() const { return _captureStart; }
    qsizetype captureEnd() const { return _captureEnd; }

private:
    // Frames are kept when closed and reused by the next container at their
    // depth, so their key lists keep their storage.
    struct Frame {
        bool isObject = false;
        int outerDepth = 0;             // objects: the object depth outside this object
        std::vector<QString> keys;      // objects: the keys seen so far
        QSet<QString> keySet;           // objects with many members: the same keys, hashed
        QString key;                    // objects: the current member's key
        qsizetype valueStart = 0;       // objects: where the current member's value starts
    };
    static constexpr size_t LinearKeys = 16;

    Frame& push(bool isObject, int outerDepth)
    {
        if (_open == _frames.size())
            _frames.emplace_back();
        Frame& f = _frames[_open++];
        f.isObject = isObject;
        f.outerDepth = outerDepth;
        f.keys.clear();
        f.keySet.clear();
        return f;
    }

    // Adds key to the object's keys; false when it is already there.
    static bool addKey(Frame& f, const QString& key)
    {
        if (f.keys.size() < LinearKeys) {
            for (const QString& k : f.keys) {
                if (k == key)
                    return false;
            }
            f.keys.push_back(key);
            if (f.keys.size() == LinearKeys) {
                f.keySet.reserve(qsizetype(LinearKeys) * 2);
                for (const QString& k : f.keys)
                    f.keySet.insert(k);
            }
            return true;
        }
        if (f.keySet.contains(key))
            return false;
        f.keySet.insert(key);
        return true;
    }

    void skipWhite()
    {
        while (_p < _end && isWhite(*_p))
            ++_p;
    }

    // At a member: its key (not seen before in this object), the colon, and the
    // position where its value starts.
    void readMemberStart(Frame& f)
    {
        if (_p >= _end || *_p != '"')
            refuse("registry_json_object");
        readString(&f.key);
        if (!addKey(f, f.key))
            refuse("duplicate_json_key");
        skipWhite();
        if (_p >= _end || *_p != ':')
            refuse("registry_json_object");
        ++_p;
        skipWhite();
        f.valueStart = qsizetype(_p - _begin);
    }

    void readPrimitive()
    {
        const Byte* start = _p;
        while (_p < _end) {
            const Byte c = *_p;
            if (isWhite(c) || c == ',' || c == ']' || c == '}')
                break;
            ++_p;
        }
        if (_p == start)
            refuse("registry_json_value");
    }

    // A string from its opening quote; the decoded text goes to out when given.
    void readString(QString* out)
    {
        if (_p >= _end || *_p != '"')
            refuse("registry_json_string");
        const Byte* const start = ++_p;
        _p = JsonByteScan::skipPlain(_p, _end);
        if (_p < _end && *_p == '"') {
            if (out)
                *out = QString::fromLatin1(reinterpret_cast<const char*>(start), qsizetype(_p - start));
            ++_p;
            return;
        }
        _units.clear();
        if (out)
            _units.insert(_units.end(), start, _p);
        for (;;) {
            const Byte* run = _p;
            _p = JsonByteScan::skipPlain(_p, _end);
            if (out)
                _units.insert(_units.end(), run, _p);
            if (_p >= _end)
                refuse("registry_json_string");
            const Byte c = *_p;
            if (c == '"') {
                ++_p;
                break;
            }
            if (c == '\\') {
                if (_end - _p < 2)
                    refuse("registry_json_string");
                char16_t unit;
                switch (_p[1]) {
                case '"': unit = u'"'; break;
                case '/': unit = u'/'; break;
                case '\\': unit = u'\\'; break;
                case 'b': unit = u'\b'; break;
                case 'f': unit = u'\f'; break;
                case 'n': unit = u'\n'; break;
                case 'r': unit = u'\r'; break;
                case 't': unit = u'\t'; break;
                case 'u': {
                    if (_end - _p < 6)
                        refuse("registry_json_string");
                    const int v = ByteCodecs::hexQuadValue(_p + 2);
                    if (v < 0)
                        refuse("registry_json_string");
                    unit = char16_t(v);  // kept as one code unit, paired or not
                    _p += 4;
                    break;
                }
                default:
                    refuse("registry_json_string");
                }
                _p += 2;
                if (out)
                    _units.push_back(unit);
                continue;
            }
            if (c < 0x80) {  // a control byte (the preflight refuses them first)
                if (out)
                    _units.push_back(c);
                ++_p;
                continue;
            }
            char32_t cp;
            int n;
            if (Utf8Codec::readSequence(_p, _end, cp, n) != Utf8Codec::Status::Ok)
                refuse("json_utf8_invalid");
            if (out) {
                char16_t pair[2];
                const int k = Utf8Codec::putUtf16(cp, pair);
                _units.insert(_units.end(), pair, pair + k);
            }
            _p += n;
        }
        if (out)
            *out = QString(reinterpret_cast<const QChar*>(_units.data()), qsizetype(_units.size()));
    }

    const Byte* _begin;
    const Byte* _p;
    const Byte* _end;
    const QString* _captureName;
    int _objectDepth = 0;
    std::vector<Frame> _frames;  // the open containers are _frames[0 .. _open)
    size_t _open = 0;
    std::vector<char16_t> _units;  // a key being decoded
    qsizetype _captureStart = -1;
    qsizetype _captureEnd = -1;
};
}  // namespace

JsonValue RegistryBoundedJson::parse(QByteArrayView bytes, int maxDepth)
{
    // The preflight already bounded the nesting to maxDepth; the reader keeps the same bound.
    const JsonReader::Result parsed = JsonReader::read(bytes, JsonReader::Options{maxDepth});
    if (!parsed)
        throw FormatError(QString::fromLatin1(parsed.errorCode()));
    return parsed.value;
}

JsonValue RegistryBoundedJson::decodeChecked(QByteArrayView bytes, std::int64_t maxBytes, int maxDepth,
                                             std::int64_t maxStringBytes, std::int64_t maxStructuralTokens)
{
    SyncJsonWirePreflight::validate(bytes, maxBytes, {maxDepth, maxStringBytes, maxStructuralTokens});
    Scanner(bytes, nullptr).scan();
    return parse(bytes, maxDepth);
}

JsonObject RegistryBoundedJson::frozenTopObject(const JsonValue& parsed)
{
    const JsonObject* object = parsed.objectPtr();
    if (!object)
        refuse("registry_json_object");
    // "registry_json_object_keys" (a key that is not text or is met twice while
    // copying) cannot arise here: JsonObject keys are text, each held once, and
    // the scanner already refused repeated keys.
    return JsonObject::makeFrozen(object->members());
}

JsonObject RegistryBoundedJson::decodeObject(QByteArrayView bytes, std::int64_t maxBytes, int maxDepth,
                                             std::int64_t maxStringBytes, std::int64_t maxStructuralTokens)
{
    const JsonValue parsed =
        decodeChecked(bytes, maxBytes, maxDepth, maxStringBytes, maxStructuralTokens);
    return frozenTopObject(parsed);
}

JsonArray RegistryBoundedJson::decodeArray(QByteArrayView bytes, std::int64_t maxBytes, int maxDepth,
                                           std::int64_t maxStringBytes, std::int64_t maxStructuralTokens)
{
    const JsonValue parsed =
        decodeChecked(bytes, maxBytes, maxDepth, maxStringBytes, maxStructuralTokens);
    const JsonArray* array = parsed.arrayPtr();
    if (!array)
        refuse("registry_json_array");
    return JsonArray::makeFrozen(array->values());
}

RegistryBoundedJsonObject RegistryBoundedJson::decodeObjectWithRawMember(QByteArrayView bytes)
{
    const QString name = QString::fromLatin1(RawMemberName);
    SyncJsonWirePreflight::validate(bytes, RawMemberMaxInput,
                                    {RawMemberMaxDepth, RawMemberMaxStringBytes, RawMemberMaxStructuralTokens});
    Scanner scanner(bytes, &name);
    scanner.scan();
    const qsizetype start = scanner.captureStart();
    const qsizetype end = scanner.captureEnd();
    if (start < 0 || end - start > RawMemberMaxLength)
        refuse("registry_json_raw_member");
    RegistryBoundedJsonObject result;
    result.object = frozenTopObject(parse(bytes, RawMemberMaxDepth));
    result.rawMember = QByteArray(bytes.data() + start, end - start);
    return result;
}
