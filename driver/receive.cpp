// Receiving: the next message addressed to this host, taken off a queue with a wait and
// rebuilt from its segments, with one reconnect and retry when the connection or the queue
// handle is lost.
//
// Every get is under syncpoint, and a receive ends its unit of work before it returns: MQCMIT
// once the message is whole and in the factory's hands (or was dropped on purpose), MQBACK when
// anything fails part way, so that a logical message is either handed over or left whole on
// the queue for the next receive, never lost in part.
#include <atomic>
#include <cstring>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "driver/addressing.h"
#include "driver/handles.h"
#include "driver/link.h"
#include "driver/reassembly.h"
#include "platform/mqi.h"

namespace {

// Wait for a message, take the segments of a logical message in order, and only once all
// of them are on the queue; hold what is taken until the receive commits.
constexpr MQLONG kGetOptions =
    MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE;
static_assert(kGetOptions == 294913 + MQGMO_SYNCPOINT);

// MQ's own limit on a message's length: a longer claim is not believed.
constexpr long kLongestMessage = 104857600;
// A message that does not fit is got again into a buffer of its size; it may have been
// replaced by a still longer one in between, but not for ever.
constexpr int kRegrowLimit = 3;

}  // namespace

ZOTComMessage* ZOTComMQConnexion::GetComMessage(char* queueName, int waitMs, char* /*reserved*/) {
    long hobj = GetQueueHandle(_HConn, queueName);
    // A reconnect leaves its connection in _HConn and its handle in the cache, so that the
    // next receive does not meet the broken ones again.
    zotdrv::Link link(*this, zotdrv::LinkOwner::Object, &_HConn, &hobj);
    return Receive(link, queueName, waitMs, nullptr);
}

ZOTComMessage* ZOTComMQConnexion::GetThrComMessage(long hconn, long hobj, char* queueName,
                                                   int waitMs) {
    zotdrv::Link link(*this, zotdrv::LinkOwner::Borrowed, &hconn, &hobj);
    return Receive(link, queueName, waitMs, nullptr);
}

