// Small helpers around MQ handles shared by the sending and receiving paths.
#pragma once

namespace zotdrv {

// The largest piece that one put sends and one get accepts, on both sides.
inline constexpr long kPieceSize = 50000;

// A handle value that names no connection.
bool IsUsableHconn(long hconn);

// True for the reasons after which the connection must be made again: 2018 (the handle is
// not, or no longer, a connection of this thread) and 2009 (the link was lost).
bool IsConnexionLost(long reason);

// Closes `hobj` (when not 0) and disconnects `hconn`, ignoring what MQ answers: both belong
// to a connection that is being replaced, which may no longer answer at all.
void EndConnexion(long hconn, long hobj);

}  // namespace zotdrv
