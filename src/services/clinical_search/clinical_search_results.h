#pragma once

#include "services/clinical_search/clinical_search_hit.h"

#include <QList>

// The answer of a clinic-wide search: at most 60 hits in rank order, and the number of index
// rows that matched (which may be larger).
struct ClinicalSearchResults {
    QList<ClinicalSearchHit> hits;
    qint64 total = 0;
};
