// A message backed out too often: a receive that finds one whose BackoutCount has reached its
// queue's backout threshold moves it, whole, to the queue's backout queue instead of handing it
// over, as MQ's own client layers do, so that a message the application cannot get past is not
// taken again for ever. The puts are under the receive's syncpoint and its commit ends both the
// gets and the puts: the message is on one queue or the other, never on both, never in part.
//
// What the queue says (its BOTHRESH and BOQNAME) is asked with MQINQ once per queue handle, and
// only when a message that was backed out before arrives, so a receive of a fresh message makes
// no call more (ZOTComMQConnexion::BackoutAttrsOf, backout.cpp).
#pragma once

#include "platform/mqi.h"

namespace zotdrv {

// The puts of one move, on the receive's connection: a handle of the backout queue for output,
// opened by the first piece and closed by End (or when the move goes).
class BackoutMove {
public:
    BackoutMove() = default;
    ~BackoutMove() { End(); }
    BackoutMove(const BackoutMove&) = delete;
    BackoutMove& operator=(const BackoutMove&) = delete;

    // Opens `queueName` for output on `hconn`; MQRC_NONE, or the open's reason.
    MQLONG Begin(MQHCONN hconn, const char* queueName);
    // Puts one piece under syncpoint with the descriptor the get returned: a whole message, or
    // the next segment of the logical message (in logical order, so that the backout queue
    // gives it a group of its own). MQRC_NONE, or the put's reason.
    MQLONG Put(const MQMD& got, bool segment, const char* buffer, long length);
    // Closes the handle; the puts stay in the unit of work.
    void End();

private:
    MQHCONN _Hconn = MQHC_UNUSABLE_HCONN;
    MQHOBJ _Hobj = MQHO_NONE;
};

}  // namespace zotdrv
