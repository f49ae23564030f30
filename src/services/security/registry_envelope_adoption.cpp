/*
 * Answers with a clinic's epoch key from the local store and, when the store refuses, tries once
 * to install the key from the registry's envelope before reading the store again. requireActive
 * drives this, and tryAdopt does the work in a fixed order: fetch, compare, find the signer,
 * unwrap, store. The caller's authorization callback runs between these steps. Ordinary failures
 * of an adoption shrink to false, while a lapse of authority travels as AuthorityLapsed and
 * reaches the caller.
 */
#include "services/security/registry_envelope_adoption.h"

#include "runtime/json_value.h"
#include "services/registry/registry_device_envelope_service.h"
#include "services/security/device_key_gateway.h"
#include "services/security/drive_archive_key_transfer.h"
#include "services/security/epoch_key_store.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/key_envelope_service.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"

namespace {

constexpr qsizetype kMaximumTransfers = 128;
constexpr qsizetype kMaximumTransferTextLength = 349'526;
// Tighter than the two limits above taken together: 64 texts of full length make 22,369,664
// characters and pass, 65 do not.
constexpr qint64 kMaximumTransferTextTotal = 22'369'752;
constexpr qint64 kMaximumTransferBytes = 16'777'216;
constexpr std::size_t kMaximumArchiveKeys = 128;

// The exception of ensureAuthorized, carried out of the adoption's own catch-all.
struct AuthorityLapsed {
    // Keeps the caller's original exception, whatever its type. The struct does not derive from
    // std::exception, so a handler for that base lets it through.
    std::exception_ptr failure;
};

}  // namespace

RegistryEnvelopeAdoption::RegistryEnvelopeAdoption(std::shared_ptr<RegistryDeviceEnvelopeService> registry,
                                                   std::shared_ptr<KeyEnvelopeService> envelopes,
                                                   std::shared_ptr<EpochKeyStore> store,
                                                   std::shared_ptr<DeviceKeyGateway> gateway,
                                                   const KeyEnvelopeV2Codec& codec, const ProtocolV2Crypto& crypto)
    : _registry(std::move(registry)), _envelopes(std::move(envelopes)), _store(std::move(store)),
      _gateway(std::move(gateway)), _codec(codec), _crypto(crypto)
{
}

ActiveEpochKey RegistryEnvelopeAdoption::readFromStore(const QString& clinicId, qint64 minimumEpoch,
                                                       const Expectations& expectations)
{
    ActiveEpochKey key = _store->requireActive(clinicId, minimumEpoch);
    if (expectations.ensureAuthorized)
        expectations.ensureAuthorized();
    // The minimum alone would admit a newer key, but an expected epoch must match exactly: with 7
    // expected, a stored 8 counts as unavailable, which on the first read starts an adoption.
    if (expectations.expectedEpoch && key.epoch() != *expectations.expectedEpoch)
        throw EpochKeyUnavailable();
    return key;
}

ActiveEpochKey RegistryEnvelopeAdoption::requireActive(const QString& clinicId, qint64 minimumEpoch,
                                                       const Expectations& expectations)
{
    if (expectations.ensureAuthorized)
        expectations.ensureAuthorized();
    // Only the two exception types caught below lead to an adoption; others leave at once. The
    // first refusal is kept because it is what the caller gets if nothing could be adopted.
    std::exception_ptr firstRead;
    try {
        return readFromStore(clinicId, minimumEpoch, expectations);
    } catch (const EpochKeyUnavailable&) {
        firstRead = std::current_exception();
    } catch (const EpochRollbackRejected&) {
        firstRead = std::current_exception();
    }
    if (!adoptDeliveredEnvelope(clinicId, expectations))
        std::rethrow_exception(firstRead);
    // tryAdopt never sees minimumEpoch, so this second read is where an adopted key meets it. A
    // refusal here goes straight to the caller.
    return readFromStore(clinicId, minimumEpoch, expectations);
}

bool RegistryEnvelopeAdoption::adoptDeliveredEnvelope(const QString& clinicId, const Expectations& expectations)
{
    try {
        return tryAdopt(clinicId, expectations);
    } catch (const AuthorityLapsed& lapsed) {
        std::rethrow_exception(lapsed.failure);
    } catch (const std::exception&) {
        // Authority is asked once more before the failure is swallowed, so a lapse during the
        // failed step is reported instead of a plain false.
        if (expectations.ensureAuthorized)
            expectations.ensureAuthorized();
        return false;
    }
}

