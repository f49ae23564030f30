#pragma once

#include <QString>
#include <optional>

// What a specialty or screening payload codec gave: the typed payload, or the rejection code.
template <typename Payload>
struct SpecialtyPayloadResult {
    std::optional<Payload> payload;
    std::optional<QString> code;

    bool accepted() const { return payload.has_value(); }
    static SpecialtyPayloadResult acceptedWith(Payload p) { return {std::move(p), std::nullopt}; }
    static SpecialtyPayloadResult rejected(QString c) { return {std::nullopt, std::move(c)}; }
};
