#include "storage/scoped_cache_size.h"

#include "storage/database.h"

ScopedCacheSize::ScopedCacheSize(Database& db, int capKiB) : _db(db), _before(db.queryValue(QStringLiteral("PRAGMA cache_size")))
{
    _db.execute(QStringLiteral("PRAGMA cache_size = -%1").arg(capKiB));
}

ScopedCacheSize::~ScopedCacheSize()
{
    try {
        if (_before.type() == SqlValue::Type::Integer)
            _db.execute(QStringLiteral("PRAGMA cache_size = %1").arg(_before.integer()));
    } catch (...) {
        // The connection is closing or broken; its next open sets its own size.
    }
}
