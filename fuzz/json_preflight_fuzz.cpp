// Untrusted JSON bytes through the wire preflight, the plain reader, the strict
// registry reader and canonical re-encoding, checking that they agree:
// - nothing throws except FormatError with a code of its own layer;
// - input the preflight and the reader accept re-encodes canonically (only the
//   entry limit can refuse it), the canonical text reads back to the same
//   snapshot, re-encodes to itself, and passes the preflight again;
// - what the strict reader accepts, the plain reader reads to the same value.
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "support/fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* kFuzzTarget = "json_preflight_fuzz";

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool isStrictReaderCode(const char* code)
{
    return startsWith(code, "sync_json_") || startsWith(code, "registry_json") || startsWith(code, "json_")
           || std::strcmp(code, "duplicate_json_key") == 0;
}

constexpr std::int64_t kMaxBytes = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    bool preflightAccepted = false;
    try {
        FUZZ_CHECK(SyncJsonWirePreflight::validate(bytes, kMaxBytes) == std::int64_t(size));
        preflightAccepted = true;
    } catch (const FormatError& e) {
        FUZZ_CHECK(startsWith(e.what(), "sync_json_"), e.what());
    }

    const JsonReader::Result read = JsonReader::read(bytes);
    FUZZ_CHECK(read.ok() || read.value.isNull());
    FUZZ_CHECK(read.ok() || (read.errorOffset >= 0 && read.errorOffset <= qsizetype(size)));

    if (preflightAccepted && read.ok()) {
        try {
            const QByteArray text = SyncCanonicalJson::encodeUtf8(read.value);
            const JsonReader::Result back = JsonReader::read(text);
            FUZZ_CHECK(back.ok(), back.errorCode());
            FUZZ_CHECK(back.value == SyncCanonicalJson::snapshot(read.value));
            FUZZ_CHECK(SyncCanonicalJson::encodeUtf8(back.value) == text);
            FUZZ_CHECK(SyncJsonWirePreflight::validate(text, SyncCanonicalJson::MaxDocumentBytes) == text.size());
        } catch (const FormatError& e) {
            FUZZ_CHECK(std::strcmp(e.what(), "Canonical JSON collection exceeds the entry limit.") == 0, e.what());
        }
    }

    try {
        const JsonObject object = RegistryBoundedJson::decodeObject(bytes, kMaxBytes, 16, 1 << 20, 32768);
        FUZZ_CHECK(preflightAccepted && read.ok() && read.value.isObject());
        FUZZ_CHECK(object == read.value.toObject());
        FUZZ_CHECK(object.isFrozen());
    } catch (const FormatError& e) {
        FUZZ_CHECK(isStrictReaderCode(e.what()), e.what());
    }
    try {
        const JsonArray array = RegistryBoundedJson::decodeArray(bytes, kMaxBytes, 16, 1 << 20, 32768);
        FUZZ_CHECK(preflightAccepted && read.ok() && read.value.isArray());
        FUZZ_CHECK(array == read.value.toArray());
    } catch (const FormatError& e) {
        FUZZ_CHECK(isStrictReaderCode(e.what()), e.what());
    }
    try {
        const RegistryBoundedJsonObject r = RegistryBoundedJson::decodeObjectWithRawMember(bytes);
        FUZZ_CHECK(read.ok() && r.object == read.value.toObject());
        FUZZ_CHECK(r.rawMember.size() <= RegistryBoundedJson::RawMemberMaxLength);
        FUZZ_CHECK(bytes.contains(r.rawMember));
        // The captured bytes are the member's value exactly.
        const JsonReader::Result member = JsonReader::read(r.rawMember);
        FUZZ_CHECK(member.ok(), member.errorCode());
        FUZZ_CHECK(member.value == r.object.value(QString::fromLatin1(RegistryBoundedJson::RawMemberName)));
    } catch (const FormatError& e) {
        FUZZ_CHECK(isStrictReaderCode(e.what()), e.what());
    }
    return 0;
}
