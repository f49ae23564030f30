/*
 * Maps each consultation mode to its stored text and its display label, and parses stored text
 * back by searching values() with wire(), so both directions share one mapping.
 */
#include "services/consultation_mode.h"

#include "runtime/text_utils.h"

// Constant-initialised through the constexpr constructor, so values() can copy them even during
// other files' static setup.
const ConsultationMode ConsultationMode::inPerson(Value::inPerson);
const ConsultationMode ConsultationMode::video(Value::video);
const ConsultationMode ConsultationMode::audio(Value::audio);
const ConsultationMode ConsultationMode::text(Value::text);

const QList<ConsultationMode>& ConsultationMode::values()
{
    // A mode left out of this list would never be matched by fromWire and would read back as
    // inPerson.
    static const QList<ConsultationMode> all{inPerson, video, audio, text};
    return all;
}

ConsultationMode ConsultationMode::fromWire(const QString& wire)
{
    const QString trimmed = TextUtils::trim(wire);
    for (const ConsultationMode& mode : values()) {
        if (mode.wire() == trimmed)
            return mode;
    }
    return inPerson;
}

QString ConsultationMode::wire() const
{
    switch (_value) {
    case Value::inPerson: return QStringLiteral("in_person");
    case Value::video: return QStringLiteral("video");
    case Value::audio: return QStringLiteral("audio");
    case Value::text: return QStringLiteral("text");
    }
    return QString();
}

QString ConsultationMode::label() const
{
    switch (_value) {
    case Value::inPerson: return QStringLiteral("In person");
    case Value::video: return QStringLiteral("Video call");
    case Value::audio: return QStringLiteral("Phone call");
    case Value::text: return QStringLiteral("Text or chat");
    }
    return QString();
}
