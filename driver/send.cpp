// Sending: a framework message goes to a queue for a host, piece by piece, as plain
// persistent MQ messages or as the segments of one logical message, with one reconnect and
// repeat when the connection is lost before anything of the message has gone out.
#include <cstring>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "driver/addressing.h"
#include "driver/link.h"
#include "driver/results.h"
#include "platform/mqi.h"

namespace zotdrv {

// One send, step by step: the descriptors, then piece after piece from the message, each put
// with whatever Recovery allows, the closing segment that a segmented message may still lack,
// and the end of the send. A piece given up ends the send; inside a segmented message it also
// replaces the queue handle, which is left inside the unfinished logical message.
class Sending {
public:
    Sending(ZOTComMQConnexion& connexion, ZOTComMessage& message, char* queueName)
        : _Connexion(connexion), _Message(message), _QueueName(queueName) {}
    ~Sending() {
        if (_Buffer != nullptr) {
            _Connexion._ChunkBuffers.Give(_Buffer);
        }
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

    // 1 when every piece went out, E_FAIL otherwise.
    int Run(const char* host);

private:
    // Set up once: every put of this send, a repeated one included, gets the descriptors as
    // the previous put left them; only MsgFlags changes between the segments. False when the
    // send cannot begin.
    bool Prepare(const char* host);
    // Every piece the message hands out; false when one was given up.
    bool PutPieces();
    // A segmented message whose pieces ran out without the empty closing piece would never be
    // complete, and a receiver waiting for all its segments would never get it.
    bool CloseMessage();
    // One piece: the put, and on a lost connection whatever Recovery allows.
    bool PutPiece();
    bool LengthFits() const;

    ZOTComMQConnexion& _Connexion;
    ZOTComMessage& _Message;
    char* _QueueName;

    MQMD _Md = MQMD_DEFAULT;
    MQPMO _Pmo = MQPMO_DEFAULT;
    MQLONG _CompCode = MQCC_OK;
    MQLONG _Reason = MQRC_NONE;
    char* _Buffer = nullptr;
    long _Length = 0;
    int _Counter = 0;
    // Segments of this message already on the queue. Once there is one, the message can only
    // be finished on the handle that began it: a repeat on a new connection would start a
    // new logical message without them.
    int _SegmentsOut = 0;
};

int Sending::Run(const char* host) {
    if (!Prepare(host)) {
        return kEFailAsInt;
    }
    const bool sent = PutPieces() && CloseMessage();
    _Connexion._ChunkBuffers.Give(_Buffer);
    _Buffer = nullptr;
    ZOTComUtil::debug("<- ZOTComMQConnexion::PutComMessage \n");
    return sent ? 1 : kEFailAsInt;
}

bool Sending::Prepare(const char* host) {
    char hostCopy[kHostCopySize];
    FillHostCopy(host, hostCopy);
    _Md.MsgType = MQMT_DATAGRAM;
    if (_Message.IsSplitted() != 0) {
        _Pmo.Options = MQPMO_LOGICAL_ORDER;
        _Md.Version = MQMD_VERSION_2;
        _Pmo.Version = MQPMO_VERSION_2;
    } else {
        _Md.Persistence = MQPER_PERSISTENT;
    }
    std::memcpy(_Md.Format, MQFMT_NONE, sizeof _Md.Format);
    FillMsgId(hostCopy, _Md.MsgId);
    MsgIdText spare;
    ZOTComUtil::debug("MQPUT msgId is <%s> \n", ShowMsgId(_Md.MsgId, spare));
    std::memcpy(_Md.CorrelId, MQCI_NONE, sizeof _Md.CorrelId);

    _Buffer = _Connexion._ChunkBuffers.Take();
    if (_Buffer == nullptr) {
        ZOTComUtil::trace(
            "ZOTComMQConnexion::PutComMessage failed because no chunk buffer could be allocated\n");
        return false;
    }
    return true;
}

bool Sending::PutPieces() {
    if (_Message.NextChunk(_Buffer, &_Length) < 0) {
        return true;
    }
    bool sent = true;
    // A piece given up leaves its reason behind, and the loop ends after one more NextChunk.
    while (_Reason == MQRC_NONE && _Md.MsgFlags != MQMF_LAST_SEGMENT) {
        if (!LengthFits()) {
            if (_SegmentsOut > 0) {
                long hobj = _Connexion.GetQueueHandle(_Connexion._HConn, _QueueName);
                Link(_Connexion, LinkOwner::Connexion, &_Connexion._HConn, &hobj)
                    .GaveUpPut(_QueueName, true);
            }
            return false;
        }
        ++_Counter;
        ZOTComUtil::debug("%d Putting message with size : %d\n", _Counter,
                          static_cast<int>(_Length));
        const bool segment = _Message.IsSplitted() != 0;
        if (segment) {
            _Md.MsgFlags = MQMF_SEGMENT;
            if (_Counter > 1 && _Length == 0) {
                _Md.MsgFlags = MQMF_LAST_SEGMENT;
            }
        }
        if (!PutPiece()) {
            sent = false;
        } else if (segment) {
            ++_SegmentsOut;
        }
        if (_Message.NextChunk(_Buffer, &_Length) < 0) {
            break;
        }
    }
    return sent;
}

bool Sending::CloseMessage() {
    if (_SegmentsOut == 0 || _Md.MsgFlags == MQMF_LAST_SEGMENT) {
        return true;
    }
    ++_Counter;
    _Length = 0;
    ZOTComUtil::debug("%d Putting message with size : %d\n", _Counter, 0);
    _Md.MsgFlags = MQMF_LAST_SEGMENT;
    return PutPiece();
}

bool Sending::PutPiece() {
    long hobj = _Connexion.GetQueueHandle(_Connexion._HConn, _QueueName);
    Link link(_Connexion, LinkOwner::Connexion, &_Connexion._HConn, &hobj);
    Recovery recovery(Recovery::Verb::Put);
    const bool insideMessage = _SegmentsOut > 0;
    for (bool repeat = false;; repeat = true) {
        MQPUT(static_cast<MQHCONN>(link.Hconn()), static_cast<MQHOBJ>(link.Hobj()), &_Md, &_Pmo,
              static_cast<MQLONG>(_Length), _Buffer, &_CompCode, &_Reason);
        if (repeat) {
            ZOTComUtil::trace("Retrying MQPUT\n");  // follows the repeated put
        }
        if (_Reason == MQRC_NONE) {
            return true;
        }
        // A first failure is reported on the spot and again when it is given up; a repeat's
        // only when it is given up.
        if (!repeat) {
            ZOTComUtil::trace("MQPUT ended with reason code %ld\n", static_cast<long>(_Reason));
            ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed\n");
        }
        if (recovery.Failed(_Reason, insideMessage) != Recovery::Answer::Repeat) {
            break;
        }
        ZOTComUtil::trace(_Reason == MQRC_HCONN_ERROR ? "MQRC_HCONN_ERROR \n"
                                                      : "MQRC_CONNECTION_BROKEN \n");
        (void)link.Reconnect(_QueueName);
    }
    ZOTComUtil::trace("MQPUT ended with reason code %ld\n", static_cast<long>(_Reason));
    ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed\n");
    ZOTComUtil::trace("giving up MQPUT\n");
    link.GaveUpPut(_QueueName, insideMessage);
    return false;
}

bool Sending::LengthFits() const {
    if (_Length >= 0 && _Length <= kPieceSize) {
        return true;
    }
    ZOTComUtil::trace(
        "ZOTComMQConnexion::PutComMessage failed because a piece of %ld bytes does not fit the buffer\n",
        _Length);
    return false;
}

}  // namespace zotdrv

int ZOTComMQConnexion::PutComMessage(ZOTComMessage& message, char* queueName, char* host,
                                     char* /*reserved*/) {
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::PutComMessage \n");
    if (host == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed because host is NULL\n");
        ZOTComUtil::COMM_OUT("PutComMessage", "ZOTComMQConnexion", 0);
        return zotdrv::kEFailAsInt;
    }
    return zotdrv::Sending(*this, message, queueName).Run(host);
}
