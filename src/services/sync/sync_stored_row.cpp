/*
 * Keeps a row as a list of name and value pairs searched from front to back, with find as the
 * shared lookup behind value, text and equality. Both constructors that take values go through
 * insert, which keeps names unique, and the other methods rely on that.
 */
#include "services/sync/sync_stored_row.h"

#include "storage/sql_row.h"

SyncStoredRow SyncStoredRow::fromSql(const SqlRow& row)
{
    SyncStoredRow out;
    const QStringList& columns = row.columns();
    // When a result has two columns of the same name, the later value replaces the earlier one, so
    // the row can end up with fewer members than the query has columns.
    for (int i = 0; i < row.size(); ++i)
        out.insert(columns.at(i), SyncStoredValue::fromSql(row.at(i)));
    return out;
}

SyncStoredRow::SyncStoredRow(std::initializer_list<Member> members)
{
    for (const Member& m : members)
        insert(m.first, m.second);
}

const SyncStoredValue* SyncStoredRow::find(const QString& key) const
{
    for (const Member& m : _members) {
        if (m.first == key)
            return &m.second;
    }
    return nullptr;
}

const SyncStoredValue& SyncStoredRow::value(const QString& key) const
{
    // A shared null outlives the call, so a reference can be returned for an absent key.
    static const SyncStoredValue null;
    const SyncStoredValue* v = find(key);
    return v ? *v : null;
}

QString SyncStoredRow::text(const QString& key) const
{
    const SyncStoredValue* v = find(key);
    if (!v || v->isBlob())
        return QString();
    const JsonValue& j = v->json();
    if (const QString* s = j.stringPtr())
        return *s;
    return j.isInteger() ? QString::number(j.toInteger()) : QString();
}

void SyncStoredRow::insert(const QString& key, SyncStoredValue value)
{
    for (Member& m : _members) {
        if (m.first == key) {
            m.second = std::move(value);
            return;
        }
    }
    _members.emplace_back(key, std::move(value));
}

bool SyncStoredRow::remove(const QString& key)
{
    for (auto it = _members.begin(); it != _members.end(); ++it) {
        if (it->first == key) {
            _members.erase(it);
            return true;
        }
    }
    return false;
}

QStringList SyncStoredRow::keys() const
{
    QStringList out;
    out.reserve(size());
    for (const Member& m : _members)
        out << m.first;
    return out;
}

bool SyncStoredRow::operator==(const SyncStoredRow& other) const
{
    // With equal sizes and unique names a one-way lookup is enough: {a, b} equals {b, a}, while
    // {a} and {a, b} already differ here.
    if (size() != other.size())
        return false;
    for (const Member& m : _members) {
        const SyncStoredValue* o = other.find(m.first);
        if (!o || !(*o == m.second))
            return false;
    }
    return true;
}
