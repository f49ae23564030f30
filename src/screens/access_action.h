#pragma once

#include <QString>

// The actions the device's access log records, as staff read them.
class AccessAction {
public:
    // The label of a stored action name; an unknown name as it stands.
    static QString describe(const QString& action);
};
