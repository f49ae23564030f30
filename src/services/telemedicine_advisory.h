#pragma once

#include "services/consultation_mode.h"
#include "services/telemedicine_list.h"

#include <QList>
#include <QString>
#include <optional>

// Which medicine lists a remote consultation allows, with the headline and the
// refusal texts the visit note screen shows. It informs the doctor; nothing checks
// a prescription against it.
class TelemedicineAdvisory {
public:
    static TelemedicineAdvisory forConsultation(bool firstConsultation, ConsultationMode mode);

    ConsultationMode mode() const { return _mode; }
    bool firstConsultation() const { return _firstConsultation; }
    // In list order (O, A, B); never the prohibited list.
    const QList<TelemedicineList>& allowed() const { return _allowed; }

    bool applies() const { return !(_mode == ConsultationMode::inPerson); }
    QString headline() const;
    std::optional<QString> refusalFor(TelemedicineList list) const;

private:
    TelemedicineAdvisory(ConsultationMode mode, bool first, QList<TelemedicineList> allowed)
        : _mode(mode), _firstConsultation(first), _allowed(std::move(allowed))
    {
    }
    ConsultationMode _mode;
    bool _firstConsultation;
    QList<TelemedicineList> _allowed;
};
