/*
 * Opens a new database under a key in a temporary directory, then stores one bound integer and
 * reads it back through the same connection.
 */
#include "storage/database.h"
#include "storage/database_factory.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

TEST(StorageSmoke, OpensAndQueries)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    DatabaseOpenOptions o;
    o.key = SecureBuffer(QByteArrayView("pass"));
    auto db = factory.open(dir.filePath("a.db"), std::move(o));
    db->execute("CREATE TABLE t(a)");
    db->execute("INSERT INTO t VALUES (?1)", {42});
    EXPECT_EQ(db->queryValue("SELECT a FROM t").integer(), 42);
}
