#pragma once

// The clinic the media benchmarks work in: a bound tenant whose media store is the
// database service's, with one patient "P1", and the median of timed rounds.

#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_stored_row.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench_media_clinic {

inline const QString kTenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

// Initialises `service`, binds the clinic "CLINIC7" with its media key and registers "P1".
inline void open(LocalDbService& service)
{
    service.init();
    ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(service));
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = kTenantNamespace;
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    service.tenantBindingRecords().write(binding);
    service.saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
    (void)service.getDeviceId();
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
    service.patients().upsertPatient(fields);
}

template <typename F>
double medianMs(int rounds, F&& f)
{
    using Steady = std::chrono::steady_clock;
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Steady::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace bench_media_clinic
