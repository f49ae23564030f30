#pragma once

#include <QDate>
#include <QString>
#include <optional>

class QWidget;

// A modal calendar for one date between two bounds, with the caller's help text as its title.
class MessagingDatePicker {
public:
    MessagingDatePicker() = delete;
    static std::optional<QDate> pick(QWidget* parent, const QString& help, QDate initial, QDate first, QDate last);
};
