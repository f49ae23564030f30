/*
 * Clears both handshake secrets, and closes the cipher once one exists.
 */
#include "services/lan/lan_connection.h"

void LanConnection::wipe()
{
    ephemeralScalar.clear();
    sharedSecret.clear();
    if (cipher)
        cipher->close();
}
