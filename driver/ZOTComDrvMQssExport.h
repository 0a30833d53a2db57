// The export macro of the module ZOTComDrvMQss (driver/ and thrmsg/).
#pragma once
#define ZOTCOMDRV_API __attribute__((visibility("default")))
