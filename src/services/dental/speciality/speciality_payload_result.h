#pragma once

#include <QString>
#include <optional>

// What a speciality or screening payload codec gave: the typed payload, or the rejection code.
template <typename Payload>
struct SpecialityPayloadResult {
    std::optional<Payload> payload;
    std::optional<QString> code;

    bool accepted() const { return payload.has_value(); }
    static SpecialityPayloadResult acceptedWith(Payload p) { return {std::move(p), std::nullopt}; }
    static SpecialityPayloadResult rejected(QString c) { return {std::nullopt, std::move(c)}; }
};
