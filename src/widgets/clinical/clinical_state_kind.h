/*
 * Declares the state kinds and the plain record that describes how one of them looks and whether
 * it is announced.
 */
#pragma once

#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_icon.h"

#include <QColor>

struct ClinicalColors;

enum class ClinicalStateKind { loading, empty, noResults, warning, recoverableError, blockingError };

struct ClinicalStatePresentation {
    ClinicalIcon icon = ClinicalIcon::none;
    QColor iconColor;
    ClinicalCardTone tone = ClinicalCardTone::neutral;
    QString toneLine;
    /* ClinicalStateView sets its live region from this. */
    bool announced = false;

    static ClinicalStatePresentation of(ClinicalStateKind kind, const ClinicalColors& colors);
};
