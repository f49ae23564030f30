/*
 * Chooses a message text, fills its placeholders and tells whether a message can be prepared. In
 * generateMessage, getTemplate takes the stored text or the bundled default, placeholderValues
 * gathers the values and parseTemplate puts them in; the key's ending selects Hindi names and
 * dates. The defaults load once and are shared by all instances, while settings come through the
 * injected functions. generateMessage does not run messageSetupIssue, so a caller that needs that
 * check must make it.
 */
#include "services/outreach/message_template_service.h"

#include <QLocale>

#include "models/doctor_profile.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QFile>
#include <QHash>
#include <QUrl>

// Q_INIT_RESOURCE cannot be used inside a namespace, which is why this stands outside the
// anonymous one. It registers resources that a static library would otherwise leave unregistered.
static void initTemplateAssets() { Q_INIT_RESOURCE(halvyra_assets); }

namespace {

// The list keeps the order in which the keys are read, which a QHash does not.
struct Defaults {
    QStringList keys;
    QHash<QString, QString> texts;
};

const Defaults& defaults()
{
    static const Defaults loaded = [] {
        initTemplateAssets();
        Defaults d;
        QFile file(QStringLiteral(":/halvyra/assets/data/message_templates.json"));
        // A resource that does not open or parse leaves the defaults empty for the rest of the
        // process, since the static is never loaded again; defaultTemplate then returns empty
        // text.
        if (!file.open(QIODevice::ReadOnly))
            return d;
        const auto read = JsonReader::read(file.readAll());
        if (const JsonObject* object = read ? read.value.objectPtr() : nullptr) {
            for (const auto& [key, value] : *object) {
                d.keys.append(key);
                d.texts.insert(key, value.toString());
            }
        }
        return d;
    }();
    return loaded;
}

const QString& field(const DoctorProfile& profile, DoctorProfile::Field f) { return profile.value(f); }

}  // namespace

MessageTemplateService::MessageTemplateService(Dependencies dependencies) : _deps(std::move(dependencies)) {}

const QStringList& MessageTemplateService::templateKeys() { return defaults().keys; }

QString MessageTemplateService::defaultTemplate(const QString& key) { return defaults().texts.value(key); }

