#pragma once

#include "services/clinical_search/clinical_search_hit.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <functional>

class ClinicalStatusChip;
class ClinicalTextLabel;

// One result of the clinic-wide search: the hit's title (its entity id when the title is
// empty) over its subtitle of at most two lines, and the kind's chip at the right. The search
// page keeps its cards and hands each the hit it shows now, so that a keystroke changes the
// texts of cards already laid out instead of making new ones.
class ClinicalSearchHitCard : public ClinicalCard {
    Q_OBJECT
public:
    explicit ClinicalSearchHitCard(QWidget* parent = nullptr);

    // Shows `hit` under its kind's label and chip tone; the card is tappable (calling
    // `onOpen`) only when the hit belongs to a patient.
    void setHit(const ClinicalSearchHit& hit, const QString& kindLabel, ClinicalStatusTone tone, std::function<void()> onOpen);
    const ClinicalSearchHit& hit() const { return _hit; }
    // What assistive technology reads: "<kind>: <title>[, <subtitle>]".
    QString semanticLabel() const { return _semantic; }

Q_SIGNALS:
    // The card took the keyboard focus.
    void focused();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    ClinicalTextLabel* _title;
    ClinicalTextLabel* _subtitle;
    ClinicalStatusChip* _chip;
    ClinicalSearchHit _hit;
    QString _semantic;
};
