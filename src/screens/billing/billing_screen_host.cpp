/*
 * Takes both event names from the stores that define them, so subscribers here use the same names.
 */
#include "screens/billing/billing_screen_host.h"

#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_settings_store.h"

const QString& BillingScreenHost::adminChangedEvent() { return LocalDbSettingsStore::kAdminStandingChangedEvent; }

const QString& BillingScreenHost::userChangedEvent() { return ClinicUserStore::kUserChangedEvent; }

