#include "widgets/clinical/clinical_pdf_faces.h"

#include "theme/app_fonts.h"

namespace {
QFont face(double points, int deviceDpi, int weight)
{
    AppFonts::ensureLoaded();
    QFont font;
    font.setFamilies(ClinicalPdfFaces::families());
    font.setPointSizeF(points * 72.0 / (deviceDpi > 0 ? deviceDpi : 72));
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setHintingPreference(QFont::PreferNoHinting);
    // Latin runs are set without contextual alternates: Manrope swaps parentheses, hyphens and
    // apostrophes for forms that text extraction cannot map back, so a copied or searched
    // transaction number would lose its hyphens. Devanagari is still shaped (it needs it).
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}
} // namespace

QStringList ClinicalPdfFaces::families() { return {AppFonts::latinFamily(), AppFonts::devanagariFamily()}; }

QFont ClinicalPdfFaces::regular(double points, int deviceDpi) { return face(points, deviceDpi, QFont::Normal); }
QFont ClinicalPdfFaces::bold(double points, int deviceDpi) { return face(points, deviceDpi, QFont::Bold); }
