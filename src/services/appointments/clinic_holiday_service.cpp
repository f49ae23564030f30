/*
 * Fetches a year's public holidays over HTTP, checks the reply as a whole, stores it in a local
 * table and answers which holiday falls on a day. A setting lists the years already stored, and a
 * year enters it only after its rows are written, so an unsuccessful fetch is tried again on a
 * later call. The background path swallows and logs its errors, and the lookup turns its own into
 * "no name", so holiday trouble does not disturb the caller of either. The lookup reads only the
 * table and never starts a fetch.
 */
#include "services/appointments/clinic_holiday_service.h"

#include "holiday_build_settings.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/local_db/local_db_service.h"
#include "services/registry/registry_http_client.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

const QString ClinicHolidayService::kFetchedYearsSetting = QStringLiteral("clinic_holidays_fetched_years");

namespace {

struct Holiday {
    QString date;
    QString name;
};

// The entries of a reply, checked whole: the first bad entry refuses them all.
QList<Holiday> validatedHolidays(const QByteArray& body, int year)
{
    const JsonReader::Result parsed = JsonReader::read(body);
    if (!parsed.ok() || !parsed.value.isArray())
        throw FormatError(QStringLiteral("holiday_response"));
    const JsonArray& items = parsed.value.toArray();
    // No year has more than 366 days, so a longer list is refused before any entry is read.
    if (items.size() > ClinicHolidayService::kMaxEntries)
        throw FormatError(QStringLiteral("holiday_count"));
    static const QRegularExpression datePattern(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    QList<Holiday> holidays;
    holidays.reserve(items.size());
    for (const JsonValue& item : items) {
        const JsonObject* object = item.objectPtr();
        if (!object)
            throw FormatError(QStringLiteral("holiday_entry"));
        const JsonValue& date = object->value(QStringLiteral("date"));
        // The local name is preferred, and "name" stands in only when localName is absent or null.
        // A localName that is present but blank refuses the reply.
        const JsonValue* name = object->find(QStringLiteral("localName"));
        if (!name || name->isNull())
            name = &object->value(QStringLiteral("name"));
        if (!date.isString() || !datePattern.match(date.toString()).hasMatch() || !name->isString() ||
            name->toString().trimmed().isEmpty() || name->toString().size() > ClinicHolidayService::kMaxNameLength)
            throw FormatError(QStringLiteral("holiday_fields"));
        // The pattern accepts shapes such as 2025-02-30, so the text must also be a real day and
        // format back to itself. A day of another year is refused because the reply is stored as
        // the answer for the requested year.
        const QDate day = QDate::fromString(date.toString(), QStringLiteral("yyyy-MM-dd"));
        if (!day.isValid() || day.year() != year || ClinicDateUtils::storageDate(day) != date.toString())
            throw FormatError(QStringLiteral("holiday_date"));
        holidays.append(Holiday{date.toString(), name->toString()});
    }
    return holidays;
}

// Reads the comma-separated setting: "2024,2025" gives two years, and an unset or empty setting
// gives none.
QStringList fetchedYears(const std::optional<QString>& stored)
{
    QStringList years;
    if (!stored)
        return years;
    for (const QString& item : stored->split(u','))
        if (!item.isEmpty())
            years.append(item);
    return years;
}

}  // namespace

ClinicHolidayService::ClinicHolidayService(Dependencies dependencies) : _deps(std::move(dependencies))
{
    // Later code dereferences the clock without a test, so a missing one is replaced here. The
    // empty deleter is needed because the system clock is not this object's to destroy.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
}

ClinicHolidayService::~ClinicHolidayService() = default;

QString ClinicHolidayService::buildBaseAddress() { return QString::fromUtf8(HALVYRA_HOLIDAYS_URL_VALUE); }

std::shared_future<void> ClinicHolidayService::ensureCurrentYear()
{
    // The task captures this, so the service has to stay alive while a fetch is running.
    return _currentYear.start([this] { _runCurrentYear(); });
}

void ClinicHolidayService::_runCurrentYear()
{
    // fetchYear handles fetch and validation errors itself. What arrives here comes from its
    // database and settings work, and must not escape into the shared future.
    try {
        fetchYear(ClinicDateTime::now(*_deps.clock).toLocal().year());
    } catch (...) {
        HV_DEBUG("[Holidays] ", QStringLiteral("update skipped: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
}

void ClinicHolidayService::fetchYear(int year)
{
    // Holding the shared_ptr keeps the database object alive through the network wait. With no
    // database open there is nowhere to store a reply, so nothing is fetched.
    const std::shared_ptr<Database> db = _deps.db ? _deps.db->database() : nullptr;
    if (!db)
        return;
    db->execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS clinic_holidays (date TEXT PRIMARY KEY, name TEXT NOT NULL, year INTEGER NOT NULL)"));
    QStringList years = fetchedYears(_deps.db->getSetting(kFetchedYearsSetting));
    const QString yearText = QString::number(year);
    if (years.contains(yearText))
        return;

    // Fetching and checking finish before the transaction opens, so no transaction is held during
    // a slow exchange. Each early return here leaves the year unmarked.
    QList<Holiday> holidays;
    try {
        const std::optional<QByteArray> body = _readResponse(year);
        if (!body)
            return;
        holidays = validatedHolidays(*body, year);
    } catch (...) {
        HV_DEBUG("[Holidays] ", QStringLiteral("fetch skipped: ") + HalvyraError::typeNameOf(std::current_exception()));
        return;
    }

    // One transaction keeps a year from being stored in part. The date is the primary key, so if a
    // reply names two holidays for one day, the later entry replaces the earlier.
    db->transaction([&](Database& tx) {
        for (const Holiday& holiday : holidays) {
            if (holiday.date.size() != 10 || holiday.name.isEmpty())
                continue;
            tx.execute(QStringLiteral("INSERT OR REPLACE INTO clinic_holidays (date, name, year) VALUES (?, ?, ?)"),
                        {holiday.date, holiday.name, year});
        }
    });
    // The year is marked only after the transaction. If saving the setting fails, the next fetch
    // simply replaces the same rows. An empty but valid list marks the year too.
    years.append(yearText);
    std::sort(years.begin(), years.end());
    years.removeDuplicates();
    _deps.db->saveSetting(kFetchedYearsSetting, years.join(u','));
    HV_DEBUG("[Holidays] ", QStringLiteral("Stored %1 holidays for %2").arg(holidays.size()).arg(year));
}

std::optional<QByteArray> ClinicHolidayService::_readResponse(int year)
{
    // An empty address throws before any connection is made, and fetchYear logs that as a skipped
    // fetch.
    const QString base = _deps.baseAddress.trimmed();
    if (base.isEmpty())
        throw FormatError(QStringLiteral("holiday_service_not_configured"));
    RegistryHttpClient::Options options;
    options.budget = _deps.budget;
    options.caCertificates = _deps.caCertificates;
    RegistryHttpClient client(options);
    RegistryHttpRequest request;
    request.method = "GET";
    request.url = QUrl(base + QStringLiteral("/api/v3/PublicHolidays/%1/IN").arg(year, 4, 10, QLatin1Char('0')));
    request.maxResponseBytes = kMaxResponseBytes;
    request.limitCode = "holiday_response_too_large";
    RegistryHttpResponse response;
    // The client is closed on both paths, and the error then travels on to fetchYear.
    try {
        response = client.send(request);
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
    // Any other status means no answer rather than an error, so fetchYear returns without storing
    // or marking the year.
    if (response.status != 200)
        return std::nullopt;
    return response.body;
}

std::optional<QString> ClinicHolidayService::holidayName(const ClinicDateTime& date)
{
    try {
        const std::shared_ptr<Database> db = _deps.db ? _deps.db->database() : nullptr;
        if (!db)
            return std::nullopt;
        // The key is written by the same storageDate that validation compared each stored date
        // with, so plain text equality finds the row.
        const QString key = ClinicDateUtils::storageDate(date.toLocal().date());
        const QList<SqlRow> rows =
            db->query(QStringLiteral("SELECT name FROM clinic_holidays WHERE date = ? LIMIT 1"), {key});
        if (rows.isEmpty())
            return std::nullopt;
        return rows.first().at(0).toText();
    } catch (...) {
        // The table is created by fetchYear, so a lookup made before the first fetch may find
        // none. A missing name is harmless to the day's list, so the exception ends here.
        return std::nullopt;
    }
}
