#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/consent/consent_method.h"
#include "services/consent/consent_purpose.h"

#include <QString>
#include <QStringList>
#include <optional>

// One entry of a patient's consent ledger: at one moment the patient agreed to one purpose or
// withdrew from it, how that was taken and which privacy notice was in force. Stored as the
// JSON text of one "consent" document of the patient; every device reads the same documents, so
// the keys and wire names are a stored, synced format:
// {"id","patient_id","purpose","granted","at","method","captured_by","notice_version","detail"
//  [,"related_resource_ids"]}.
class ConsentEvent {
public:
    static constexpr qsizetype kMaximumRelatedIds = 100;
    static constexpr qsizetype kMaximumRelatedIdBytes = 128;

    QString id;
    QString patientId;
    std::optional<ConsentPurpose> purpose;  // none: the stored text names no known purpose
    QString purposeText;                    // as read, trimmed
    bool granted = false;
    Instant at;
    ConsentMethod method = ConsentMethod::verbal;
    QString capturedBy;
    QString noticeVersion;
    QString detail;

    // The normalised ids, or the empty list when the stored list is not valid.
    QStringList relatedResourceIds() const;
    bool relatedResourceIdsAreValid() const;
    // Sets the list as given (normalised on use).
    void setRelatedResourceIds(const QStringList& ids, bool valid = true);

    // None when the value cannot be read as an event; never throws.
    static std::optional<ConsentEvent> tryFromJson(const JsonValue& value);
    JsonObject toJson() const;
    // The compact JSON text of toJson().
    QString encode() const;

    // Sorted, duplicates collapsed; none when any id is blank, padded, over 128 UTF-8 bytes or
    // holds a control character, or when there are more than 100.
    static std::optional<QStringList> normaliseRelatedIds(const QStringList& ids);

    bool operator==(const ConsentEvent&) const = default;

private:
    QStringList _relatedIds;
    bool _relatedValid = true;
};