ZOTComMessage* ZOTComMQConnexion::Receive(zotdrv::Link& link, char* queueName, int waitMs,
                                          bool* refused) {
    // Until the receive is under way, every return is a refusal.
    bool refusedHere = true;
    if (refused == nullptr) {
        refused = &refusedHere;
    }
    *refused = true;
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::GetComMessage \n");

    // An all-zero MsgId matches every message: this host would take what is addressed to
    // others.
    const char* hostName = ZOTComDriver::GetComHostname();
    if (hostName == nullptr || hostName[0] == '\0') {
        ZOTComUtil::trace("ZOTComMQConnexion::GetComMessage failed because this host has no name\n");
        return nullptr;
    }

    // Built once: every get after the first is issued with the descriptors as MQ left them,
    // which keeps MsgId and lets MQ follow the logical message.
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    md.Version = MQMD_VERSION_2;
    gmo.Version = MQGMO_VERSION_2;
    gmo.WaitInterval = waitMs;
    gmo.MatchOptions = MQMO_MATCH_MSG_ID;
    std::memcpy(md.Format, MQFMT_NONE, sizeof md.Format);
    zotdrv::FillMsgId(hostName, md.MsgId);
    zotdrv::MsgIdText spare;
    ZOTComUtil::debug("MQGET msgId is <%s> \n", zotdrv::ShowMsgId(md.MsgId, spare));
    std::memcpy(md.CorrelId, MQCI_NONE, sizeof md.CorrelId);
    gmo.Options = kGetOptions;

    long capacity = zotdrv::kPieceSize;
    // One byte more than MQ is told, never written; the connection's own between receives.
    char* buffer = _ReceiveBuffers.Take();
    if (buffer == nullptr) {
        ZOTComUtil::trace(
            "ZOTComMQConnexion::GetComMessage failed because no receive buffer could be allocated\n");
        return nullptr;
    }

    *refused = false;
    zotdrv::Reassembly reassembly;
    ZOTComMessage* assembling = nullptr;
    ZOTComMessage* result = nullptr;
    std::atomic_ref<int> receiving(_Receiving);
    receiving.store(1, std::memory_order_release);

    // Only a buffer of the usual size goes back to the connection; one made for a long
    // message is freed.
    auto releaseBuffer = [&]() {
        if (capacity == zotdrv::kPieceSize) {
            _ReceiveBuffers.Give(buffer);
        } else {
            delete[] buffer;
        }
    };

    MQLONG dataLength = 0;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    // A get of this receive has taken something that is not yet committed.
    bool held = false;

    auto get = [&]() {
        for (int attempt = 0;; ++attempt) {
            dataLength = 0;
            MQGET(static_cast<MQHCONN>(link.Hconn()), static_cast<MQHOBJ>(link.Hobj()), &md, &gmo,
                  static_cast<MQLONG>(capacity), buffer, &dataLength, &compCode, &reason);
            if (compCode != MQCC_WARNING || reason != MQRC_TRUNCATED_MSG_FAILED ||
                dataLength <= capacity) {
                if (compCode == MQCC_OK || compCode == MQCC_WARNING) held = true;
                return;
            }
            // The message is still on the queue, whole; only its length came back.
            if (attempt >= kRegrowLimit || dataLength > kLongestMessage) {
                ZOTComUtil::trace("MQGET message of %ld bytes not taken\n",
                                  static_cast<long>(dataLength));
                compCode = MQCC_FAILED;
                return;
            }
            char* larger = new (std::nothrow) char[static_cast<std::size_t>(dataLength) + 1];
            if (larger == nullptr) {
                ZOTComUtil::trace("MQGET no buffer for a message of %ld bytes, not taken\n",
                                  static_cast<long>(dataLength));
                compCode = MQCC_FAILED;
                return;
            }
            releaseBuffer();
            buffer = larger;
            capacity = dataLength;
            ZOTComUtil::debug("MQGET message of %ld bytes, getting it again\n", capacity);
        }
    };

    // Ends the unit of work; false when MQ did not commit it (the messages are back on the
    // queue then, or go back when the broken connection ends).
    auto commit = [&]() {
        if (!held) return true;
        held = false;
        MQLONG cc = MQCC_OK;
        MQLONG why = MQRC_NONE;
        MQCMIT(static_cast<MQHCONN>(link.Hconn()), &cc, &why);
        if (cc == MQCC_OK) return true;
        ZOTComUtil::trace("MQCMIT ended with reason code %ld\n", static_cast<long>(why));
        return false;
    };
    // Puts what this receive holds back on the queue, in its place.
    auto backOut = [&]() {
        if (!held) return;
        held = false;
        MQLONG cc = MQCC_OK;
        MQLONG why = MQRC_NONE;
        MQBACK(static_cast<MQHCONN>(link.Hconn()), &cc, &why);
        if (cc != MQCC_OK) {
            ZOTComUtil::trace("MQBACK ended with reason code %ld\n", static_cast<long>(why));
        }
    };

    auto finish = [&](ZOTComMessage* message, bool exitLine) {
        releaseBuffer();
        if (exitLine) {
            // The exit line repeats the entry line, "->" included: the system's fixed text.
            ZOTComUtil::debug("\n-> ZOTComMQConnexion::GetComMessage \n");
        }
        receiving.store(0, std::memory_order_release);
        return message;
    };

    auto giveUp = [&]() {
        ZOTComUtil::trace("MQGET ended with reason code %ld\n", static_cast<long>(reason));
        ZOTComUtil::trace("giving up MQGET \n");
        *refused = reason != MQRC_NO_MSG_AVAILABLE;
        // The segments taken so far go back with the rest of their message.
        backOut();
        delete assembling;
        return finish(nullptr, false);
    };

    // A message still being built when a new logical message begins has lost its end.
    auto dropUnfinished = [&]() {
        if (assembling != nullptr) {
            ZOTComUtil::trace("MQGET message being assembled has no end, message dropped\n");
            delete assembling;
            assembling = nullptr;
        }
    };

    zotdrv::Recovery recovery(zotdrv::Recovery::Verb::Get);
    for (;;) {
        get();
        if (compCode != MQCC_OK && compCode != MQCC_WARNING) {
            // "MGET" is the system's fixed text, as spelt.
            ZOTComUtil::trace("MGET failed \n");
            if (reason != MQRC_NONE) {
                ZOTComUtil::trace("MQGET ended with reason code %ld\n", static_cast<long>(reason));
            }
            ZOTComUtil::trace("ZOTComMQConnexion::GetComMessage failed\n");
            // The rest of a logical message cut by a reconnect cannot be reached in order on
            // the new handle; it would come back as a message with segments missing.
            const zotdrv::Recovery::Answer answer = recovery.Failed(reason, reassembly.InMessage());
            if (answer == zotdrv::Recovery::Answer::GiveUp) {
                return giveUp();
            }
            ZOTComUtil::trace(reason == MQRC_CONNECTION_BROKEN
                                  ? "MQRC_CONNECTION_BROKEN \n"
                                  : "MQRC_HCONN_ERROR - MQRC_HOBJ_ERROR \n");
            // Before the reconnect, which may end the old connection (and MQDISC commits): a
            // message begun goes back whole; segments skipped outside any message stay dropped.
            if (reassembly.InMessage()) {
                backOut();
            } else {
                (void)commit();
            }
            // A get that is to be repeated says so between the connect and the reopen.
            (void)link.Reconnect(queueName, answer == zotdrv::Recovery::Answer::Repeat
                                                ? "Retrying MQGET\n"
                                                : nullptr);
            if (answer == zotdrv::Recovery::Answer::Abandon) {
                delete assembling;
                assembling = nullptr;
                ZOTComUtil::trace("MQGET connection lost within a segmented message, message backed out\n");
                ZOTComUtil::trace("giving up MQGET \n");
                return finish(nullptr, false);
            }
            get();
            if (compCode != MQCC_OK && compCode != MQCC_WARNING) {
                return giveUp();
            }
        }

        // Never more than the buffer holds, whatever length MQ reports.
        const long received = dataLength < 0 ? 0 : (dataLength > capacity ? capacity : dataLength);
        const char status = gmo.SegmentStatus;
        const int countBefore = reassembly.SegmentCount();
        const zotdrv::SegmentAction action =
            reassembly.Next(status, md.Offset, md.GroupId, received);
        ZOTComMessageFactory* factory =
            std::atomic_ref<ZOTComMessageFactory*>(_Factory).load(std::memory_order_acquire);

        if (status == MQSS_SEGMENT) {
            ZOTComUtil::debug("Segment %d received \n", countBefore);
            if (countBefore == 0 && action == zotdrv::SegmentAction::Start) {
                ZOTComUtil::debug("First Segment received \n");
            }
        } else if (status == MQSS_LAST_SEGMENT) {
            ZOTComUtil::debug("Last Segment received : %d\n", static_cast<int>(received));
        } else {
            ZOTComUtil::debug("MQGET Succeded\n");  // the system's fixed text, as spelt
        }

        switch (action) {
            case zotdrv::SegmentAction::Start:
                dropUnfinished();
                if (factory != nullptr) {
                    assembling = factory->CreateMessage(buffer, received);
                }
                continue;
            case zotdrv::SegmentAction::Single:
                dropUnfinished();
                result = factory != nullptr ? factory->CreateMessage(buffer, received) : nullptr;
                break;
            case zotdrv::SegmentAction::Append:
                if (assembling != nullptr) {
                    (void)assembling->AppendSegment(buffer, received);
                }
                continue;
            case zotdrv::SegmentAction::Skip:
                ZOTComUtil::trace("MQGET segment at offset %ld does not begin a message, dropped\n",
                                  static_cast<long>(md.Offset));
                continue;
            case zotdrv::SegmentAction::SkipEnd:
                ZOTComUtil::trace("MQGET segment at offset %ld does not begin a message, dropped\n",
                                  static_cast<long>(md.Offset));
                break;
            case zotdrv::SegmentAction::Complete:
                if (assembling != nullptr) {
                    (void)assembling->AppendSegment(buffer, received);
                }
                result = assembling;
                assembling = nullptr;
                break;
            case zotdrv::SegmentAction::Whole:
                // What was being built lacks its end whether or not there is a factory: it is
                // never handed over.
                dropUnfinished();
                result = factory != nullptr ? factory->CreateMessage(buffer, received) : nullptr;
                break;
            case zotdrv::SegmentAction::Broken:
                ZOTComUtil::trace(
                    "MQGET segment at offset %ld does not continue the message being assembled, message dropped\n",
                    static_cast<long>(md.Offset));
                delete assembling;
                assembling = nullptr;
                break;
        }
        break;
    }
    // Handed over (or dropped on purpose): now it may leave the queue. A commit that fails
    // leaves the message on the queue for the next receive, so it is not handed over now.
    if (!commit()) {
        delete result;
        ZOTComUtil::trace("giving up MQGET \n");
        *refused = true;
        return finish(nullptr, false);
    }
    return finish(result, true);
}
