/*
 * Draws one search hit on a card that can be filled again with another. The constructor lays out
 * empty labels and a chip once, and setHit() then replaces the texts, tone, spoken label and tap
 * action together, so nothing of the previous hit remains.
 */
#include "screens/patients/clinical_search_hit_card.h"

#include "screens/patient_hub/patient_record_sentences.h"
#include "services/phone_identity.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

// The base card starts without a child, because the content is built in the body and handed over
// in the last step.
ClinicalSearchHitCard::ClinicalSearchHitCard(QWidget* parent) : ClinicalCard(nullptr, parent)
{
    setObjectName(QStringLiteral("search-hit"));
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.titleMedium; });
    _title->setObjectName(QStringLiteral("search-hit-title"));
    texts->addWidget(_title);
    _subtitle = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
    _subtitle->setObjectName(QStringLiteral("search-hit-subtitle"));
    _subtitle->setMaxLines(2);
    _subtitle->setOverflow(ClinicalTextLabel::Overflow::ellipsis);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    _chip = new ClinicalStatusChip(QString(), ClinicalStatusTone::neutral);
    row->addWidget(_chip, 0, Qt::AlignTop);
    setChild(content);
}

void ClinicalSearchHitCard::setHit(const ClinicalSearchHit& hit, const QString& kindLabel, ClinicalStatusTone tone,
                                   std::function<void()> onOpen)
{
    // The hit is kept as received, and hit() returns it in that form; the readable copy serves for
    // display.
    _hit = hit;
    const ClinicalSearchHit shown = PatientRecordSentences::readable(hit);
    // A hit without a readable title shows the label of its kind.
    const QString title = shown.title.isEmpty() ? kindLabel : shown.title;
    _title->setText(title);
    // A patient's line is the mobile number in its stored form; staff read it with its "+".
    const QString subtitle = hit.entity == ClinicalSearchEntity::patient ? PhoneIdentity::display(hit.subtitle) : shown.subtitle;
    _subtitle->setText(subtitle);
    // An empty subtitle is hidden, so it takes no line under the title.
    _subtitle->setVisible(!subtitle.isEmpty());
    // Cards are refilled for each new result, so label and tone are touched only when they differ.
    if (_chip->label() != kindLabel)
        _chip->setLabel(kindLabel);
    if (_chip->tone() != tone)
        _chip->setTone(tone);
    setProperty("patientId", hit.patientId);
    // Kind "Bills", title "Crown" and subtitle "Paid" give "Bills: Crown, Paid"; without a
    // subtitle it is "Bills: Crown".
    QString semantic = kindLabel + QStringLiteral(": ") + title;
    if (!subtitle.isEmpty())
        semantic += QStringLiteral(", ") + subtitle;
    if (semantic != _semantic) {
        _semantic = semantic;
        setSemanticLabel(semantic);
    }
    // Setting an empty function matters on a reused card: it removes the tap action left by the
    // previous hit.
    setOnTap(hit.patientId.isEmpty() ? std::function<void()>() : std::move(onOpen));
}

void ClinicalSearchHitCard::focusInEvent(QFocusEvent* event)
{
    // The base class handles the focus first, so listeners, which may add more cards at once, run
    // after the card's own handling.
    ClinicalCard::focusInEvent(event);
    Q_EMIT focused();
}
