/*
 * Decides whether desktop sign-in has both client values, treating whitespace alone as missing.
 */
#include "services/drive/google_oauth_config.h"

#include "runtime/text_utils.h"

bool GoogleOAuthConfig::hasDesktopClient() const
{
    return !TextUtils::trim(clientId).isEmpty() && !TextUtils::trim(clientSecret).isEmpty();
}
