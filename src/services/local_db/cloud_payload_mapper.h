#pragma once

#include "runtime/json_value.h"

// Readings of a row of the legacy cloud channel.
class CloudPayloadMapper {
public:
    // Whether a document row holds its content as text: its "doc_type" (lower-cased) starts with
    // "digital_prescription", its "file_path" (lower-cased) is "text_payload", or its
    // "file_content" is a text that is not blank.
    static bool isTextDocumentPayload(const JsonObject& row);
};
