#pragma once

#include <QString>
#include <functional>
#include <memory>

class LocalDbMediaRecovery;
class LocalDbService;

// What the import's media steps reach of the clinic: the database service (read binding,
// settings, storage paths, the data root) and, for a repair, the media recovery side of the
// same service (its recovery queue and publish-if-live), held weakly so that a service that keeps
// its environment never keeps the program's media recovery past its teardown. `faultPoint` is
// told the name of each
// durable step as it completes ("publication.record_inserted", ...); tests stop the process
// there to see what a crash at that moment leaves.
struct ImportMediaEnvironment {
    LocalDbService* db = nullptr;
    std::weak_ptr<LocalDbMediaRecovery> mediaRecovery;
    std::function<void(const QString& step)> faultPoint;

    void reached(const QString& step) const
    {
        if (faultPoint)
            faultPoint(step);
    }
};
