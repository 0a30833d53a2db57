// Small helpers around MQ handles shared by the sending and receiving paths. What happens when
// a handle is lost is in driver/link.h.
#pragma once

namespace zotdrv {

// False for MQ's unusable connection handle, which names no connection (what a failed
// connect leaves); true for any other value.
bool IsUsableHconn(long hconn);

}  // namespace zotdrv
