#pragma once

#include "services/serial_operation_tail.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class Preferences;

// The single owner of the device's origin tag (device-local settings of the clinic database:
// "patient_origin_tag", "patient_origin_tag_history", "patient_origin_tag_compromised") and of
// its witness outside the database (preferences "halvyra.patient_origin_witness_tag", "..._seq",
// "..._deferred", "..._unsettled"). A tag whose witness names another tag belongs to a copied or
// swapped database and is replaced by a fresh one; older tags stay in the history.
//
// Raising the sequence under the witness tag makes no file durable: the raise is held in memory
// (witnessSequenceFor answers it at once), and the first held raise after a settle writes the
// "unsettled" marker instead. The held sequence reaches the preferences file when the store
// settles (invalidateForDatabaseRebind, settleWitness, the destructor). Until then the committed
// rows are its durable record: an ensure that finds the marker left by a session that never
// settled (a crash) brings the witness up to the highest sequence the database holds under the
// tag before it answers, then removes the marker.
//
// ensureOriginTag, raiseWitness, recordWitnessDeferred and renewBecauseTagSeenElsewhere run one
// at a time in call order on the store's tail; tagHistory, isOwnTag and witnessSequenceFor read
// without queuing. The waiting forms must not be called from inside a database transaction (the
// queued operation reaches the database through the settings store); inside one, call the
// queuing form and do not wait.
class PatientOriginTagStore {
public:
    static const QString kTagSetting;          // "patient_origin_tag"
    static const QString kHistorySetting;      // "patient_origin_tag_history"
    static const QString kCompromisedSetting;  // "patient_origin_tag_compromised"
    static const QString kWitnessTag;          // "halvyra.patient_origin_witness_tag"
    static const QString kWitnessSeq;          // "halvyra.patient_origin_witness_seq"
    static const QString kWitnessDeferred;     // "halvyra.patient_origin_witness_deferred"
    static const QString kWitnessUnsettled;    // "halvyra.patient_origin_witness_unsettled"

    struct Settings {
        std::function<std::optional<QString>(const QString& key)> get;
        std::function<void(const QString& key, const QString& value)> save;
        // The highest sequence the open database holds under a tag (0 when none). Without it a
        // marker left by an unsettled session stays until a settle.
        std::function<std::int64_t(const QString& tag)> highestMinted;
    };

    PatientOriginTagStore(Settings settings, Preferences& preferences, std::shared_ptr<const Clock> clock);
    ~PatientOriginTagStore();

    QString ensureOriginTag();
    // ArgumentError "tag" ("Outside the tag domain.") or "seq" ("Outside the witness range.")
    // before queuing; StateError "origin_witness_tag_stale" when the stored tag differs.
    void raiseWitness(const QString& tag, std::int64_t sequence);
    void recordWitnessDeferred() noexcept;
    // Writes a held raise to the preferences and removes the "unsettled" marker; in turn on the
    // tail. Failures are swallowed (the marker stays, and the next session's ensure repairs).
    void settleWitness() noexcept;
    QString renewBecauseTagSeenElsewhere(const QString& tag);
    std::shared_future<QString> queueRenewalBecauseTagSeenElsewhere(const QString& tag);

    bool isOwnTag(const QString& tag);
    std::int64_t witnessSequenceFor(const QString& tag) const;
    QSet<QString> tagHistory();

    void invalidateForDatabaseRebind();
    QString resetAfterDatabaseRestore();

private:
    QString ensureNow();
    QString drawAndPersist(const QString& previous);
    std::optional<QString> cached() const;
    void setCached(std::optional<QString> tag);
    QString nowText() const;
    void settleNow();
    void repairUnsettled(const QString& tag);
    std::int64_t heldFor(const QString& tag) const;

    Settings _settings;
    Preferences& _prefs;
    std::shared_ptr<const Clock> _clock;
    mutable std::mutex _cacheMutex;
    std::optional<QString> _cachedTag;
    // A raise under the witness tag not yet in the preferences file (guarded by _cacheMutex).
    QString _heldTag;
    std::int64_t _heldSeq = 0;
    bool _markedUnsettled = false;  // this session wrote the marker (touched on the tail only)
    SerialOperationTail _tail;
};
