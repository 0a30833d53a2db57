// The way back for messages that the listener received and posted but nobody dispatched.
//
// In at-most-once delivery the listener commits a message before it posts it, so a message
// still waiting on the main-thread queue when the connection object goes is off its MQ queue
// already; freeing it would lose it. Its wrapper therefore carries what the receive saw of it
// (the descriptor fields that matter, whether it came as segments, its length and its queue),
// and the destructor puts it back on its queue from a connection of the destroying thread
// before freeing it: a message comes back whole, once, or is reported lost in one line. The
// bytes come from the message itself (its serialised form, NextChunk, as a send of it would
// put them); no copy of them is kept while the message waits for its dispatch.
#pragma once

#include <cstdint>

#include "platform/mqi.h"
#include "thrmsg/ZOTCommThrMessage.h"

class ZOTComMQConnexion;

namespace zotdrv {

// What a receive saw of the logical message it returned.
struct ReceivedForm {
    MQBYTE24 MsgId = {};
    MQBYTE24 CorrelId = {};
    MQCHAR8 Format = {};
    MQLONG MsgType = MQMT_DATAGRAM;
    MQLONG Encoding = MQENC_NATIVE;
    MQLONG CodedCharSetId = MQCCSI_Q_MGR;
    MQLONG Persistence = MQPER_NOT_PERSISTENT;
    MQLONG Priority = 0;
    // It came as the segments of a logical message (one segment included).
    bool Segmented = false;
    // Its bytes, all segments together.
    long Length = 0;
};

// A posted message that can find its way back: at-most-once delivery's wrapper.
class ReturnableThrMessage : public ZOTCommThrMessage {
public:
    // `queueName` is cut where an open would cut it.
    ReturnableThrMessage(ZOTComMessage* message, const ReceivedForm& form, const char* queueName);

    const ReceivedForm& Form() const { return _Form; }
    const char* QueueName() const { return _QueueName; }

private:
    ReceivedForm _Form;
    char _QueueName[MQ_Q_NAME_LENGTH + 1] = {};
};

// Puts messages back on their queues, one after the other, each in a unit of work of its own,
// on one connection of the calling thread, made when the first message needs it and ended (if
// it was not the thread's already) when this goes.
class Returning {
public:
    explicit Returning(ZOTComMQConnexion& connexion) : _Connexion(connexion) {}
    ~Returning();
    Returning(const Returning&) = delete;
    Returning& operator=(const Returning&) = delete;

    // Puts the carried message back on its queue and frees it, writing one trace line either
    // way. A wrapper without a message is left alone.
    void PutBack(ReturnableThrMessage& wrapper);

private:
    // The reason code of the first call that failed, MQRC_NONE when the message is back.
    MQLONG Return(ZOTComMessage& message, const ReceivedForm& form, const char* queueName);
    // A connection and a handle on `queueName` for output; the reason when there is none.
    MQLONG Ready(const char* queueName);
    MQLONG PutWhole(ZOTComMessage& message, const ReceivedForm& form, MQMD& md);
    MQLONG PutSegments(ZOTComMessage& message, const ReceivedForm& form, MQMD& md);

    ZOTComMQConnexion& _Connexion;
    bool _Tried = false;
    MQHCONN _Hconn = MQHC_UNUSABLE_HCONN;
    MQLONG _ConnectReason = MQRC_NONE;
    // The connection is the thread's own from before: it is not ended here.
    bool _Borrowed = false;
    MQHOBJ _Hobj = MQHO_NONE;
    char _Opened[MQ_Q_NAME_LENGTH + 1] = {};
};

}  // namespace zotdrv