bool RegistryEnvelopeAdoption::tryAdopt(const QString& clinicId, const Expectations& expectations)
{
    // Wraps anything the callback throws, so that adoptDeliveredEnvelope can tell a lapse from a
    // failed adoption.
    const auto ensure = [&] {
        if (!expectations.ensureAuthorized)
            return;
        try {
            expectations.ensureAuthorized();
        } catch (...) {
            throw AuthorityLapsed{std::current_exception()};
        }
    };
    ensure();
    const std::optional<FetchedDeviceEnvelope> fetched = _registry->fetchOwnEnvelope();
    ensure();
    if (!fetched)
        return false;
    const KeyEnvelopeV2 envelope = _codec.decodeEnvelope(fetched->envelope);
    const KeyEnvelopeHeader header = _codec.decodeHeader(envelope.canonicalHeader());
    if ((expectations.expectedDeviceId && *expectations.expectedDeviceId != fetched->deviceId) ||
        (expectations.expectedEpoch && *expectations.expectedEpoch != fetched->keyEpoch))
        return false;
    // The comparison above used what the registry says about the envelope; this one ties the
    // envelope's own header to it. A mismatch ends here, before this device's keys are used.
    if (header.recipientType != KeyEnvelopeRecipientType::device || header.recipientId != fetched->deviceId ||
        header.clinicId != clinicId || header.epoch != fetched->keyEpoch)
        return false;
    // Id and signing key id must both match, so a known device with a different key is no signer.
    // The pointer refers into fetched, which must outlive it.
    const EnvelopeSignerKey* signer = nullptr;
    for (const EnvelopeSignerKey& s : fetched->signers) {
        if (s.deviceId() == header.coordinatorId && s.signingKeyId() == header.coordinatorSigningKeyId) {
            signer = &s;
            break;
        }
    }
    if (!signer)
        return false;
    const DevicePublicKeyBundle bundle = _gateway->ensureKeyBundle();
    ensure();
    const KeyEnvelopeContext context(header.clinicId, header.pendingId, header.epoch, header.coordinatorId,
                                     header.coordinatorSigningKeyId, header.keyCommitment);
    // The recipient's key id and SPKI come from this device's gateway; only the id is taken from
    // the header.
    const EpochRecipient recipient(KeyEnvelopeRecipientType::device, header.recipientId, bundle.agreementKeyId(),
                                   bundle.agreementSpki());
    // With signing key id "k1", only the device id "offline_recovery:k1" counts as the recovery
    // coordinator.
    const bool offlineRecovery =
        signer->deviceId() == QStringLiteral("offline_recovery:") + signer->signingKeyId();
    const EnvelopeCoordinatorKey coordinator(signer->deviceId(), signer->signingKeyId(), signer->signingSpki(),
                                             offlineRecovery);
    const SecureBuffer key = _envelopes->unwrapForCurrentDevice(envelope, KeyEnvelopeExpectation(context, recipient, coordinator));
    ensure();
    const ActiveEpochKey active(clinicId, header.epoch, key.view(), header.keyCommitment);

    if (offlineRecovery) {
        if (!fetched->archiveKeyTransfers || !fetched->archiveKeyTransfersDigest)
            throw EpochKeyUnavailable();
        const QStringList& transfers = *fetched->archiveKeyTransfers;
        qint64 totalLength = 0;
        for (const QString& t : transfers)
            totalLength += t.size();
        // Count and total length are bounded before anything is hashed or decoded.
        if (transfers.isEmpty() || transfers.size() > kMaximumTransfers || totalLength > kMaximumTransferTextTotal)
            throw EpochKeyUnavailable();
        JsonArray list;
        for (const QString& t : transfers)
            list.append(t);
        // The digest covers the texts as one JSON array in delivered order, so a transfer added,
        // dropped or moved no longer matches.
        const QByteArray digest = _crypto.sha256(ProtocolV2CanonicalJson::instance().encode(list));
        if (!constantTimeBytesEqual(digest,
                                    ProtocolV2Framing::requireBase64UrlNoPadding(*fetched->archiveKeyTransfersDigest)))
            throw EpochKeyUnavailable();
        const DriveArchiveKeyTransfer opener;
        std::vector<ActiveEpochKey> archive;
        qint64 decodedTotal = 0;
        for (const QString& t : transfers) {
            if (t.size() > kMaximumTransferTextLength)
                throw EpochKeyUnavailable();
            const QByteArray sealed = ProtocolV2Framing::requireBase64UrlNoPadding(t);
            decodedTotal += sealed.size();
            if (decodedTotal > kMaximumTransferBytes)
                throw EpochKeyUnavailable();
            for (ActiveEpochKey& k : opener.open(active, sealed))
                archive.push_back(std::move(k));
            ensure();
            // Checked after each transfer, so the list can pass the limit by at most one
            // transfer's keys before the adoption stops.
            if (archive.size() > kMaximumArchiveKeys)
                throw EpochKeyUnavailable();
        }
        // Reached only when every transfer has opened, so a bad last one leaves the store
        // untouched. The callback goes along so that the store can ask for authority during its
        // own work.
        _store->activateRecoveredWithHistory(active, ensure, archive);
        ensure();
    } else {
        // The key is stored before the minimum rises; in the other order, a failure in between
        // could leave a minimum that no stored key meets. A lapse between the two leaves the key
        // stored and the minimum not yet advanced.
        _store->storeActivated(active);
        ensure();
        _store->advanceMinimumAcceptedEpoch(clinicId, active.epoch());
        ensure();
    }
    return true;
}
