#include "services/clinical_search/clinical_search_ranker.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <stdexcept>

namespace {

constexpr const char* kFunction = "halvyra_search_rank";
constexpr const char* kPassPointer = "halvyra_search_rank_pass";
constexpr const char* kPassSql =
    "SELECT halvyra_search_rank(clinical_search, ?2) FROM clinical_search WHERE clinical_search MATCH ?1";
constexpr const char* kWalkSql = "SELECT entry, tokens FROM clinical_search_length ORDER BY tokens";
constexpr const char* kCountSql = "SELECT count(*) FROM clinical_search_length";
constexpr const char* kSizeTable = "clinical_search_docsize";

using Ranked = ClinicalSearchRanker::Ranked;

// What the pass gathers, handed to the auxiliary function as a bound pointer.
struct Pass {
    struct Match {
        std::int64_t rowid;
        std::uint32_t counts;
    };
    Pass(std::vector<Match>& matchRoom, std::vector<Match>& pendingRoom) : matches(matchRoom), pending(pendingRoom) {}
    bool lengthWalk = false;
    bool ready = false;
    std::vector<double> idf;
    double avgdl = 0;
    std::int64_t rows = 0;
    std::vector<double> freq;
    std::vector<Ranked> ranked;
    // Without the walk every row is ranked in the pass; with it, each match is kept as its row
    // and the index of its phrase counts in `counts`, to be ranked once its size is read.
    // Kept by the thread between queries (cleared, not freed): fresh room for tens of
    // thousands of matches on every keystroke cost more in page faults than the pass itself.
    std::vector<Match>& matches;
    std::vector<Match>& pending;
    std::vector<std::vector<double>> counts;
    std::int64_t total = 0;
    // A query of one phrase is gathered whole at its first row (see gatherPhrase); the scan
    // stops there.
    bool gathered = false;
    std::vector<int> sizes;  // without the walk: each match's size, in the order of `matches`
};

int countHit(const Fts5ExtensionApi*, Fts5Context*, void* userData)
{
    ++*static_cast<std::int64_t*>(userData);
    return SQLITE_OK;
}

// The index's row count and mean row length, as bm25 takes them.
int readTotals(const Fts5ExtensionApi* api, Fts5Context* fts, Pass& pass)
{
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK)
        return rc;
    pass.avgdl = double(tokens) / double(rows);
    pass.rows = rows;
    return SQLITE_OK;
}

// The per-query figures of bm25, gathered as FTS5's own bm25 gathers them.
int prepare(const Fts5ExtensionApi* api, Fts5Context* fts, Pass& pass)
{
    const int phrases = api->xPhraseCount(fts);
    int rc = readTotals(api, fts, pass);
    if (rc != SQLITE_OK)
        return rc;
    pass.idf.assign(std::size_t(std::max(phrases, 0)), 0.0);
    for (int i = 0; i < phrases; ++i) {
        std::int64_t hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, countHit);
        if (rc != SQLITE_OK)
            return rc;
        double idf = std::log((pass.rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0)
            idf = 1e-6;
        pass.idf[std::size_t(i)] = idf;
    }
    pass.freq.assign(pass.idf.size(), 0.0);
    pass.ready = true;
    return SQLITE_OK;
}

// The group of rows holding the phrases as often as pass.freq says, added when it is new. The
// groups are few (the phrase counts a row can have): a look along them is enough.
std::uint32_t groupOf(Pass& pass)
{
    std::uint32_t group = 0;
    while (group < pass.counts.size() && pass.counts[group] != pass.freq)
        ++group;
    if (group == pass.counts.size())
        pass.counts.push_back(pass.freq);
    return group;
}

// One row of a one-phrase query: how often it holds the phrase, and without the walk its size.
int gatherRow(const Fts5ExtensionApi* api, Fts5Context* fts, void* userData)
{
    Pass& pass = *static_cast<Pass*>(userData);
    Fts5PhraseIter it;
    int column = 0;
    int offset = 0;
    int instances = 0;
    int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset);
    if (rc != SQLITE_OK)
        return rc;
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset))
        ++instances;
    pass.freq[0] = double(instances);
    if (!pass.lengthWalk) {
        int size = 0;
        rc = api->xColumnSize(fts, -1, &size);
        if (rc != SQLITE_OK)
            return rc;
        pass.sizes.push_back(size);
    }
    ++pass.total;
    pass.matches.push_back({api->xRowid(fts), groupOf(pass)});
    return SQLITE_OK;
}

