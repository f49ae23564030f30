#pragma once

#include "runtime/secure_buffer.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class LocalDbService;

// A patient's own files for their record copy: each live document of the patient that is a
// file (not a record such as a prescription or a condition) and lies in the patient's managed
// folders, and the profile photograph, read and opened from the sealed media store. A file that
// cannot be read, or whose path is not the patient's, is named (not an error); the photograph is
// left out silently. The patient's README text lives here too.
class PatientRecordMedia {
public:
    static constexpr int kPageRows = 128;

    // Takes an entry name ("documents/" and the stored path) and the plaintext, which it wipes.
    using Writer = std::function<void(const QString& entryName, SecureBuffer& bytes)>;

    struct Result {
        QStringList included;        // the entry names written
        QStringList missingFiles;    // display names of recorded files not included, in order
    };

    PatientRecordMedia() = delete;

    // The document types that are records rather than files.
    static bool isRecordDocumentType(const QString& type);

    static Result writeToSink(LocalDbService& db, const QString& patientNumber, std::uint64_t generation,
                              const Writer& writer);
    static bool isOwnedPatientDocumentPath(const QString& path, const QString& documentType, std::uint64_t generation,
                                           const QStringList& aliases, const QString& storageKey);
    static bool isOwnedPatientMediaPath(const QString& path, std::uint64_t generation, const QStringList& aliases,
                                        const QString& storageKey);

    // The patient's half of the README.
    static QString patientReadme(const QString& patientNumber, const QMap<QString, qint64>& rowCounts,
                                 const QSet<QString>& missingTables, const Result& media);
};
