#pragma once

#include <QDate>
#include <QString>
#include <QTime>
#include <functional>
#include <optional>

class QWidget;

// The time and date pickers of the patient record hub: small form dialogs over the navigator of
// `context` whose answer (none when cancelled or dismissed) reaches `done` on the UI thread.
class PatientHubPickers {
public:
    PatientHubPickers() = delete;
    static void pickTime(QWidget* context, QTime initial, const QString& help, std::function<void(std::optional<QTime>)> done);
    static void pickDate(QWidget* context, QDate initial, QDate first, QDate last, const QString& help,
                         std::function<void(std::optional<QDate>)> done);
};
