/*
 * Keeps the shape of a PIN, its length and whether it is digits only, so that a typed PIN of
 * another shape can be recognised without trying it. write packs both facts into one 32-bit
 * setting, read unpacks and checks it, and admits compares it with a typed PIN. Storage failures
 * never reach the caller.
 */
#include "presence_pin_form.h"

#include "runner_settings_store.h"

#include <QFileInfo>


namespace tessaro::security {

namespace {

const QString kKeyPath = QStringLiteral("Software\\Halvyra\\DeviceCryptoV2\\PresencePinForm");
// The bit just above the 16 that hold the length: six digits pack to 0x10006.
constexpr quint32 kDigitsFlag = 0x10000;

}  // namespace

PresencePinForm PresencePinForm::of(const SecureBuffer& pin)
{
    const QByteArrayView bytes = pin.view();
    int length = 0;
    // An empty PIN does not count as digits only.
    bool digits = !bytes.isEmpty();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Continuation bytes are skipped, so "pässe1" has 7 bytes but length 6.
        if ((c & 0xC0) != 0x80)  // the first byte of a UTF-8 sequence starts a code point
            ++length;
        if (c < '0' || c > '9')
            digits = false;
    }
    return PresencePinForm(length, digits);
}

std::optional<PresencePinForm> PresencePinForm::read(const QString& settingsFile, const QString& credentialName)
{
    if (settingsFile.isEmpty())
        return std::nullopt;
    try {
        const RunnerSettingsStore store(settingsFile);
        if (!store.keyExists(kKeyPath))
            return std::nullopt;
        const auto value = store.query(kKeyPath, credentialName);
        if (!value || value->type != RunnerSettingsStore::ValueType::dword || value->data.size() != 4)
            return std::nullopt;
        const auto* d = reinterpret_cast<const unsigned char*>(value->data.constData());
        // Low byte first: the bytes 06 00 01 00 give 0x10006, length 6 and digits only.
        const quint32 packed = quint32(d[0]) | quint32(d[1]) << 8 | quint32(d[2]) << 16 | quint32(d[3]) << 24;
        const int length = int(packed & 0xFFFF);
        // A zero length or an unknown bit, as in 0x20006, makes the whole value count as absent.
        if (length < 1 || (packed & ~(kDigitsFlag | 0xFFFFu)) != 0)
            return std::nullopt;
        return PresencePinForm(length, (packed & kDigitsFlag) != 0);
    } catch (...) {
        // Without a readable form every PIN is tried, as before forms were kept.
        return std::nullopt;
    }
}

void PresencePinForm::write(const QString& settingsFile, const QString& credentialName) const
{
    if (settingsFile.isEmpty())
        return;
    try {
        RunnerSettingsStore store(settingsFile);
        store.set(kKeyPath, credentialName,
                  RunnerSettingsStore::dwordValue(quint32(_length & 0xFFFF) | (_digitsOnly ? kDigitsFlag : 0)));
    } catch (...) {
        // A form that could not be kept only means that every PIN will be tried.
    }
}

void PresencePinForm::remove(const QString& settingsFile, const QString& credentialName)
{
    if (settingsFile.isEmpty() || !QFileInfo::exists(settingsFile))
        return;
    try {
        RunnerSettingsStore store(settingsFile);
        if (store.keyExists(kKeyPath))
            store.remove(kKeyPath, credentialName);
    } catch (...) {
    }
}

// Compares shape alone: for a six-digit form, 482193 and 000000 are both admitted.
bool PresencePinForm::admits(const SecureBuffer& pin) const
{
    const PresencePinForm typed = of(pin);
    return typed._length == _length && typed._digitsOnly == _digitsOnly;
}

}  // namespace tessaro::security
