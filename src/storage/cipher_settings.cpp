#include "storage/cipher_settings.h"

CipherSettings CipherSettings::forCompat(int compat)
{
    CipherSettings s;
    if (compat == 3) {
        s.compat = 3;
        s.sha512 = false;
        s.kdfIterations = 64000;
        s.pageSize = 1024;
        s.macSize = 20;
        s.reserve = 48;  // IV 16 + SHA-1 MAC 20, rounded up to the AES block
    }
    return s;
}
