#pragma once

#include <QString>
#include <optional>

// The clinician's direct-care contact with one patient (a video or text consultation): the
// hand-off skips the opt-out list, the cap and the gap for exactly this canonical phone and does
// not count the send. Only forPhone makes one, so its phone is never empty.
class DirectCareAuthorization {
public:
    // None when the phone has no canonical form.
    static std::optional<DirectCareAuthorization> forPhone(const QString& phone);

    const QString& phone() const { return _phone; }

private:
    explicit DirectCareAuthorization(QString phone) : _phone(std::move(phone)) {}
    QString _phone;
};
