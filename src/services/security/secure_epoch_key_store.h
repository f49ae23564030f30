#pragma once

#include "services/security/epoch_key_store.h"

#include <memory>
#include <mutex>
#include <optional>

class EpochKeyStorage;
class ProtocolV2Crypto;

// The epoch key store in secure storage. Per clinic C (canonical UUID) and epoch E:
// "tessaro.crypto.epoch.v2.C.E" (the record: unpadded base64url of the canonical JSON
// {clinic_id, commitment, epoch, key, version "2"}), "...C.E.archive" (its archive
// copy), "...C.active" (the pointer) and "...C.minimum" (the floor; absent means 0).
// Every write is read back and compared. Operations run one at a time in call order.
//
// An activation moves the pointer first and the floor second. When the floor was left
// behind (the process ended, storage failed or the caller's authority lapsed between
// the two), the next operation that reads them completes the floor's move to the
// pointer, whose record was checked before the pointer was written; so a clinic is
// never left at an activated epoch that blocks every later one.
class SecureEpochKeyStore final : public EpochKeyStore {
public:
    SecureEpochKeyStore(std::shared_ptr<EpochKeyStorage> storage, const ProtocolV2Crypto& crypto);

    qint64 minimumAcceptedEpoch(const QString& clinicId) override;
    ActiveEpochKey requireActive(const QString& clinicId, qint64 minimumEpoch) override;
    void storeActivated(const ActiveEpochKey& key) override;
    void advanceMinimumAcceptedEpoch(const QString& clinicId, qint64 epoch) override;
    void activateRecoveredWithHistory(const ActiveEpochKey& key, const Check& check,
                                      const std::vector<ActiveEpochKey>& history) override;
    void importRetainedArchiveKeys(const ActiveEpochKey& active, const Check& check,
                                   const std::vector<ActiveEpochKey>& archiveKeys) override;
    QList<qint64> retainedArchiveEpochs(const QString& clinicId, const Check& check) override;
    ActiveEpochKey requireRetainedForArchive(const QString& clinicId, const Check& check, qint64 epoch) override;

    static QString recordKey(const QString& clinicId, qint64 epoch);
    static QString archiveKey(const QString& clinicId, qint64 epoch);
    static QString activeKey(const QString& clinicId);
    static QString minimumKey(const QString& clinicId);
    // 0..2^53 - 1 written as ^(0|[1-9][0-9]*)$; FormatError "invalid secure epoch
    // decimal" / "secure epoch outside exact range" otherwise.
    static qint64 parseDecimal(QStringView text);

    // The record text of a key (deterministic).
    QString encodeRecord(const ActiveEpochKey& key) const;

private:
    ActiveEpochKey decodeRecord(const QString& text, const QString& clinicId, qint64 epoch) const;
    bool commitmentMatches(const ActiveEpochKey& key) const;
    std::optional<QString> readEntry(const QString& key);
    qint64 readFloor(const QString& clinicId);
    std::optional<qint64> readPointer(const QString& clinicId);
    void writeVerified(const QString& key, const QString& value);
    void advanceLocked(const QString& clinicId, qint64 floor, qint64 epoch);
    bool completePendingActivation(const QString& clinicId);

    std::shared_ptr<EpochKeyStorage> _storage;
    const ProtocolV2Crypto& _crypto;
    std::mutex _queue;
};
