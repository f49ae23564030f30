/*
 * Feeds raw HTTP/1 replies to Http1ResponseParser and checks status, headers, body and where the
 * reply ends. parse() pushes the bytes in, collects what the callbacks report in a Parsed, and may
 * then signal the end of the connection. The first test runs each reply in several piece sizes and
 * expects the same Parsed each time, the second checks that surplus bytes are left alone, and the
 * third that broken framing throws from feed.
 */
#include "services/registry/http1_response_parser.h"
#include "services/registry/registry_transport_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct Parsed {
    int status = 0;
    QByteArray body;
    bool complete = false;
    bool reusable = false;
    // Sum of what feed returned, which shows whether the parser took each byte it was given.
    qsizetype used = 0;
    int heads = 0;
    QByteArray contentType;

    bool operator==(const Parsed&) const = default;
};

// Feeds `wire` whole, or in pieces of `step` bytes, then ends the connection if `close`.
Parsed parse(const QByteArray& wire, qsizetype step, bool close, bool bodyless = false)
{
    Parsed parsed;
    // The head callback reads headers() from the parser, yet is itself an argument of the parser's
    // constructor. It goes through this pointer, which has to be set before the first feed.
    Http1ResponseParser* self = nullptr;
    Http1ResponseParser parser(
        {[&] {
             ++parsed.heads;
             EXPECT_TRUE(parsed.body.isEmpty());  // the head comes before any body byte
             for (const auto& [name, value] : self->headers())
                 if (name == "content-type")
                     parsed.contentType = value;
         },
         [&](QByteArrayView bytes) { parsed.body.append(bytes); }},
        bodyless);
    self = &parser;
    for (qsizetype at = 0; at < wire.size() && !parser.complete(); at += step) {
        const QByteArrayView piece = QByteArrayView(wire).sliced(at, std::min(step, wire.size() - at));
        parsed.used += parser.feed(piece);
    }
    // A reply without a length is completed by the end of the connection, while one cut inside a
    // declared length or a chunk stays incomplete.
    if (close)
        parser.closeCompletes();
    parsed.status = parser.status();
    parsed.complete = parser.complete();
    parsed.reusable = parser.reusable();
    return parsed;
}
}  // namespace

TEST(Http1ResponseParser, FramesEveryKindOfReplyAlikeWhateverThePiecesItArrivesIn)
{
    struct Case {
        const char* name;
        QByteArray wire;
        bool close;  // the connection ends after the bytes
        bool bodyless;
        Parsed expected;
    };
    // The chunk sizes are hexadecimal: 4 covers {"a" and A covers the ten bytes of :1234567} and
    // the line feed, 14 in all. The extension and the trailer stay out of the body.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                               "4;name=v\r\n{\"a\"\r\nA\r\n:1234567}\n\r\n0\r\nX-Checksum: 1\r\n\r\n";
    // The fourth expected value is reusable: false for an incomplete reply, for HTTP/1.0, for
    // Close in whatever letter case, and where only the end of the connection ends the body. The
    // zero for used is filled in by the loop.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", false, false,
         {200, "hello", true, true, 0, 1, "text/plain"}},
        {"chunked with extensions and trailers", chunked, false, false,
         {200, "{\"a\":1234567}\n", true, true, 0, 1, "application/json"}},
        {"interim 100 before the real head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         false, false, {201, "ok", true, true, 0, 1, {}}},
        {"connection close", "HTTP/1.1 404 Not Found\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", false,
         false, {404, "x", true, false, 0, 1, {}}},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, {200, "x", true, false, 0, 1, {}}},
        {"no length: the body ends with the connection", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, false,
         {200, "until the end", true, false, 0, 1, {}}},
        {"no length, connection still open", "HTTP/1.1 200 OK\r\n\r\npart", false, false,
         {200, "part", false, false, 0, 1, {}}},
        {"cut inside a declared body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false,
         {200, "abc", false, false, 0, 1, {}}},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, false,
         {200, "ab", false, false, 0, 1, {}}},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, false, {204, "", true, true, 0, 1, {}}},
        {"a HEAD reply has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, true,
         {200, "", true, true, 0, 1, {}}},
        {"bare line feeds, folded value", "HTTP/1.1 200 OK\nContent-Type: a\n b\nContent-Length: 1\n\nx", false, false,
         {200, "x", true, true, 0, 1, "a b"}},
        {"one length said twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false, false,
         {200, "x", true, true, 0, 1, {}}},
    };
    for (const Case& c : cases) {
        // One byte at a time splits each line end and chunk size line, and three bytes put cuts in
        // odd places, so state has to survive between feeds.
        for (const qsizetype step : {c.wire.size(), qsizetype(1), qsizetype(3)}) {
            Parsed expected = c.expected;
            expected.used = c.wire.size();  // nothing follows these replies
            EXPECT_EQ(parse(c.wire, step, c.close, c.bodyless), expected) << c.name << " in pieces of " << step;
        }
    }
}

TEST(Http1ResponseParser, LeavesTheBytesAfterTheResponseUnread)
{
    const QByteArray wire = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
    Http1ResponseParser parser({});
    // The count ends right after ok, so the caller knows where the next response starts.
    EXPECT_EQ(parser.feed(wire), wire.indexOf("okHTTP") + 2);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(parser.feed("more"), 0);
}

TEST(Http1ResponseParser, RefusesRepliesThatBreakTheFraming)
{
    const QByteArray longHead = "HTTP/1.1 200 OK\r\nX: " + QByteArray(Http1ResponseParser::MaxHeadBytes, 'a') + "\r\n\r\n";
    // No line end follows, so the refusal has to come from the length already read and not wait
    // for the line to finish.
    const QByteArray longChunkLine = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + QByteArray(5'000, 'a');
    struct Case {
        const char* name;
        QByteArray wire;
    };
    // Differing lengths are refused, though the same length twice was accepted above. In the chunk
    // case size 1 takes x, and y stands where the line end must be.
    const Case cases[] = {
        {"not HTTP/1", "HTTP/2 200 OK\r\n\r\n"},
        {"short status", "HTTP/1.1 20 OK\r\n\r\n"},
        {"status out of range", "HTTP/1.1 700 Odd\r\n\r\n"},
        {"a protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        {"garbage", "<html>hello</html>\r\n\r\n"},
        {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
        {"folded first line", "HTTP/1.1 200 OK\r\n folded\r\n\r\n"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999999\r\n\r\n"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"chunk not ended by a line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n"},
        {"head over 64 KiB", longHead},
        {"chunk line over 4 KiB", longChunkLine},
    };
    for (const Case& c : cases) {
        Http1ResponseParser parser({});
        try {
            parser.feed(c.wire);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const RegistryTransportFailure& e) {
            EXPECT_STREQ(e.what(), "network_error") << c.name;
            EXPECT_TRUE(e.isUnreachable()) << c.name;
        }
    }
}
