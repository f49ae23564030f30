/*
 * Picks the fixed consent sentence for a purpose; the procedure sentence is the one that also
 * depends on the detail.
 */
#include "services/consent/consent_sentence.h"

#include "runtime/text_utils.h"

QString consentSentence(ConsentPurpose purpose, const QString& detail)
{
    switch (purpose) {
    case ConsentPurpose::treatment:
        return QStringLiteral("I agree to be examined and treated at this clinic.");
    case ConsentPurpose::recordKeeping:
        return QStringLiteral(
            "I understand this clinic keeps a record of my treatment, and is required to keep it for a set period.");
    case ConsentPurpose::messaging:
        return QStringLiteral("This clinic may send me appointment reminders, recall and birthday messages. I can ask it "
                              "to stop at any time.");
    case ConsentPurpose::photography:
        return QStringLiteral("This clinic may take clinical photographs of me and keep them in my record.");
    case ConsentPurpose::procedure: {
        const QString named = TextUtils::trim(detail);
        if (named.isEmpty())
            return QStringLiteral("I agree to the procedure explained to me.");
        return QStringLiteral("I agree to the following procedure: ") + named + u'.';
    }
    case ConsentPurpose::teleconsultation:
        // Teleconsultation leaves the switch for the return at the end, which also gives the
        // function a result for a value outside the enum.
        break;
    }
    return QStringLiteral("I agree to be consulted by video, telephone or text rather than in person, and I understand "
                          "the doctor may ask me to come in.");
}
