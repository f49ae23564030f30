#pragma once

#include <QValidator>

// Hooks DateSlashFormatter into a QLineEdit: every edit is rewritten to DD/MM/YYYY
// with the cursor kept after the same digit.
class DateSlashValidator : public QValidator {
    Q_OBJECT
public:
    explicit DateSlashValidator(QObject* parent = nullptr) : QValidator(parent) {}
    State validate(QString& input, int& pos) const override;
};