// A query of one phrase matches exactly the rows that hold that phrase, so one walk along the
// phrase's rows gives both what bm25 needs of the query (the number of rows holding the phrase)
// and what it needs of each row: the scan of the query and a count of the phrase's rows, as
// bm25() makes them, would read the same rows twice.
int gatherPhrase(const Fts5ExtensionApi* api, Fts5Context* fts, Pass& pass)
{
    int rc = readTotals(api, fts, pass);
    if (rc != SQLITE_OK)
        return rc;
    pass.freq.assign(1, 0.0);
    rc = api->xQueryPhrase(fts, 0, &pass, gatherRow);
    if (rc != SQLITE_OK)
        return rc;
    const std::int64_t hits = pass.total;
    double idf = std::log((pass.rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0)
        idf = 1e-6;
    pass.idf.assign(1, idf);
    if (!pass.lengthWalk) {
        pass.ranked.reserve(pass.matches.size());
        for (std::size_t i = 0; i < pass.matches.size(); ++i)
            pass.ranked.push_back({ClinicalSearchRanker::bm25(pass.idf, pass.counts[pass.matches[i].counts],
                                                              double(pass.sizes[i]), pass.avgdl),
                                   pass.matches[i].rowid});
        pass.matches.clear();
    }
    pass.ready = true;
    pass.gathered = true;
    return SQLITE_OK;
}

void rankRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    auto* pass = argc > 0 ? static_cast<Pass*>(sqlite3_value_pointer(argv[0], kPassPointer)) : nullptr;
    if (!pass) {
        sqlite3_result_error(ctx, "halvyra_search_rank: no pass", -1);
        return;
    }
    if (!pass->ready && api->xPhraseCount(fts) == 1) {
        const int rc = gatherPhrase(api, fts, *pass);
        if (rc != SQLITE_OK)
            sqlite3_result_error_code(ctx, rc);
        else
            sqlite3_result_null(ctx);
        return;
    }
    int rc = pass->ready ? SQLITE_OK : prepare(api, fts, *pass);
    int instances = 0;
    if (rc == SQLITE_OK)
        rc = api->xInstCount(fts, &instances);
    std::fill(pass->freq.begin(), pass->freq.end(), 0.0);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && phrase >= 0 && std::size_t(phrase) < pass->freq.size())
            pass->freq[std::size_t(phrase)] += 1.0;
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    ++pass->total;
    const std::int64_t rowid = api->xRowid(fts);
    if (pass->lengthWalk) {
        pass->matches.push_back({rowid, groupOf(*pass)});
    } else {
        int size = 0;
        rc = api->xColumnSize(fts, -1, &size);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        pass->ranked.push_back({ClinicalSearchRanker::bm25(pass->idf, pass->freq, double(size), pass->avgdl), rowid});
    }
    sqlite3_result_null(ctx);
}

[[noreturn]] void fail(sqlite3* db) { throw std::runtime_error(sqlite3_errmsg(db)); }

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// One read transaction over the pass, the lookups and the walk (none when the caller's
// transaction is open): each statement of its own would take and drop the file's lock and
// check the file again, which costs more than the lookup itself.
struct ReadTransaction {
    sqlite3* db = nullptr;
    explicit ReadTransaction(sqlite3* handle)
    {
        if (sqlite3_get_autocommit(handle)) {
            if (sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
                fail(handle);
            db = handle;
        }
    }
    ~ReadTransaction()
    {
        if (db && !sqlite3_get_autocommit(db))
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

bool registerFunction(sqlite3* db)
{
    fts5_api* api = nullptr;
    Statement s;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s.stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_pointer(s.stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s.stmt);
    if (!api || api->iVersion < 2)
        return false;
    return api->xCreateFunction(api, kFunction, nullptr, &rankRow, nullptr) == SQLITE_OK;
}

// The FTS5 size records of rows, a varint per column (a single column here), read through one
// blob handle moved from row to row: a statement per row would open and seek a fresh cursor
// and reset its program every time, which cost more than the seek itself.
class SizeReader {
public:
    explicit SizeReader(sqlite3* db) : _db(db) {}
    ~SizeReader()
    {
        if (_blob)
            sqlite3_blob_close(_blob);
    }
    SizeReader(const SizeReader&) = delete;
    SizeReader& operator=(const SizeReader&) = delete;

    // None when the row has no size record (or it cannot be read, which the one-pass query
    // that the caller falls back to then reports).
    std::optional<int> operator()(std::int64_t rowid)
    {
        const int rc = _blob ? sqlite3_blob_reopen(_blob, rowid)
                             : sqlite3_blob_open(_db, "main", kSizeTable, "sz", rowid, 0, &_blob);
        if (rc != SQLITE_OK)
            return std::nullopt;  // a handle that failed to move stays aborted: the ranking ends here
        const int n = std::min(sqlite3_blob_bytes(_blob), 9);
        unsigned char bytes[9];
        if (n <= 0 || sqlite3_blob_read(_blob, bytes, n, 0) != SQLITE_OK)
            return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < n; ++i) {
            if (i == 8) {
                value = (value << 8) | bytes[i];
                break;
            }
            value = (value << 7) | (bytes[i] & 0x7f);
            if (!(bytes[i] & 0x80))
                break;
        }
        if (value > std::uint64_t(INT32_MAX))
            return std::nullopt;
        return int(value);
    }

private:
    sqlite3* _db;
    sqlite3_blob* _blob = nullptr;
};

}  // namespace

double ClinicalSearchRanker::bm25(const std::vector<double>& idf, const std::vector<double>& freq, double tokens,
                                  double avgdl)
{
    // Term for term the expression of FTS5's bm25(), so that equal inputs give equal ranks.
    const double k1 = 1.2;
    const double b = 0.75;
    double score = 0.0;
    for (std::size_t i = 0; i < idf.size(); ++i)
        score += idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * tokens / avgdl)));
    return -1.0 * score;
}

