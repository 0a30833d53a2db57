// Small helpers around MQ handles shared by the sending and receiving paths. What happens when
// a handle is lost is in driver/link.h.
#pragma once

namespace zotdrv {

// The largest piece that one put sends and one get accepts, on both sides.
inline constexpr long kPieceSize = 50000;

// A handle value that names no connection.
bool IsUsableHconn(long hconn);

}  // namespace zotdrv
