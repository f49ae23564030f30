#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <functional>
#include <optional>

// The codecs of other subsystems that the payload contracts call: the opt-out list
// codec of messaging and the opaque-extension decoder of clinical resources. Their
// owners install them once at start-up. Until one is installed, a payload that
// needs it is refused with UnsupportedError ("sync_payload_codec_unavailable"), so
// nothing passes through unchecked and nothing is quarantined on that account.
class SyncPayloadDependencies {
public:
    // Text of the setting "messaging_opt_out_v1" to its canonical text; refusals are
    // the opt-out codec's own FormatErrors.
    using OptOutCanonicalizer = std::function<QString(const QString& text)>;
    // extensions_json text (or none) to the map of extension members; refusals are
    // the clinical resource codec's FormatErrors.
    using OpaqueExtensionsDecoder = std::function<JsonObject(const std::optional<QString>& text)>;

    static void installOptOutCanonicalizer(OptOutCanonicalizer canonicalizer);
    static void installOpaqueExtensionsDecoder(OpaqueExtensionsDecoder decoder);

    static QString canonicalizeOptOut(const QString& text);
    static JsonObject decodeOpaqueExtensions(const std::optional<QString>& text);
};