QString MessageTemplateService::getTemplate(const QString& key) const
{
    // Throwing here keeps an unavailable database from looking like a template nobody has edited.
    if (!_deps.getSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    const std::optional<QString> stored = _deps.getSetting(key);
    if (stored && !stored->isEmpty())
        return *stored;
    return defaultTemplate(key);
}

void MessageTemplateService::saveTemplate(const QString& key, const QString& text)
{
    if (!_deps.saveSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    _deps.saveSetting(key, text);
}

QString MessageTemplateService::parseTemplate(const QString& text, const Values& values)
{
    QString out;
    out.reserve(text.size() + 64);
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype open = text.indexOf(QLatin1String("{{"), i);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(QLatin1String("}}"), open + 2);
        // An opening without a closing pair ends the scan, and the rest of the text is copied as
        // it is after the loop.
        if (close < 0)
            break;
        const QStringView name = QStringView(text).mid(open + 2, close - open - 2);
        const QString* value = nullptr;
        for (const auto& [key, v] : values) {
            // The comparison is exact, so "{{ date }}" with spaces inside is not filled.
            if (name == key) {
                value = &v;
                break;
            }
        }
        if (!value) {
            // Not a known name here: keep one character and look again from the next, so that
            // "{{{{date}}" still fills its inner placeholder.
            out.append(QStringView(text).mid(i, open + 1 - i));
            // For "{{{{date}}" the names tried are "{{date", "{date" and "date", so the result is
            // "{{" followed by the date.
            i = open + 1;
            continue;
        }
        out.append(QStringView(text).mid(i, open - i));
        out.append(*value);
        i = close + 2;
    }
    out.append(QStringView(text).mid(i));
    return out;
}

MessageTemplateService::Values MessageTemplateService::placeholderValues(const QString& patientName,
                                                                         const DoctorProfile& profile, bool hindi,
                                                                         const QString& date) const
{
    using F = DoctorProfile::Field;
    // An empty Hindi name falls back to the main one, separately for doctor and clinic, so a
    // half-filled profile still gives both names.
    const QString& doctorHi = field(profile, F::doctorNameHindi);
    const QString& clinicHi = field(profile, F::clinicNameHindi);
    const QString doctor = hindi && !doctorHi.isEmpty() ? doctorHi : field(profile, F::doctorName);
    const QString clinic = hindi && !clinicHi.isEmpty() ? clinicHi : field(profile, F::clinicName);
    // The clinic phone comes first and the WhatsApp number stands in when it is empty. The same
    // choice feeds the booking link, so both placeholders point to one number.
    const QString phone =
        field(profile, F::clinicPhone).isEmpty() ? field(profile, F::whatsappNumber) : field(profile, F::clinicPhone);
    const QString booking = _deps.bookingLink ? _deps.bookingLink(phone) : WhatsAppLauncher({}).bookingLink(phone);
    return {
        {QStringLiteral("patient_name"), patientName},
        {QStringLiteral("doctor_name"), doctor},
        {QStringLiteral("clinic_name"), clinic},
        {QStringLiteral("clinic_phone"), phone},
        {QStringLiteral("google_review_link"), field(profile, F::googleReviewLink)},
        {QStringLiteral("booking_link"), booking},
        {QStringLiteral("date"), date},
    };
}

QString MessageTemplateService::generateMessage(const QString& patientName, const DoctorProfile& profile, const QString& key,
                                                const std::optional<QString>& date) const
{
    const QString text = getTemplate(key);
    const bool hindi = key.endsWith(QLatin1String("_hi"));
    // Without a date the placeholder is filled with empty text, so "{{date}}" disappears from the
    // message instead of staying visible.
    const QString dateText = date.value_or(QString());
    return parseTemplate(text, placeholderValues(patientName, profile, hindi, hindi ? hindiDateText(dateText) : dateText));
}

QString MessageTemplateService::hindiDateText(const QString& englishDate)
{
    // The screens write the date in English ("09 Feb 2026 (Monday)", "Monday, 9 February at
    // 10:30 AM"); a Hindi message reads its month and weekday names in Hindi.
    static const QLocale english(QLocale::English);
    static const QLocale hindi(QLocale::Hindi, QLocale::India);
    struct Word {
        QString from;
        QString to;
    };
    // Long and short English names both lead to the long Hindi name: "Feb" and "February" read the
    // same. The first match wins, so "May", which is its own short form, may appear twice without
    // harm.
    static const QList<Word> words = [] {
        QList<Word> list;
        for (int m = 1; m <= 12; ++m) {
            list.append({english.monthName(m, QLocale::LongFormat), hindi.monthName(m, QLocale::LongFormat)});
            list.append({english.monthName(m, QLocale::ShortFormat), hindi.monthName(m, QLocale::LongFormat)});
        }
        for (int d = 1; d <= 7; ++d) {
            list.append({english.dayName(d, QLocale::LongFormat), hindi.dayName(d, QLocale::LongFormat)});
            list.append({english.dayName(d, QLocale::ShortFormat), hindi.dayName(d, QLocale::LongFormat)});
        }
        list.append({QStringLiteral("AM"), QStringLiteral("\u092A\u0942\u0930\u094D\u0935\u093E\u0939\u094D\u0928")});  // पूर्वाह्न
        list.append({QStringLiteral("PM"), QStringLiteral("\u0905\u092A\u0930\u093E\u0939\u094D\u0928")});              // अपराह्न
        return list;
    }();
    // "<day> at <time>": the sentence around the date already says "को".
    const QString source = QString(englishDate).replace(QStringLiteral(" at "), QStringLiteral(", "));
    QString out;
    qsizetype i = 0;
    const qsizetype n = source.size();
    while (i < n) {
        // Digits, punctuation and non-ASCII letters are copied one by one. ASCII letters are
        // gathered into a whole word first, so "Mon" is never replaced inside "Monday".
        if (!source[i].isLetter() || source[i].unicode() > 0x7F) {
            out.append(source[i++]);
            continue;
        }
        qsizetype j = i;
        while (j < n && source[j].isLetter() && source[j].unicode() <= 0x7F)
            ++j;
        const QString word = source.mid(i, j - i);
        // A word not in the table stays as it is, and case counts: "AM" is translated, "am" is
        // not. "Monday, 9 February at 10:30 AM" keeps its 9, 10:30 and commas while three words
        // change.
        QString replaced = word;
        for (const Word& w : words)
            if (w.from == word) {
                replaced = w.to;
                break;
            }
        out.append(replaced);
        i = j;
    }
    return out;
}

bool MessageTemplateService::isUsableReviewLink(const QString& link)
{
    const QString trimmed = TextUtils::trim(link);
    if (trimmed.isEmpty())
        return false;
    for (const QChar c : trimmed)
        if (c.isSpace())
            return false;
    // Strict mode rejects malformed text that the default mode would try to repair. User info is
    // refused because text before an "@" can be mistaken for the host.
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty()
        || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host().toLower();
    const QString path = url.path();
    // The sample link counts as not set, with or without the final slash. The host was lowered
    // first because host names ignore case.
    if (host == QLatin1String("g.page") && (path == QLatin1String("/r/example") || path == QLatin1String("/r/example/")))
        return false;
    return true;
}

std::optional<QString> MessageTemplateService::messageSetupIssue(const QString& templateText, const DoctorProfile* profile)
{
    // Comes first because the next check dereferences the profile. The review link matters just to
    // templates with that exact placeholder, the spelling parseTemplate fills.
    if (!profile)
        return QStringLiteral("Ask the clinic administrator to complete Doctor Setup before preparing messages.");
    if (templateText.contains(QLatin1String("{{google_review_link}}"))
        && !isUsableReviewLink(field(*profile, DoctorProfile::Field::googleReviewLink)))
        return QStringLiteral(
            "Ask the clinic administrator to add a valid clinic review link in Doctor Setup before preparing this message.");
    return std::nullopt;
}
