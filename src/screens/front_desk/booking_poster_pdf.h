#pragma once

#include "models/doctor_profile.h"

#include <QByteArray>
#include <QString>

// The booking poster: one A4 page (48-point margins) with the clinic's name, the QR code of the
// booking link (260 × 260 points with its quiet zone), two lines on what happens when it is
// scanned and the clinic's address at the foot, in the printed documents' faces. Safe to build
// off the UI thread.
class BookingPosterPdf {
public:
    BookingPosterPdf() = delete;

    static constexpr double kPageWidth = 595.28;
    static constexpr double kPageHeight = 841.89;
    static constexpr double kMargin = 48;
    static constexpr double kCodeSize = 260;

    static const QString& fileName();  // "appointment-requests.pdf"
    // StateError "booking_link_unencodable" for an empty link or one no QR code can hold.
    static QByteArray bytes(const QString& link, const DoctorProfile& profile);
};

// The poster's PDF bytes for the booking link and the clinic's profile (BookingPosterPdf::bytes).
QByteArray buildBookingPosterPdf(const QString& link, const DoctorProfile& profile);
