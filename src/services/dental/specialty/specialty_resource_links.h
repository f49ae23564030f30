#pragma once

#include "runtime/json_value.h"
#include "services/dental/specialty/specialty_resource_link.h"

#include <QList>
#include <QString>
#include <optional>

// What reading a specialty payload's "links" value gave: the links in input order, or the
// rejection code.
struct SpecialtyLinksResult {
    QList<SpecialtyResourceLink> links;
    std::optional<QString> code;

    bool accepted() const { return !code.has_value(); }
};

// The "links" list of a specialty event payload: at most 32 objects of exactly "type" and
// "resource_id", no identity twice. Null (or an absent key) is an empty list.
class SpecialtyResourceLinks {
public:
    static constexpr qsizetype MaxLinks = 32;

    SpecialtyResourceLinks() = delete;

    // Codes: "links_shape_invalid", "links_over_limit" (before any element is looked at),
    // "link_type_unknown", "link_id_invalid", "links_duplicate". Never throws.
    static SpecialtyLinksResult decode(const JsonValue& value);
    // A copy of the list; FormatError "links_over_limit" for more than 32 links.
    static QList<SpecialtyResourceLink> validateOutbound(const QList<SpecialtyResourceLink>& links);
};
