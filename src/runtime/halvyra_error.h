#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// Base of every failure this application throws. The message is the code the
// failure carries ("cloud_sync_database_rebound", "sync_json_nesting_invalid", ...)
// or, where a codec says so, a short English sentence.
class HalvyraError : public std::exception {
public:
    explicit HalvyraError(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}
    ~HalvyraError() override = default;

    const QString& message() const noexcept { return _message; }
    const QString& code() const noexcept { return _message; }
    const char* what() const noexcept override { return _utf8.constData(); }
    // Name of the class, for logs that carry exception types rather than messages.
    virtual const char* typeName() const noexcept { return "HalvyraError"; }
    // The type name a log line carries for any failure: typeName() of ours, the
    // library's type name otherwise, "unknown" for a non-exception.
    static QString typeNameOf(const std::exception_ptr& failure);
    static QString typeNameOf(const std::exception& failure);

private:
    QString _message;
    QByteArray _utf8;
};
