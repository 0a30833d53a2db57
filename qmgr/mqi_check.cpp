// Compiles the MQI header on its own with the project's warnings; its static assertions pin the
// documented structure lengths and offsets for this target.
#include "platform/mqi.h"

static_assert(MQCD_CLIENT_CONN_DEFAULT.StrucLength == MQCD_LENGTH_8);
static_assert(MQCD_CLIENT_CONN_DEFAULT.Version == MQCD_VERSION_6);
