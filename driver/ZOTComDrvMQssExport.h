// The export macro of the module ZOTComDrvMQss (driver/ and thrmsg/).
#pragma once
#define ZOTCOMDRV_API __attribute__((visibility("default")))
// For members of an exported class that only the module itself calls.
#define ZOTCOMDRV_LOCAL __attribute__((visibility("hidden")))
