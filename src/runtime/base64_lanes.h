#pragma once

#include <QtGlobal>

// The vector loops of base64 and base64url (RFC 4648 sections 4 and 5) where the processor has
// AVX2: whole blocks of 24 bytes / 32 symbols only. Padding, the last group's unused bits, the
// tail and every error stay with the codec that calls them, which goes on from where these stop.
// Without AVX2 they take nothing and the caller's own loop does all of it.
class Base64Lanes {
public:
    enum class Alphabet { Standard, Url };

    // Writes the symbols of the leading bytes of `in` (n of them) at `out`, a block of 24 bytes
    // as 32 symbols at a time while at least 28 bytes are left (a step reads 28); returns the
    // number of bytes taken, a multiple of 24.
    static qsizetype encodeBlocks(const unsigned char* in, qsizetype n, char* out, Alphabet alphabet);

    // Decodes the leading symbols of `in` (n of them, bytes or UTF-16 units) into `out`, 32
    // symbols as 24 bytes at a time, while every symbol of the next block is in the alphabet and
    // at least 48 symbols are left from its start; returns the number of symbols taken, a
    // multiple of 32 (so of 4). A step stores 32 bytes: `out` must have room for the decoded
    // length of all n symbols, and the caller writes the bytes of the symbols after the last
    // block taken (at least 12), which covers the 8 a step stores beyond its own.
    static qsizetype decodeBlocks(const char* in, qsizetype n, unsigned char* out, Alphabet alphabet);
    static qsizetype decodeBlocks(const char16_t* in, qsizetype n, unsigned char* out, Alphabet alphabet);

    static bool available();
};
