#pragma once

#include <QList>
#include <QString>

// How the doctor met the patient at a visit. The appointments table keeps the
// wire form in consultation_mode (empty: never recorded).
class ConsultationMode {
public:
    enum class Value { inPerson, video, audio, text };

    static const ConsultationMode inPerson;
    static const ConsultationMode video;
    static const ConsultationMode audio;
    static const ConsultationMode text;
    // In declaration order.
    static const QList<ConsultationMode>& values();

    // The mode whose wire form equals the trimmed text; inPerson for none, empty or
    // unknown text (wire forms are compared exactly: "VIDEO" is unknown).
    static ConsultationMode fromWire(const QString& wire);

    Value value() const { return _value; }
    QString wire() const;
    QString label() const;
    bool operator==(const ConsultationMode& other) const { return _value == other._value; }

private:
    constexpr explicit ConsultationMode(Value value) : _value(value) {}
    Value _value;
};
