/*
 * Sorts a width into one of three layout classes and gives the page padding and page key of each.
 */
#include "widgets/clinical/clinical_layout_class.h"

ClinicalLayoutClass ClinicalLayoutClasses::forWidth(double width)
{
    // Tested first, since a negative width would otherwise pass the next test and come out
    // compact.
    if (width < 0)
        return ClinicalLayoutClass::expanded;
    if (width < 600)
        return ClinicalLayoutClass::compact;
    // The bounds are exclusive: 599.5 is compact, 600 and 1023 are medium, 1024 is expanded.
    if (width < 1024)
        return ClinicalLayoutClass::medium;
    return ClinicalLayoutClass::expanded;
}

QMargins ClinicalLayoutClasses::defaultPadding(ClinicalLayoutClass layoutClass)
{
    switch (layoutClass) {
    case ClinicalLayoutClass::compact:
        return QMargins(16, 16, 16, 16);
    case ClinicalLayoutClass::medium:
        return QMargins(24, 24, 24, 24);
    case ClinicalLayoutClass::expanded:
        return QMargins(32, 24, 32, 24);
    }
    // Reached only by a value outside the enum, which gets the compact padding.
    return QMargins(16, 16, 16, 16);
}

QString ClinicalLayoutClasses::pageKey(ClinicalLayoutClass layoutClass)
{
    switch (layoutClass) {
    case ClinicalLayoutClass::compact:
        return QStringLiteral("clinical-scaffold-compact");
    case ClinicalLayoutClass::medium:
        return QStringLiteral("clinical-scaffold-medium");
    case ClinicalLayoutClass::expanded:
        return QStringLiteral("clinical-scaffold-expanded");
    }
    return QStringLiteral("clinical-scaffold-compact");
}
