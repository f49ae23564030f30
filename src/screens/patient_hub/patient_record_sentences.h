#pragma once

#include "runtime/json_value.h"
#include "services/clinical_search/clinical_search_hit.h"

#include <QString>

// What staff read for a stored record in lists, the timeline and search results: what the
// document is and what it says, never its file name, its stored type or an id. The raw values
// stay in the rows themselves (sync diagnostics and exports show them as stored).
class PatientRecordSentences {
public:
    PatientRecordSentences() = delete;

    // The kind of document as the clinic calls it: "Digital prescription", "Signed consent form",
    // "Lab order", ... ("Clinical document" for a type this device does not know).
    static QString documentKind(const QString& docType);
    // A document row's title from its "doc_type", "file_name" and, for consent entries, the
    // stored entry ("Agreed: Clinical photographs").
    static QString documentTitle(const JsonObject& row);
    static QString documentTitle(const QString& docType, const QString& fileName, const QString& fileContent = QString());
    // A search or timeline hit with its title and subtitle in the same words: documents are
    // named by their kind and title, messages by what they were.
    static ClinicalSearchHit readable(const ClinicalSearchHit& hit);

    // True for a text that reads as a file name ("digital_1798741328748.json", "IMG_0042.jpg",
    // "a/b.pdf") or a stored type ("consent_form", "digital_prescription_v2").
    static bool looksLikeFileName(const QString& text);
    static bool looksLikeTypeCode(const QString& text);
};
