#pragma once

#include "services/sync/sync_stored_value.h"

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>
#include <vector>

class SqlRow;

// The column values of one stored row, by column name, in insertion order. A key
// present with a null value is different from an absent key.
class SyncStoredRow {
public:
    using Member = std::pair<QString, SyncStoredValue>;

    SyncStoredRow() = default;
    SyncStoredRow(std::initializer_list<Member> members);
    // A result row of SQLite by column name (SyncStoredValue::fromSql for each value).
    static SyncStoredRow fromSql(const SqlRow& row);

    qsizetype size() const { return qsizetype(_members.size()); }
    bool isEmpty() const { return _members.empty(); }
    bool contains(const QString& key) const { return find(key) != nullptr; }
    const SyncStoredValue* find(const QString& key) const;
    // The value, or null when absent.
    const SyncStoredValue& value(const QString& key) const;
    // The value read as text: a string itself, an integer in decimal; empty when the
    // key is absent or the value is null, a blob or of any other kind.
    QString text(const QString& key) const;
    // Replaces the value of an existing key in place.
    void insert(const QString& key, SyncStoredValue value);
    bool remove(const QString& key);
    QStringList keys() const;
    const std::vector<Member>& members() const { return _members; }

    // Equal members in any order.
    bool operator==(const SyncStoredRow& other) const;

private:
    std::vector<Member> _members;
};
