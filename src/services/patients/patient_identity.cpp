/*
 * Composes patient numbers of the form P<sequence>-<tag> and takes them apart again. drawTag()
 * supplies the random tag, compose() checks both parts before joining them, and the readers share
 * one pattern and answer none for other text.
 */
#include "services/patients/patient_identity.h"

#include "runtime/argument_error.h"
#include "runtime/secure_random.h"

#include <QRegularExpression>

namespace {

const QRegularExpression& tagPattern()
{
    // Accepts the same 32 symbols as tagAlphabet(), which has no I, L, O or U; change the two and
    // taggedPattern() together.
    static const QRegularExpression p(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{8}$"));
    return p;
}

const QRegularExpression& taggedPattern()
{
    static const QRegularExpression p(QStringLiteral("^P([0-9]{1,10})-([0-9A-HJKMNP-TV-Z]{8})$"));
    return p;
}

}  // namespace

const QString& PatientIdentity::tagAlphabet()
{
    static const QString a = QStringLiteral("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    return a;
}

QString PatientIdentity::drawTag()
{
    const QByteArray bytes = SecureRandom::bytes(8);
    QString tag;
    tag.reserve(8);
    // 256 is a multiple of 32, so the remainder favours no symbol; byte 255 gives index 31, "Z".
    // The cast keeps the index from going negative where char is signed.
    for (char b : bytes)
        tag.append(tagAlphabet()[static_cast<unsigned char>(b) % 32]);
    return tag;
}

bool PatientIdentity::isValidTag(const QString& tag)
{
    return tagPattern().match(tag).hasMatch();
}

QString PatientIdentity::compose(std::int64_t sequence, const QString& tag)
{
    if (sequence < 1 || sequence > kMaxSequence)
        throw ArgumentError(QStringLiteral("seq"), QStringLiteral("Must be 1..9999999999."), QString::number(sequence));
    if (!isValidTag(tag))
        throw ArgumentError(QStringLiteral("tag"), QStringLiteral("Outside the tag domain."), tag);
    return u'P' + QString::number(sequence) + u'-' + tag;
}

std::optional<std::int64_t> PatientIdentity::sequenceOf(const QString& number)
{
    const auto m = taggedPattern().match(number);
    if (!m.hasMatch())
        return std::nullopt;
    // At most ten digits match, so the conversion cannot overflow. Leading zeros are accepted:
    // "P007-" with a valid tag gives 7.
    return m.captured(1).toLongLong();
}

std::optional<QString> PatientIdentity::tagOf(const QString& number)
{
    const auto m = taggedPattern().match(number);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(2);
}

QString PatientIdentity::displayOf(const QString& number)
{
    const auto seq = sequenceOf(number);
    // "P42-7K3M9QXZ" shows as "P42", so numbers differing only in their tag look alike.
    return seq ? u'P' + QString::number(*seq) : number;
}
