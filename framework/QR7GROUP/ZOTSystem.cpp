// Environment and process mode.
#include <cstdlib>
#include <cstring>

#include "platform/QR7GROUP.h"

char* ZOTGetEnv(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    return std::getenv(name);
}

int ZOTGetBatchMode() {
    const char* value = std::getenv("ZOTCOM_BATCH");
    // Unset, empty or exactly "0" gives 0; other text, even "00" or "no", gives 1.
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 ? 1 : 0;
}
