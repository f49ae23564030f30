#pragma once

#include "runtime/secure_buffer.h"
#include "services/clinical_resources/clinical_media_filing_intent_export_entry.h"

#include <QString>
#include <functional>
#include <optional>

class SqliteClinicalMediaFilingIntentStore;

// The pending filing intents for the plain export, one entry per intent in a listing fixed at
// its start (pages of 128 below the newest pending intent of that moment). Each entry's bytes
// are read through the export's media reader (at most 256 MiB) and kept only when they match;
// at most one entry's bytes are held at a time, and they are wiped as soon as the listener has
// taken the entry.
class ClinicalMediaFilingIntentExport {
public:
    static constexpr qint64 kMaxPlaintextBytes = 268'435'456;

    // The plaintext of the sealed file at a stored relative path, with a cap; none on any failure.
    using MediaReader = std::function<std::optional<SecureBuffer>(const QString& relativePath, qint64 maxBytes)>;
    // Takes one entry; false cancels the listing.
    using Listener = std::function<bool(ClinicalMediaFilingIntentExportEntry& entry)>;

    ClinicalMediaFilingIntentExport() = delete;

    // Hands every pending intent to the listener, in order. A row that fails decoding ends the
    // listing with its FormatError; a cursor that does not advance with StateError
    // "clinical_media_filing_export_cursor_missing"; a listener's failure propagates.
    static void stream(SqliteClinicalMediaFilingIntentStore& store, const std::optional<QString>& patientId,
                       const MediaReader& reader, const Listener& listener);
    // The entry of one intent: metadata comparison, bytes, payload.
    static ClinicalMediaFilingIntentExportEntry readEntry(SqliteClinicalMediaFilingIntentStore& store,
                                                          const ClinicalMediaFilingIntent& intent,
                                                          const MediaReader& reader);
};
