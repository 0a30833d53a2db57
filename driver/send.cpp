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

namespace {

constexpr int kEFail = zotdrv::kEFailAsInt;

}  // namespace

int ZOTComMQConnexion::PutComMessage(ZOTComMessage& message, char* queueName, char* host,
                                     char* /*reserved*/) {
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::PutComMessage \n");
    if (host == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed because host is NULL\n");
        ZOTComUtil::COMM_OUT("PutComMessage", "ZOTComMQConnexion", 0);
        return kEFail;
    }

    char hostCopy[zotdrv::kHostCopySize];
    zotdrv::FillHostCopy(host, hostCopy);

    // Set up once: every put of this call, a repeated one included, gets the descriptors as
    // the previous put left them; only MsgFlags changes between the segments.
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    md.MsgType = MQMT_DATAGRAM;
    if (message.IsSplitted() != 0) {
        pmo.Options = MQPMO_LOGICAL_ORDER;
        md.Version = MQMD_VERSION_2;
        pmo.Version = MQPMO_VERSION_2;
    } else {
        md.Persistence = MQPER_PERSISTENT;
    }
    std::memcpy(md.Format, MQFMT_NONE, sizeof md.Format);
    zotdrv::FillMsgId(hostCopy, md.MsgId);
    zotdrv::MsgIdText spare;
    ZOTComUtil::debug("MQPUT msgId is <%s> \n", zotdrv::ShowMsgId(md.MsgId, spare));
    std::memcpy(md.CorrelId, MQCI_NONE, sizeof md.CorrelId);

    char* buffer = _ChunkBuffers.Take();
    if (buffer == nullptr) {
        ZOTComUtil::trace(
            "ZOTComMQConnexion::PutComMessage failed because no chunk buffer could be allocated\n");
        return kEFail;
    }

    long length = 0;
    int counter = 0;
    bool gaveUp = false;
    // Segments of this message already on the queue. Once there is one, the message can only
    // be finished on the handle that began it: a repeat on a new connection would start a
    // new logical message without them.
    int segmentsOut = 0;

    auto lengthFits = [&]() {
        if (length >= 0 && length <= zotdrv::kPieceSize) {
            return true;
        }
        ZOTComUtil::trace(
            "ZOTComMQConnexion::PutComMessage failed because a piece of %ld bytes does not fit the buffer\n",
            length);
        return false;
    };

    // One piece: the put, and on a lost connection whatever Recovery allows. Returns false
    // when the piece could not be put.
    auto putPiece = [&]() {
        long hobj = GetQueueHandle(_HConn, queueName);
        zotdrv::Link link(*this, zotdrv::LinkOwner::Connexion, &_HConn, &hobj);
        zotdrv::Recovery recovery(zotdrv::Recovery::Verb::Put);
        // Once a segment is out, the message can only be finished on the handle that began
        // it: a repeat on a new connection would start a new logical message without it.
        const bool insideMessage = segmentsOut > 0;
        for (bool repeat = false;; repeat = true) {
            MQPUT(static_cast<MQHCONN>(link.Hconn()), static_cast<MQHOBJ>(link.Hobj()), &md,
                  &pmo, static_cast<MQLONG>(length), buffer, &compCode, &reason);
            if (repeat) {
                ZOTComUtil::trace("Retrying MQPUT\n");  // follows the repeated put
            }
            if (reason == MQRC_NONE) {
                return true;
            }
            // A first failure is reported on the spot and again when it is given up; a
            // repeat's only when it is given up.
            if (!repeat) {
                ZOTComUtil::trace("MQPUT ended with reason code %ld\n", static_cast<long>(reason));
                ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed\n");
            }
            if (recovery.Failed(reason, insideMessage) != zotdrv::Recovery::Answer::Repeat) {
                break;
            }
            ZOTComUtil::trace(reason == MQRC_HCONN_ERROR ? "MQRC_HCONN_ERROR \n"
                                                         : "MQRC_CONNECTION_BROKEN \n");
            (void)link.Reconnect(queueName);
        }
        ZOTComUtil::trace("MQPUT ended with reason code %ld\n", static_cast<long>(reason));
        ZOTComUtil::trace("ZOTComMQConnexion::PutComMessage failed\n");
        ZOTComUtil::trace("giving up MQPUT\n");
        link.GaveUpPut(queueName, insideMessage);
        return false;
    };

    if (message.NextChunk(buffer, &length) >= 0) {
        for (;;) {
            if (reason != MQRC_NONE || md.MsgFlags == MQMF_LAST_SEGMENT) {
                break;
            }
            if (!lengthFits()) {
                gaveUp = true;
                if (segmentsOut > 0) {
                    long hobj = GetQueueHandle(_HConn, queueName);
                    zotdrv::Link(*this, zotdrv::LinkOwner::Connexion, &_HConn, &hobj)
                        .GaveUpPut(queueName, true);
                }
                break;
            }
            ++counter;
            ZOTComUtil::debug("%d Putting message with size : %d\n", counter,
                              static_cast<int>(length));
            const bool segment = message.IsSplitted() != 0;
            if (segment) {
                md.MsgFlags = MQMF_SEGMENT;
                if (counter > 1 && length == 0) {
                    md.MsgFlags = MQMF_LAST_SEGMENT;
                }
            }
            if (!putPiece()) {
                gaveUp = true;
            } else if (segment) {
                ++segmentsOut;
            }
            if (message.NextChunk(buffer, &length) < 0) {
                break;
            }
        }
    }

    // A segmented message whose pieces ran out without the empty closing piece would never
    // be complete, and a receiver waiting for all its segments would never get it.
    if (!gaveUp && segmentsOut > 0 && md.MsgFlags != MQMF_LAST_SEGMENT) {
        ++counter;
        length = 0;
        ZOTComUtil::debug("%d Putting message with size : %d\n", counter, 0);
        md.MsgFlags = MQMF_LAST_SEGMENT;
        if (!putPiece()) {
            gaveUp = true;
        }
    }

    _ChunkBuffers.Give(buffer);
    ZOTComUtil::debug("<- ZOTComMQConnexion::PutComMessage \n");
    return gaveUp ? kEFail : 1;
}
