#pragma once

#include <QString>
#include <optional>

// How a consent was taken: asked and answered, on a paper form, or signed on the clinic's tablet.
enum class ConsentMethod { verbal, written, signedOnDevice };

class ConsentMethods {
public:
    ConsentMethods() = delete;

    static QString wireName(ConsentMethod method);
    // The trimmed text's method; anything else (none and empty included) is verbal.
    static ConsentMethod fromWire(const std::optional<QString>& text);
    // "ConsentMethod.signedOnDevice"; never stored.
    static QString name(ConsentMethod method);
};
