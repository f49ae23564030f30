#include "services/registry/supabase_config.h"

#include "runtime/text_utils.h"
#include "supabase_build_settings.h"

SupabaseConfig SupabaseConfig::fromBuild()
{
    return SupabaseConfig{
        QString::fromUtf8(HALVYRA_SUPABASE_URL_VALUE),
        QString::fromUtf8(HALVYRA_SUPABASE_ANON_KEY_VALUE),
        QString::fromUtf8(HALVYRA_SUPABASE_PINNED_ANON_KEY_VALUE),
        QString::fromUtf8(HALVYRA_GOOGLE_CLIENT_ID_VALUE),
    };
}

bool SupabaseConfig::hasSupabaseCredentials() const
{
    return !TextUtils::trim(origin).isEmpty() && !TextUtils::trim(anonKey).isEmpty();
}
