/*
 * Reads the parts that speciality events share, steered by a Shape that names the keys, tokens and
 * codes of one event type. read goes from object to key set, identifier, kind and time, and stops
 * at the first refusal; readLinks is a separate step for the caller.
 */
#include "services/dental/speciality/speciality_event_skeleton.h"

#include "services/dental/speciality/speciality_resource_links.h"
#include "services/dental/speciality/speciality_value.h"

SpecialityEventSkeleton::Head SpecialityEventSkeleton::read(const Shape& shape, const JsonValue& payload)
{
    Head head;
    const auto refuse = [&](const QString& code) {
        // The head comes back partly filled, so a caller must look at the code before using other
        // fields.
        head.code = code;
        return head;
    };
    // A pointer into the argument, not a copy: the payload must outlive the head.
    head.payload = payload.objectPtr();
    if (!head.payload)
        return refuse(shape.prefix + QStringLiteral("_shape_invalid"));
    for (const auto& member : *head.payload)
        if (!shape.keys.contains(member.first))
            return refuse(shape.prefix + QStringLiteral("_field_unknown"));
    // A shape without an identifier key skips this check and leaves the identifier at its default.
    if (!shape.identifierKey.isEmpty()) {
        const JsonValue* id = head.payload->find(shape.identifierKey);
        if (!SpecialityValue::isUuid(id))
            return refuse(shape.prefix + QStringLiteral("_id_invalid"));
        head.identifier = id->toString();
    }
    const std::optional<int> kind = SpecialityValue::tokenIndex(shape.kindTokens, head.payload->value(shape.kindKey));
    if (!kind)
        return refuse(shape.kindCode);
    head.kind = *kind;
    // Runs before the time is read, so its code wins over a bad "occurred_at".
    if (shape.afterKind)
        if (std::optional<QString> code = shape.afterKind(*head.payload, head.kind))
            return refuse(*code);
    const JsonValue& occurred = head.payload->value(QStringLiteral("occurred_at"));
    const std::optional<Instant> instant =
        occurred.isString() ? SpecialityValue::parseEventInstant(*occurred.stringPtr()) : std::nullopt;
    if (!instant)
        return refuse(shape.prefix + QStringLiteral("_occurred_at_invalid"));
    head.occurredAt = *instant;
    return head;
}

std::optional<QString> SpecialityEventSkeleton::readLinks(const JsonObject& payload, QList<SpecialityResourceLink>& out)
{
    const SpecialityLinksResult links = SpecialityResourceLinks::decode(payload.value(QStringLiteral("links")));
    if (!links.accepted())
        return links.code;
    // out is written only on success, and its earlier content is replaced.
    out = SpecialityResourceLinks::validateOutbound(links.links);
    return std::nullopt;
}
