#pragma once

#include "services/sync/sync_stored_row.h"

#include <QString>
#include <QStringList>
#include <functional>

class Clock;

// The one input normalisation of every patient write: canonical phones, the chart number, the
// reduced national ID, a checked birth date and its age, a canonical age and gender, a
// clinic-relative photo path and compressed long texts. Pure apart from the clock and the data
// root; nothing is written, and the input is not changed. Failures (FormatError
// "patient_phone_invalid", the national ID and age codes; ArgumentError for a blank number or an
// unsafe photo path) come before any database work.
class PatientMutationNormalizer {
public:
    struct Options {
        const Clock* clock = nullptr;  // default: the system clock
        // The path made relative to the clinical data root (unchanged outside it).
        std::function<QString(const QString& path)> toRelativePath;
        // Inbound rows: a photo path that names no file under the root is dropped (with its hash)
        // instead of refused, so that one bad field does not block the patient's other changes.
        bool fromSync = false;
    };

    static const QStringList& compressedTextFields();
    static const QStringList& phoneFields();

    static SyncStoredRow normalize(const SyncStoredRow& input, const Options& options);
    // "Male", "Female", "Other", or the word with its first letter upper-cased; empty stays empty.
    static QString canonicalGender(const QString& text);
};
