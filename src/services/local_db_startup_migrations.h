#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

class LocalDbService;

// The migrations that run once after the clinic database opened at start-up, in the order they
// were added. `run` runs them once: a second call gives the first call's outcome (its failure
// included). Without an open database it fails with StateError
// "Database must be initialized before migrations run.".
class LocalDbStartupMigrations {
public:
    using Step = std::function<void(LocalDbService& database)>;

    static LocalDbStartupMigrations& shared();

    void add(QString name, Step step);
    void run(LocalDbService& database);
    QStringList names() const;

private:
    struct Entry {
        QString name;
        Step step;
    };
    mutable std::mutex _mutex;
    std::vector<Entry> _steps;
    bool _ran = false;
    std::exception_ptr _failure;
};
