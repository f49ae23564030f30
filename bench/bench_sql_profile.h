#pragma once

// Time spent per SQL statement while a stretch of a bench runs: SQLite's own profile callback
// on the connection, summed by statement text, the costliest printed first.

#include "storage/database.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QHash>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace bench_sql_profile {

struct Cost {
    qint64 nanos = 0;
    qint64 calls = 0;
    qint64 longest = 0;  // the longest single run of the statement
};

class Profile {
public:
    void start(Database& db)
    {
        db.transaction([this](Database& tx) { sqlite3_trace_v2(tx.handle(), SQLITE_TRACE_PROFILE, &Profile::onTrace, this); });
    }
    void stop(Database& db)
    {
        db.transaction([](Database& tx) { sqlite3_trace_v2(tx.handle(), 0, nullptr, nullptr); });
    }
    // The statements whose single longest run was longest: what a caller queued behind the
    // connection may have waited for at once.
    void printLongest(int top) const
    {
        QList<std::pair<QByteArray, Cost>> all;
        for (auto it = _costs.cbegin(); it != _costs.cend(); ++it)
            all.append({it.key(), it.value()});
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.longest > b.second.longest; });
        for (int i = 0; i < std::min<int>(top, int(all.size())); ++i)
            std::printf("    longest %9.3f ms, %7lld calls, %10.3f ms in all: %.160s\n", double(all[i].second.longest) / 1e6,
                        static_cast<long long>(all[i].second.calls), double(all[i].second.nanos) / 1e6,
                        all[i].first.constData());
    }
    void print(int top, qint64 perCalls) const
    {
        QList<std::pair<QByteArray, Cost>> all;
        for (auto it = _costs.cbegin(); it != _costs.cend(); ++it)
            all.append({it.key(), it.value()});
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.nanos > b.second.nanos; });
        for (int i = 0; i < std::min<int>(top, int(all.size())); ++i)
            std::printf("    %8.3f ms per write, %5.1f calls: %.160s\n", double(all[i].second.nanos) / 1e6 / double(perCalls),
                        double(all[i].second.calls) / double(perCalls), all[i].first.constData());
    }

private:
    static int onTrace(unsigned type, void* self, void* statement, void* nanos)
    {
        if (type != SQLITE_TRACE_PROFILE)
            return 0;
        auto* p = static_cast<Profile*>(self);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        std::lock_guard<std::mutex> hold(p->_lock);
        Cost& c = p->_costs[QByteArray(sql ? sql : "?")];
        const qint64 took = *static_cast<const sqlite3_int64*>(nanos);
        c.nanos += took;
        c.longest = std::max(c.longest, took);
        ++c.calls;
        return 0;
    }
    std::mutex _lock;
    QHash<QByteArray, Cost> _costs;
};

}  // namespace bench_sql_profile
