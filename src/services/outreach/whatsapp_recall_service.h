#pragma once

#include <QString>

class DoctorProfile;

// WhatsApp texts drawn from the clinic's doctor profile.
class WhatsAppRecallService {
public:
    WhatsAppRecallService() = delete;
    // The shareable clinic profile text: clinic, doctor, specialization, the short description
    // when there is one, address, WhatsApp number and the click-to-chat booking link (built
    // even when the number is empty). Every line ends with a line break.
    static QString generateDoctorProfileMessage(const DoctorProfile& profile);
};
