#pragma once

#include <QString>
#include <optional>

// The two kinds of dental media a filing intent files, each with the clinical resource it
// becomes and the media folder its sealed file lives in.
enum class ClinicalMediaFilingKind { dentalImage, imagingInstance };

class ClinicalMediaFilingKinds {
public:
    ClinicalMediaFilingKinds() = delete;

    static QString storage(ClinicalMediaFilingKind kind);        // "dental_image", "imaging_instance"
    static QString moduleId(ClinicalMediaFilingKind kind);       // "dental.core", "dental.imaging_advanced"
    static QString schemaName(ClinicalMediaFilingKind kind);     // "dental.image_metadata.v1", "dental.imaging_instance.v1"
    static QString eventKind(ClinicalMediaFilingKind kind);      // "filed", "recorded"
    static QString mediaFolder(ClinicalMediaFilingKind kind);    // "images", "imaging"
    static QString byteCountKey(ClinicalMediaFilingKind kind);   // "byte_size", "byte_length"
    // The kind of a stored media_kind text, or none.
    static std::optional<ClinicalMediaFilingKind> fromStorage(const QString& text);
};
