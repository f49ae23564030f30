#pragma once

#include <QByteArrayView>
#include <QString>

// The one content hash of clinical media: SHA-256 of the plaintext bytes as 64
// lower-case hexadecimal characters. Callers are service threads; whole files are
// hashed there, never on the UI thread.
QString clinicalMediaContentHash(QByteArrayView plaintext);