namespace {

using Ranker = ClinicalSearchRanker;

// The scan over the index's matches, with `pass` as the match function's state.
void scanMatches(sqlite3* db, const std::string& match, Pass& pass)
{
    Statement s;
    if (sqlite3_prepare_v2(db, kPassSql, -1, &s.stmt, nullptr) != SQLITE_OK) {
        if (!registerFunction(db) || sqlite3_prepare_v2(db, kPassSql, -1, &s.stmt, nullptr) != SQLITE_OK)
            fail(db);
    }
    sqlite3_bind_text(s.stmt, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
    sqlite3_bind_pointer(s.stmt, 2, &pass, kPassPointer, nullptr);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW && !pass.gathered) {
    }
    if (rc != SQLITE_DONE && !(rc == SQLITE_ROW && pass.gathered))
        fail(db);
}

// Which groups of rows that share their phrase counts are walked. The strong ones (the walk would
// have to go far for them) are ranked row by row while the budget lasts; the rest, usually the
// many rows that hold each phrase once, are walked.
std::vector<bool> walkedGroups(const Pass& pass)
{
    const std::size_t groups = pass.counts.size();
    std::vector<std::size_t> members(groups, 0);
    for (const auto& m : pass.matches)
        ++members[m.counts];
    std::vector<std::uint32_t> order(groups);
    for (std::uint32_t i = 0; i < groups; ++i)
        order[i] = i;
    std::vector<double> strength(groups);
    for (std::size_t i = 0; i < groups; ++i)
        strength[i] = Ranker::bm25(pass.idf, pass.counts[i], pass.avgdl, pass.avgdl);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return strength[a] < strength[b]; });
    std::vector<bool> walked(groups, false);
    std::size_t budget = Ranker::kDirectLookups;
    bool walking = false;
    for (std::uint32_t g : order) {
        if (!walking && members[g] <= budget)
            budget -= members[g];
        else
            walking = true;
        walked[g] = walking;
    }
    return walked;
}

// The `limit` lowest ranks seen, worst on top.
class BestRanks {
public:
    explicit BestRanks(std::size_t limit) : _limit(limit) {}
    void note(double r)
    {
        if (_best.size() < _limit)
            _best.push(r);
        else if (r < _best.top()) {
            _best.pop();
            _best.push(r);
        }
    }
    bool full() const { return _limit > 0 && _best.size() >= _limit; }
    double worst() const { return _best.top(); }

private:
    std::size_t _limit;
    std::priority_queue<double> _best;
};

// The walked rows by id: a table of their places where they are dense enough, else a search in
// their sorted list.
class PendingIndex {
public:
    explicit PendingIndex(const std::vector<Pass::Match>& pending)
        : _pending(pending), _firstId(pending.front().rowid), _span(pending.back().rowid - _firstId + 1)
    {
        if (_span > 0 && _span <= std::int64_t(16 * pending.size() + 4096)) {
            _slot.assign(std::size_t(_span), 0);
            for (std::size_t i = 0; i < pending.size(); ++i)
                _slot[std::size_t(pending[i].rowid - _firstId)] = std::uint32_t(i + 1);
        }
    }
    const Pass::Match* find(std::int64_t rowid) const
    {
        if (!_slot.empty()) {
            if (rowid < _firstId || rowid - _firstId >= _span)
                return nullptr;
            const std::uint32_t at = _slot[std::size_t(rowid - _firstId)];
            return at ? &_pending[at - 1] : nullptr;
        }
        const auto at = std::lower_bound(_pending.begin(), _pending.end(), rowid,
                                         [](const Pass::Match& m, std::int64_t id) { return m.rowid < id; });
        return at != _pending.end() && at->rowid == rowid ? &*at : nullptr;
    }

private:
    const std::vector<Pass::Match>& _pending;
    const std::int64_t _firstId;
    const std::int64_t _span;
    std::vector<std::uint32_t> _slot;  // 1 + the row's place in pending, 0 for none
};

