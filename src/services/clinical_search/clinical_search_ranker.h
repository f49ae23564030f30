#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// The first pass of the ranked clinical search, run on the connection itself (the database
// worker's thread): every match of the FTS table counted, and the bm25 rank of each match that
// can be among the first `limit` (all ranked at or before the limit-th, ties included), with
// FTS5's own bm25 arithmetic (k1 1.2, b 0.75, unit weights) so that the ranks are the ones
// bm25() gives.
//
// Ranking needs every ranked row's length, one lookup in the FTS table's size table per row,
// and those lookups are what made ranking thousands of matches slow. The pass reads only how
// often each row holds each phrase; rows holding the phrases equally often rank by their length
// alone, shortest best. Small groups of such rows (the strongest first, up to kDirectLookups
// rows) are ranked one lookup at a time; the rest are walked: clinical_search_length keeps every
// index row's length in trigrams (its characters less two, what the trigram tokenizer emits, so
// never more than the stored size) ordered by length, and the walk takes the walked groups'
// rows shortest first, each ranked from its stored size, until the best rank a longer row of any
// walked group could have is worse than the limit-th rank found. Only where the FTS table
// tokenizes by trigrams (lengthWalk) is the walk used.
//
// A query of one phrase (a single fragment or word) is gathered in one walk along that
// phrase's rows at the pass's first row, since they are the query's matches: the number of
// rows holding the phrase, which bm25 needs before any rank, is then the number of matches.
class ClinicalSearchRanker {
public:
    ClinicalSearchRanker() = delete;

    struct Ranked {
        double rank = 0;
        std::int64_t rowid = 0;
    };
    struct Outcome {
        std::vector<Ranked> best;  // in no particular order
        std::int64_t total = 0;
    };

    static constexpr const char* kLengthTable = "clinical_search_length";
    // Matches holding each phrase once that are ranked one lookup at a time before the walk
    // takes over.
    static constexpr std::size_t kDirectLookups = 2000;

    // None when the ranking cannot be shown exact (a length entry missing or above the row's
    // size); the caller then asks SQLite for the ranks in one query. Throws std::runtime_error
    // with SQLite's message when a statement fails.
    static std::optional<Outcome> rank(sqlite3* db, const std::string& match, std::size_t limit, bool lengthWalk);

    // The rank bm25() gives a row holding the phrases freq times in a row of `tokens` tokens.
    static double bm25(const std::vector<double>& idf, const std::vector<double>& freq, double tokens, double avgdl);
};
