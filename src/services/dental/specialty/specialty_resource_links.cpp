/*
 * Reads the "links" value into a typed list and stops at the first broken rule. Each element
 * passes through shape, type, id and duplicate checks in that order, so its code names the
 * earliest failure. A rejection carries an empty list, even when earlier elements were good.
 */
#include "services/dental/specialty/specialty_resource_links.h"

#include "runtime/format_error.h"

#include <QSet>

namespace {

SpecialtyLinksResult linksRejected(const char* code)
{
    return {{}, QString::fromLatin1(code)};
}

} // namespace

SpecialtyLinksResult SpecialtyResourceLinks::decode(const JsonValue& value)
{
    if (value.isNull())
        return {};
    const JsonArray* array = value.arrayPtr();
    if (!array)
        return linksRejected("links_shape_invalid");
    if (array->size() > MaxLinks)
        return linksRejected("links_over_limit");
    QList<SpecialtyResourceLink> links;
    QSet<QString> seen;
    for (const JsonValue& element : *array) {
        const JsonObject* object = element.objectPtr();
        // Exactly two members, with both keys found below, leaves no room for an unknown key.
        if (!object || object->size() != 2)
            return linksRejected("links_shape_invalid");
        const JsonValue* type = object->find(QStringLiteral("type"));
        const JsonValue* id = object->find(QStringLiteral("resource_id"));
        if (!type || !id || !type->isString() || !id->isString())
            return linksRejected("links_shape_invalid");
        const std::optional<SpecialtyLinkType> parsed = SpecialtyResourceLink::tryParseType(*type->stringPtr());
        if (!parsed)
            return linksRejected("link_type_unknown");
        SpecialtyResourceLink link{*parsed, {}};
        // validatedId reports a bad id by throwing; it is turned into a code here to keep decode
        // free of exceptions.
        try {
            link.resourceId = SpecialtyResourceLink::validatedId(*id->stringPtr());
        } catch (const FormatError&) {
            return linksRejected("link_id_invalid");
        }
        const QString identity = link.identity();
        // Type and id count together: the same id under two different types is kept, while the
        // same pair twice is refused.
        if (seen.contains(identity))
            return linksRejected("links_duplicate");
        seen.insert(identity);
        links << std::move(link);
    }
    // The size was checked on the input array and each element adds one link, so this call cannot
    // exceed the limit and throw.
    return {validateOutbound(links), std::nullopt};
}

QList<SpecialtyResourceLink> SpecialtyResourceLinks::validateOutbound(const QList<SpecialtyResourceLink>& links)
{
    if (links.size() > MaxLinks)
        throw FormatError(QStringLiteral("links_over_limit"));
    return links;
}
