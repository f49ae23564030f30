#pragma once

#include "runtime/single_flight_task.h"
#include "utils/clinic_date_time.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

class Clock;
class LocalDbService;
class RegistryHttpClient;

// India's public holidays of the current year, fetched once a year from the
// public-holidays web service and kept on this device (table clinic_holidays, not
// synced), so that the day's list can name a holiday beside its date. Holidays
// are shown, never enforced.
class ClinicHolidayService {
public:
    static constexpr std::int64_t kMaxResponseBytes = 262'144;
    static constexpr int kMaxEntries = 366;
    static constexpr int kMaxNameLength = 512;
    static constexpr int kBudgetMillis = 15'000;
    static const QString kFetchedYearsSetting;  // "clinic_holidays_fetched_years"

    struct Dependencies {
        LocalDbService* db = nullptr;
        // Scheme and host of the public-holidays service ("https://..."); empty: off.
        QString baseAddress;
        std::shared_ptr<const Clock> clock;
        // Trusted authorities for the fetch (tests pass their own; empty: the system's).
        QList<QSslCertificate> caCertificates;
        // One budget for the whole exchange, head and body.
        std::chrono::milliseconds budget{kBudgetMillis};
    };

    explicit ClinicHolidayService(Dependencies dependencies);
    ~ClinicHolidayService();
    ClinicHolidayService(const ClinicHolidayService&) = delete;
    ClinicHolidayService& operator=(const ClinicHolidayService&) = delete;

    // Starts the fetch of the current local year on a worker unless one is running,
    // and returns that fetch; it never fails. A year once stored is not fetched again.
    std::shared_future<void> ensureCurrentYear();
    // The stored holiday name of the value's local day, or nullopt (also on any failure).
    std::optional<QString> holidayName(const ClinicDateTime& date);

    // One yearly fetch, run inline (what ensureCurrentYear runs on its worker).
    void fetchYear(int year);

    // The build's address of the public-holidays service.
    static QString buildBaseAddress();

private:
    std::optional<QByteArray> _readResponse(int year);
    void _runCurrentYear();

    Dependencies _deps;
    SingleFlightTask _currentYear;
};
