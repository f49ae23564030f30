#pragma once

// The page-format parameters of an encrypted database file, as SQLCipher defines them for its
// major versions. Our own files use the SQLCipher 4 defaults; the SQLCipher 3 settings exist so
// that files can be exchanged with the SQLCipher 3 program.
struct CipherSettings {
    int compat = 4;             // 3 or 4
    bool sha512 = true;         // HMAC and PBKDF2 hash: SHA-512 (4) or SHA-1 (3)
    int kdfIterations = 256000;
    int pageSize = 4096;
    int reserve = 80;           // bytes at the end of every page: IV, MAC, filler
    int macSize = 64;

    static constexpr int saltSize = 16;
    static constexpr int ivSize = 16;
    static constexpr int keySize = 32;
    static constexpr int macKdfIterations = 2;
    static constexpr unsigned char macSaltMask = 0x3a;

    static CipherSettings forCompat(int compat);
    static bool isSupportedCompat(int compat) { return compat == 3 || compat == 4; }
};