// A row without its length entry would never be walked: the table must hold one entry per indexed
// row (entries of removed rows go with them, by trigger).
bool lengthTableComplete(sqlite3* db, const Pass& pass)
{
    Statement count;
    if (sqlite3_prepare_v2(db, kCountSql, -1, &count.stmt, nullptr) != SQLITE_OK)
        fail(db);
    if (sqlite3_step(count.stmt) != SQLITE_ROW)
        fail(db);
    return sqlite3_column_int64(count.stmt, 0) == pass.rows;
}

// The pending rows ranked in the order of their lengths, shortest first, until no longer row can
// beat the `limit` best; false when the ranking cannot be shown exact.
bool walkByLength(sqlite3* db, Pass& pass, const std::vector<bool>& walked, SizeReader& storedSize, std::size_t limit)
{
    std::vector<Pass::Match>& pending = pass.pending;
    // The pass meets the rows in rowid order, so the list is sorted already.
    const auto byRowid = [](const Pass::Match& a, const Pass::Match& b) { return a.rowid < b.rowid; };
    if (!std::is_sorted(pending.begin(), pending.end(), byRowid))
        std::sort(pending.begin(), pending.end(), byRowid);
    BestRanks best(limit);
    for (const auto& r : pass.ranked)
        best.note(r.rank);
    std::vector<std::uint32_t> walkedIds;
    for (std::uint32_t g = 0; g < walked.size(); ++g)
        if (walked[g])
            walkedIds.push_back(g);
    if (!lengthTableComplete(db, pass))
        return false;
    Statement walk;
    if (sqlite3_prepare_v2(db, kWalkSql, -1, &walk.stmt, nullptr) != SQLITE_OK)
        fail(db);
    const PendingIndex index(pending);
    std::size_t visited = 0;
    bool stopped = false;
    std::int64_t boundLength = -1;
    double reachable = 0;
    int rc;
    while ((rc = sqlite3_step(walk.stmt)) == SQLITE_ROW) {
        const std::int64_t tokens = sqlite3_column_int64(walk.stmt, 1);
        if (best.full()) {
            // The best rank a row of this length or longer can still have.
            if (tokens != boundLength) {
                boundLength = tokens;
                reachable = std::numeric_limits<double>::infinity();
                for (std::uint32_t g : walkedIds)
                    reachable = std::min(reachable, Ranker::bm25(pass.idf, pass.counts[g], double(tokens), pass.avgdl));
            }
            if (reachable > best.worst()) {
                stopped = true;
                break;
            }
        }
        const Pass::Match* match = index.find(sqlite3_column_int64(walk.stmt, 0));
        if (!match)
            continue;
        const auto stored = storedSize(match->rowid);
        if (!stored || *stored < tokens)
            return false;  // the length is no bound of the row's size
        const double r = Ranker::bm25(pass.idf, pass.counts[match->counts], double(*stored), pass.avgdl);
        pass.ranked.push_back({r, match->rowid});
        best.note(r);
        ++visited;
    }
    if (!stopped && rc != SQLITE_DONE)
        fail(db);
    return stopped || visited == pending.size();  // else a row without its length entry
}

// The matches ranked: the directly looked-up groups one row at a time, the rest by the length
// walk; false when the ranking cannot be shown exact.
bool rankMatches(sqlite3* db, Pass& pass, std::size_t limit)
{
    SizeReader storedSize(db);
    const std::vector<bool> walked = walkedGroups(pass);
    for (const auto& m : pass.matches) {
        if (walked[m.counts]) {
            pass.pending.push_back(m);
            continue;
        }
        const auto stored = storedSize(m.rowid);
        if (!stored)
            return false;
        pass.ranked.push_back({Ranker::bm25(pass.idf, pass.counts[m.counts], double(*stored), pass.avgdl), m.rowid});
    }
    return pass.pending.empty() || walkByLength(db, pass, walked, storedSize, limit);
}

}  // namespace

std::optional<ClinicalSearchRanker::Outcome> ClinicalSearchRanker::rank(sqlite3* db, const std::string& match,
                                                                        std::size_t limit, bool lengthWalk)
{
    static thread_local std::vector<Pass::Match> matchRoom;
    static thread_local std::vector<Pass::Match> pendingRoom;
    matchRoom.clear();
    pendingRoom.clear();
    Pass pass{matchRoom, pendingRoom};
    pass.lengthWalk = lengthWalk;
    ReadTransaction read(db);
    scanMatches(db, match, pass);
    Outcome out;
    out.total = pass.total;
    if (!pass.matches.empty() && !rankMatches(db, pass, limit))
        return std::nullopt;
    out.best = std::move(pass.ranked);
    return out;
}
