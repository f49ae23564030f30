#pragma once

#include "services/clinical_resources/dental_vocabulary.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// A specialty event's reference to another record of the clinic, by the target's type and
// identifier only; the target is not looked up.
struct SpecialtyResourceLink {
    SpecialtyLinkType type = SpecialtyLinkType::planItem;
    QString resourceId;

    bool operator==(const SpecialtyResourceLink&) const = default;

    // The type (of the dental vocabulary) whose wire token equals the text exactly
    // (case-sensitive), or nothing.
    static std::optional<SpecialtyLinkType> tryParseType(QStringView text);
    // "<token>|<resource id>": two links of one list with the same identity are duplicates.
    QString identity() const;
    // The text when it is an identifier (not empty, trimmed, at most 128 code points, no code
    // point below 32 or equal to 127); FormatError "specialty_link_id_invalid" otherwise.
    static QString validatedId(const QString& text);
};
