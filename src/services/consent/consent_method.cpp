/*
 * Converts a consent method to and from its stored text, with verbal as the fallback in both
 * directions.
 */
#include "services/consent/consent_method.h"

#include "runtime/text_utils.h"

QString ConsentMethods::wireName(ConsentMethod method)
{
    switch (method) {
    case ConsentMethod::written:
        return QStringLiteral("written");
    case ConsentMethod::signedOnDevice:
        return QStringLiteral("signed_on_device");
    case ConsentMethod::verbal:
        break;
    }
    // Verbal leaves the switch to end here, so a value outside the enum also gets a valid wire
    // name.
    return QStringLiteral("verbal");
}

ConsentMethod ConsentMethods::fromWire(const std::optional<QString>& text)
{
    // No value becomes an empty text, which matches neither name below and ends as verbal; "
    // written " is trimmed and matches.
    const QString trimmed = TextUtils::trim(text.value_or(QString()));
    if (trimmed == QLatin1StringView("written"))
        return ConsentMethod::written;
    if (trimmed == QLatin1StringView("signed_on_device"))
        return ConsentMethod::signedOnDevice;
    return ConsentMethod::verbal;
}

QString ConsentMethods::name(ConsentMethod method)
{
    switch (method) {
    case ConsentMethod::written:
        return QStringLiteral("ConsentMethod.written");
    case ConsentMethod::signedOnDevice:
        return QStringLiteral("ConsentMethod.signedOnDevice");
    case ConsentMethod::verbal:
        break;
    }
    return QStringLiteral("ConsentMethod.verbal");
}
