#pragma once

#include <QString>

// One run of a script segmentation: consecutive characters of one script.
struct ClinicalTextRun {
    QString text;
    bool isDevanagari = false;
    bool operator==(const ClinicalTextRun&) const = default;
};
