/*
 * Turns a filing kind into the fixed texts that go with it and a stored text back into its kind.
 * The text methods all choose through image(), while fromStorage compares with the same two texts
 * that storage writes, so the two must change together.
 */
#include "services/clinical_resources/clinical_media_filing_kind.h"

namespace {
// Any kind other than dentalImage takes the imaging texts below, so a third kind would need its
// own case in each method.
bool image(ClinicalMediaFilingKind kind) { return kind == ClinicalMediaFilingKind::dentalImage; }
}  // namespace

QString ClinicalMediaFilingKinds::storage(ClinicalMediaFilingKind kind)
{
    return image(kind) ? QStringLiteral("dental_image") : QStringLiteral("imaging_instance");
}

QString ClinicalMediaFilingKinds::moduleId(ClinicalMediaFilingKind kind)
{
    return image(kind) ? QStringLiteral("dental.core") : QStringLiteral("dental.imaging_advanced");
}

QString ClinicalMediaFilingKinds::schemaName(ClinicalMediaFilingKind kind)
{
    return image(kind) ? QStringLiteral("dental.image_metadata.v1") : QStringLiteral("dental.imaging_instance.v1");
}

QString ClinicalMediaFilingKinds::eventKind(ClinicalMediaFilingKind kind)
{
    return image(kind) ? QStringLiteral("filed") : QStringLiteral("recorded");
}

QString ClinicalMediaFilingKinds::mediaFolder(ClinicalMediaFilingKind kind)
{
    return image(kind) ? QStringLiteral("images") : QStringLiteral("imaging");
}

QString ClinicalMediaFilingKinds::byteCountKey(ClinicalMediaFilingKind kind)
{
    return image(kind) ? QStringLiteral("byte_size") : QStringLiteral("byte_length");
}

// The match is exact and case-sensitive: "dental_image" gives dentalImage, while "Dental_Image" or
// an empty text gives none.
std::optional<ClinicalMediaFilingKind> ClinicalMediaFilingKinds::fromStorage(const QString& text)
{
    if (text == QLatin1String("dental_image"))
        return ClinicalMediaFilingKind::dentalImage;
    if (text == QLatin1String("imaging_instance"))
        return ClinicalMediaFilingKind::imagingInstance;
    return std::nullopt;
}
