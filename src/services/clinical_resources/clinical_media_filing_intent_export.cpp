/*
 * Lists pending filing intents page by page and hands each to a listener together with its checked
 * bytes. stream drives the cursor and wipes each entry, while readEntry turns metadata and media
 * read failures into states of the entry, so one unreadable file does not end the export.
 */
#include "services/clinical_resources/clinical_media_filing_intent_export.h"

#include "runtime/state_error.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"

ClinicalMediaFilingIntentExportEntry ClinicalMediaFilingIntentExport::readEntry(
    SqliteClinicalMediaFilingIntentStore& store, const ClinicalMediaFilingIntent& intent, const MediaReader& reader)
{
    std::optional<ClinicalMediaMetadataState> metadata;
    // A failed comparison leaves metadata empty, which the entry's JSON shows as "unavailable".
    try {
        metadata = store.inspectMetadata(intent);
    } catch (const std::exception&) {
    }
    std::optional<SecureBuffer> bytes;
    try {
        bytes = reader(intent.finalPath, kMaxPlaintextBytes);
    } catch (const std::exception&) {
        bytes.reset();
    }
    auto state = ClinicalMediaFilingIntentExportByteState::unavailable;
    if (bytes) {
        // Size is compared first, so 999 bytes for an intent of 1000 are invalid without hashing.
        // Invalid means bytes were read but differ; unavailable means none were obtained.
        const bool exact = qint64(bytes->size()) == intent.plaintextByteLength
            && ByteCodecs::hexEncode(CryptoPrimitives::sha256(bytes->view())) == intent.plaintextSha256;
        state = exact ? ClinicalMediaFilingIntentExportByteState::exact : ClinicalMediaFilingIntentExportByteState::invalid;
        if (!exact)
            bytes.reset();  // the buffer zero-fills itself as it goes
    }
    // A payload that is not an object throws here; the bytes are wiped as the optional goes.
    JsonValue payload = intent.persistedPayload();
    return ClinicalMediaFilingIntentExportEntry(intent, std::move(payload), metadata, state, std::move(bytes));
}

void ClinicalMediaFilingIntentExport::stream(SqliteClinicalMediaFilingIntentStore& store,
                                             const std::optional<QString>& patientId, const MediaReader& reader,
                                             const Listener& listener)
{
    std::optional<ClinicalMediaFilingIntentExportCursor> cursor;
    for (;;) {
        const ClinicalMediaFilingIntentExportPage page =
            store.pendingForExportPage(cursor, SqliteClinicalMediaFilingIntentStore::kExportPageSize, patientId);
        for (const ClinicalMediaFilingIntent& intent : page.intents) {
            ClinicalMediaFilingIntentExportEntry entry = readEntry(store, intent, reader);
            bool more;
            // The entry is wiped whether the listener throws, cancels or goes on, so the listener
            // must take what it needs of the bytes before it returns.
            try {
                more = listener(entry);
            } catch (...) {
                entry.wipeBytes();
                throw;
            }
            entry.wipeBytes();
            if (!more)
                return;
        }
        if (page.complete)
            return;
        // Reached only when more pages are due. Without a next cursor, or with one at the same
        // created_at and resource_id, the loop would fetch the same intents forever. The bound
        // fields are not compared.
        if (!page.next
            || (cursor && page.next->lastCreatedAt == cursor->lastCreatedAt
                && page.next->lastResourceId == cursor->lastResourceId))
            throw StateError(QStringLiteral("clinical_media_filing_export_cursor_missing"));
        cursor = page.next;
    }
}

