#pragma once

#include "services/clinical_startup_notice.h"

#include <QList>
#include <functional>

// The process's current start-up notices, most severe first (notices of equal severity in
// the order they were recorded). Recording a notice replaces any earlier one with the same
// id. Every change publishes a new list to the listeners (the notice bar). Thread-safe;
// listeners run on the thread that made the change, after the list has been replaced.
class ClinicalStartupNotices {
public:
    using Listener = std::function<void(const QList<ClinicalStartupNotice>&)>;

    ClinicalStartupNotices() = delete;

    // Never fails.
    static void record(const ClinicalStartupNotice& notice);
    // Publishes the list without the notices of that id (an unknown id publishes an equal list).
    static void dismiss(const QString& id);
    static QList<ClinicalStartupNotice> notices();

    // Returns a token for removeListener.
    static int addListener(Listener listener);
    static void removeListener(int token);
};
