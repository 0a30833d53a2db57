/*
 * Rejects only MQHC_UNUSABLE_HCONN; a handle that passes may still be disconnected.
 */
#include "driver/handles.h"

#include "platform/mqi.h"

namespace zotdrv {

bool IsUsableHconn(long hconn) {
    return hconn != MQHC_UNUSABLE_HCONN;
}

}  // namespace zotdrv
