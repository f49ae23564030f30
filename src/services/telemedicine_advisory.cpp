/*
 * Works out which medicine lists a consultation allows from its mode and whether it is the first,
 * then words the result. forConsultation() fixes the allowed lists once, and headline() and
 * refusalFor() read them, so the two texts agree.
 */
#include "services/telemedicine_advisory.h"

#include <QStringList>

TelemedicineAdvisory TelemedicineAdvisory::forConsultation(bool firstConsultation, ConsultationMode mode)
{
    using L = TelemedicineList;
    QList<L> allowed;
    switch (mode.value()) {
    case ConsultationMode::Value::inPerson:
        // Leaves the list empty, which here means no restriction and not that nothing is allowed;
        // callers need applies() to tell.
        break;
    case ConsultationMode::Value::video:
        allowed = firstConsultation ? QList<L>{L::listO, L::listA} : QList<L>{L::listO, L::listA, L::listB};
        break;
    case ConsultationMode::Value::audio:
    case ConsultationMode::Value::text:
        allowed = firstConsultation ? QList<L>{L::listO} : QList<L>{L::listO, L::listB};
        break;
    }
    return TelemedicineAdvisory(mode, firstConsultation, allowed);
}

// An audio follow-up, for example, reads as the mode's label and then ", follow-up: List O, List
// B."
QString TelemedicineAdvisory::headline() const
{
    if (!applies())
        return QStringLiteral("In person. These restrictions do not apply.");
    QStringList labels;
    for (TelemedicineList list : _allowed)
        labels.append(telemedicineListLabel(list));
    return _mode.label() + QStringLiteral(", ")
        + (_firstConsultation ? QStringLiteral("first consultation") : QStringLiteral("follow-up"))
        + QStringLiteral(": ") + labels.join(QStringLiteral(", ")) + u'.';
}

std::optional<QString> TelemedicineAdvisory::refusalFor(TelemedicineList list) const
{
    // In person nothing is refused, not even the prohibited list.
    if (!applies() || _allowed.contains(list))
        return std::nullopt;
    switch (list) {
    case TelemedicineList::prohibited:
        return QStringLiteral("Schedule X and NDPS medicines cannot be prescribed by telemedicine at all. This one "
                              "needs an in-person consultation.");
    // Remote follow-ups all allow List B, so this is reached for first consultations only, as the
    // text says.
    case TelemedicineList::listB:
        return QStringLiteral(
            "List B is for a follow-up of something already prescribed for. This is a first consultation.");
    // Video allows List A in both cases, so the mode named here is audio or text.
    case TelemedicineList::listA:
        return QStringLiteral("List A needs a video consultation. This one is ") + _mode.label().toLower() + u'.';
    case TelemedicineList::listO:
        return std::nullopt;
    }
    return std::nullopt;
}
