/*
 * Turns a stored action name into the wording shown to staff through one fixed lookup table,
 * handing back the input itself when the table has no entry.
 */
#include "screens/access_action.h"

#include <QHash>

QString AccessAction::describe(const QString& action)
{
    // Initialised once, on the first call, and just read after that. Keys match exactly, case
    // included, so changing a key here makes names already stored under the old spelling show up
    // raw.
    static const QHash<QString, QString> labels{
        {QStringLiteral("sign_in"), QStringLiteral("Signed in")},
        {QStringLiteral("sign_out"), QStringLiteral("Signed out")},
        {QStringLiteral("view_patient"), QStringLiteral("Opened a patient record")},
        {QStringLiteral("edit_patient"), QStringLiteral("Changed a patient record")},
        {QStringLiteral("adopt_recovered_media"), QStringLiteral("Saved a recovered attachment as a new version")},
        {QStringLiteral("delete_patient"), QStringLiteral("Deleted a patient")},
        {QStringLiteral("request_patient_erasure"), QStringLiteral("Requested patient erasure")},
        {QStringLiteral("erase_patient"), QStringLiteral("Erased a patient")},
        {QStringLiteral("refuse_patient_erasure"), QStringLiteral("Patient erasure refused")},
        {QStringLiteral("fail_patient_erasure"), QStringLiteral("Patient erasure failed")},
        {QStringLiteral("view_financial_totals"), QStringLiteral("Viewed the clinic totals")},
        {QStringLiteral("export_clinic"), QStringLiteral("Clinic export")},
        {QStringLiteral("export_patient_record"), QStringLiteral("Patient-record export")},
        {QStringLiteral("sign_note"), QStringLiteral("Signed a visit note")},
        {QStringLiteral("delete_bill"), QStringLiteral("Deleted a bill")},
        {QStringLiteral("change_bill_payment"), QStringLiteral("Changed a bill's payment status")},
        {QStringLiteral("record_consent"), QStringLiteral("Recorded a consent")},
        {QStringLiteral("manage_users"), QStringLiteral("Changed who may use this device")},
        {QStringLiteral("manage_provider_bindings"), QStringLiteral("Changed provider bindings")},
        {QStringLiteral("change_retention_policy"), QStringLiteral("Changed the clinic retention policy")},
        {QStringLiteral("view_inventory_supplier_details"), QStringLiteral("Viewed supplier details")},
    };
    // The second argument is the fallback: "sign_in" gives "Signed in", while a name missing from
    // the table, say "archive_bill", comes back as "archive_bill" and an empty one stays empty. An
    // action without a label therefore still appears under its stored name.
    return labels.value(action, action);
}
