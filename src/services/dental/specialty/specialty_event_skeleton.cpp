/*
 * Runs the steps common to the specialty event payloads, driven by a Shape, and stops at the first
 * failure. read gives a Head with the parsed parts; readLinks is a separate step on the payload
 * that Head points to.
 */
#include "services/dental/specialty/specialty_event_skeleton.h"

#include "services/dental/specialty/specialty_resource_links.h"
#include "services/dental/specialty/specialty_value.h"

SpecialtyEventSkeleton::Head SpecialtyEventSkeleton::read(const Shape& shape, const JsonValue& payload)
{
    Head head;
    // A refused Head keeps whatever was filled in before the failure, so code must be looked at
    // before the other fields.
    const auto refuse = [&](const QString& code) {
        head.code = code;
        return head;
    };
    // This points into the caller's JSON value, which must outlive the Head.
    head.payload = payload.objectPtr();
    if (!head.payload)
        return refuse(shape.prefix + QStringLiteral("_shape_invalid"));
    for (const auto& member : *head.payload)
        if (!shape.keys.contains(member.first))
            return refuse(shape.prefix + QStringLiteral("_field_unknown"));
    if (!shape.identifierKey.isEmpty()) {
        const JsonValue* id = head.payload->find(shape.identifierKey);
        if (!SpecialtyValue::isUuid(id))
            return refuse(shape.prefix + QStringLiteral("_id_invalid"));
        head.identifier = id->toString();
    }
    // The kind is a position in kindTokens, so the order of that list gives the number its
    // meaning.
    const std::optional<int> kind = SpecialtyValue::tokenIndex(shape.kindTokens, head.payload->value(shape.kindKey));
    if (!kind)
        return refuse(shape.kindCode);
    head.kind = *kind;
    // This runs before the time is read, so its code wins when both are wrong.
    if (shape.afterKind)
        if (std::optional<QString> code = shape.afterKind(*head.payload, head.kind))
            return refuse(*code);
    const JsonValue& occurred = head.payload->value(QStringLiteral("occurred_at"));
    const std::optional<Instant> instant =
        occurred.isString() ? SpecialtyValue::parseEventInstant(*occurred.stringPtr()) : std::nullopt;
    if (!instant)
        return refuse(shape.prefix + QStringLiteral("_occurred_at_invalid"));
    head.occurredAt = *instant;
    return head;
}

std::optional<QString> SpecialtyEventSkeleton::readLinks(const JsonObject& payload, QList<SpecialtyResourceLink>& out)
{
    const SpecialtyLinksResult links = SpecialtyResourceLinks::decode(payload.value(QStringLiteral("links")));
    if (!links.accepted())
        return links.code;
    // On a rejection out is left untouched. validateOutbound cannot throw here, as decode has
    // already held the list to the same limit.
    out = SpecialtyResourceLinks::validateOutbound(links.links);
    return std::nullopt;
}
