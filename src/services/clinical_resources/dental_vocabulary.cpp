#include "services/clinical_resources/dental_vocabulary.h"

std::optional<DentalQuadrant> DentalVocabulary::quadrantOf(int tooth)
{
    const int digit = tooth / 10;
    if (tooth < 10 || tooth > 99 || digit < 1 || digit > 8)
        return std::nullopt;
    return DentalQuadrant(digit - 1);
}

DentalDentition DentalVocabulary::dentition(DentalQuadrant q)
{
    return quadrantDigit(q) <= 4 ? DentalDentition::permanent : DentalDentition::primary;
}

DentalArch DentalVocabulary::arch(DentalQuadrant q)
{
    const int d = quadrantDigit(q);
    return d == 1 || d == 2 || d == 5 || d == 6 ? DentalArch::upper : DentalArch::lower;
}

DentalSide DentalVocabulary::side(DentalQuadrant q)
{
    const int d = quadrantDigit(q);
    return d == 1 || d == 4 || d == 5 || d == 8 ? DentalSide::right : DentalSide::left;
}

std::optional<DentalToothClass> DentalVocabulary::toothClass(int tooth)
{
    const auto quadrant = quadrantOf(tooth);
    if (!quadrant)
        return std::nullopt;
    switch (tooth % 10) {
    case 1:
    case 2: return DentalToothClass::incisor;
    case 3: return DentalToothClass::canine;
    case 4:
    case 5:
        return dentition(*quadrant) == DentalDentition::permanent ? DentalToothClass::premolar : DentalToothClass::molar;
    default: return DentalToothClass::molar;
    }
}

DentalVocabulary::SurfaceToken DentalVocabulary::classifySurfaceToken(QStringView token, DentalSurface* surface)
{
    if (const auto known = clinicalValueFromName<DentalSurface>(token)) {
        if (surface)
            *surface = *known;
        return SurfaceToken::surface;
    }
    if (token.isEmpty() || token.size() > 64 || token[0] < u'a' || token[0] > u'z')
        return SurfaceToken::invalid;
    for (QChar c : token) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'))
            return SurfaceToken::invalid;
    }
    return SurfaceToken::unsupportedSurface;
}

QString DentalVocabulary::snakeCase(QStringView name)
{
    QString out;
    for (QChar c : name) {
        if (c.isUpper()) {
            out += u'_';
            out += c.toLower();
        } else {
            out += c;
        }
    }
    return out;
}

QString DentalVocabulary::captureMethodToken(EstimateCaptureMethod method)
{
    return snakeCase(clinicalValueName(method));
}

std::optional<EstimateCaptureMethod> DentalVocabulary::captureMethodFromToken(QStringView token)
{
    for (auto m : {EstimateCaptureMethod::staffRecordedInPerson, EstimateCaptureMethod::staffRecordedTelephone})
        if (captureMethodToken(m) == token)
            return m;
    return std::nullopt;
}

QString DentalVocabulary::linkTypeToken(SpecialtyLinkType type) { return snakeCase(clinicalValueName(type)); }

QString DentalVocabulary::payloadKey(ImagingMetadataField field) { return snakeCase(clinicalValueName(field)); }
