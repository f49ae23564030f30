#pragma once

#include "theme/clinical_tier.h"

#include <QObject>
#include <QPointer>

#include <optional>

class QWidget;

// Publishes the performance tier to every component below the application root. The tier
// in force is the user's fixed tier when there is one, else the detected tier (gem, lowered
// at most once per run by the frame watch). Process-wide, on the UI thread.
class TierScope : public QObject {
    Q_OBJECT
public:
    static TierScope& instance();

    // Marks `root` as the scope's child: components below it read the published tier and
    // are repainted when it changes.
    static void install(QWidget* root);
    static void uninstall(QWidget* root);

    // Reads the fixed tier (store failures propagate) and sets the tier in force.
    static void initialize();
    // The tier published above `context`; gem without a scope.
    static ClinicalTier of(const QWidget* context);
    // Lowers the automatic tier; does nothing while a tier is fixed.
    static void demote(ClinicalTier tier);
    // Stores the choice first (failures propagate), then fixes it, or returns to the detected
    // tier when `tier` is none.
    static void override(std::optional<ClinicalTier> tier);

    static ClinicalTier current() { return instance()._current; }
    static ClinicalTier detected() { return instance()._detected; }
    static std::optional<ClinicalTier> overrideTier() { return instance()._override; }

    // Back to the state of a fresh run (tests).
    static void resetForTesting();

Q_SIGNALS:
    void currentChanged(ClinicalTier tier);

private:
    TierScope() = default;
    void setCurrent(ClinicalTier tier);

    ClinicalTier _current = ClinicalTier::gem;
    ClinicalTier _detected = ClinicalTier::gem;
    std::optional<ClinicalTier> _override;
    QList<QPointer<QWidget>> _roots;
    // The installed roots as addresses, for the ancestor walk of `of` (no property reads).
    QList<const QObject*> _installed;
};
