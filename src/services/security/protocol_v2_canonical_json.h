#pragma once

#include "runtime/json_value.h"

#include <QByteArray>
#include <QByteArrayView>

// The canonical JSON of protocol-v2 documents (key envelopes, Drive objects,
// transfers, registry requests). The value model is narrower than the
// application's: null, booleans, integers of magnitude at most 2^53 - 1, strings
// without lone surrogates, arrays and objects; real numbers do not exist. encode
// writes members sorted by UTF-16 code units and no white space, as UTF-8;
// decodeAndRequireCanonical accepts exactly the bytes encode writes for some
// value. Both refuse nesting deeper than 64 containers, so no input can exhaust
// the stack. Failures are FormatErrors with fixed messages. Stateless; instance()
// is shared by every caller on any thread.
//
// This is deliberately not SyncCanonicalJson: that codec admits real numbers,
// writes lone surrogates as escapes and caps documents at 2 MiB, while these
// documents carry up to 44 MB (a sealed Drive object) and refuse both.
class ProtocolV2CanonicalJson {
public:
    static constexpr int kMaximumNesting = 64;
    static constexpr qint64 kMaximumInteger = 9'007'199'254'740'991LL;

    static const ProtocolV2CanonicalJson& instance();

    QByteArray encode(const JsonValue& value) const;
    JsonValue decodeAndRequireCanonical(QByteArrayView bytes) const;
};
