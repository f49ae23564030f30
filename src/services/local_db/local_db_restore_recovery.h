#pragma once

#include <QString>
#include <functional>
#include <memory>

class DatabaseFactory;
class SecureBuffer;

// The restore's recovery, asked by every open before it opens the clinic database: an
// unfinished restore recorded beside the file is rolled back, a committed one finished.
class LocalDbRestoreRecovery {
public:
    using FactoryProvider = std::function<std::shared_ptr<DatabaseFactory>()>;

    virtual ~LocalDbRestoreRecovery() = default;
    // True when it rolled a restore back.
    virtual bool settlePendingRestore(const SecureBuffer& key, const QString& databasePath,
                                      const FactoryProvider& factory) = 0;
};
