// Receiving: the next message addressed to this host, taken off a queue with a wait and
// rebuilt from its segments, with one reconnect and retry when the connection or the queue
// handle is lost.
#include <atomic>
#include <cstring>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "driver/addressing.h"
#include "driver/handles.h"
#include "driver/reassembly.h"
#include "platform/mqi.h"

namespace {

// Wait for a message, take the segments of a logical message in order, and only once all
// of them are on the queue.
constexpr MQLONG kGetOptions = MQGMO_WAIT | MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE;
static_assert(kGetOptions == 294913);

// MQ's own limit on a message's length: a longer claim is not believed.
constexpr long kLongestMessage = 104857600;
// A message that does not fit is got again into a buffer of its size; it may have been
// replaced by a still longer one in between, but not for ever.
constexpr int kRegrowLimit = 3;

bool IsHandleLost(long reason) {
    return reason == MQRC_HCONN_ERROR || reason == MQRC_HOBJ_ERROR ||
           reason == MQRC_CONNECTION_BROKEN;
}

}  // namespace

ZOTComMessage* ZOTComMQConnexion::GetComMessage(char* queueName, int waitMs, char* /*reserved*/) {
    long hobj = GetQueueHandle(_HConn, queueName);
    // A reconnect leaves its connection in _HConn and its handle in the cache, so that the
    // next receive does not meet the broken ones again.
    return Receive(&_HConn, &hobj, queueName, waitMs, true, true, nullptr);
}

ZOTComMessage* ZOTComMQConnexion::GetThrComMessage(long hconn, long hobj, char* queueName,
                                                   int waitMs) {
    return Receive(&hconn, &hobj, queueName, waitMs, false, false, nullptr);
}

ZOTComMessage* ZOTComMQConnexion::ReceiveOn(long* hconn, long* hobj, char* queueName, int waitMs,
                                            bool cached, bool* refused) {
    if (refused != nullptr) {
        *refused = true;
    }
    if (hconn == nullptr || hobj == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::GetComMessage failed because a handle is NULL\n");
        return nullptr;
    }
    return Receive(hconn, hobj, queueName, waitMs, cached, true, refused);
}

ZOTComMessage* ZOTComMQConnexion::Receive(long* hconn, long* hobj, char* queueName, int waitMs,
                                          bool cached, bool adopt, bool* refused) {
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
    ZOTComUtil::debug("MQGET msgId is <%s> \n", zotdrv::ShowMsgId(md.MsgId).Text);
    std::memcpy(md.CorrelId, MQCI_NONE, sizeof md.CorrelId);
    gmo.Options = kGetOptions;

    long capacity = zotdrv::kPieceSize;
    // One byte more than MQ is told, never written.
    char* buffer = new (std::nothrow) char[capacity + 1];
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

    long hc = *hconn;
    long ho = *hobj;
    // A connection this receive made and nobody else will end.
    bool ownsConnexion = false;
    // A queue handle this receive opened on a connection it did not make, handed to nobody.
    bool ownsObject = false;
    MQLONG dataLength = 0;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;

    auto get = [&]() {
        for (int attempt = 0;; ++attempt) {
            dataLength = 0;
            MQGET(static_cast<MQHCONN>(hc), static_cast<MQHOBJ>(ho), &md, &gmo,
                  static_cast<MQLONG>(capacity), buffer, &dataLength, &compCode, &reason);
            if (compCode != MQCC_WARNING || reason != MQRC_TRUNCATED_MSG_FAILED ||
                dataLength <= capacity) {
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
            delete[] buffer;
            buffer = larger;
            capacity = dataLength;
            ZOTComUtil::debug("MQGET message of %ld bytes, getting it again\n", capacity);
        }
    };

    auto finish = [&](ZOTComMessage* message, bool exitLine) {
        delete[] buffer;
        if (ownsConnexion) {
            zotdrv::EndConnexion(hc, ho);
        } else if (ownsObject) {
            MQHOBJ object = static_cast<MQHOBJ>(ho);
            MQLONG closeCode = MQCC_OK;
            MQLONG closeReason = MQRC_NONE;
            MQCLOSE(static_cast<MQHCONN>(hc), &object, MQCO_NONE, &closeCode, &closeReason);
        }
        if (exitLine) {
            ZOTComUtil::debug("\n-> ZOTComMQConnexion::GetComMessage \n");
        }
        receiving.store(0, std::memory_order_release);
        return message;
    };

    auto giveUp = [&]() {
        ZOTComUtil::trace("MQGET ended with reason code %ld\n", static_cast<long>(reason));
        ZOTComUtil::trace("giving up MQGET \n");
        *refused = reason != MQRC_NO_MSG_AVAILABLE;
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

    bool retried = false;
    for (;;) {
        get();
        if (compCode != MQCC_OK && compCode != MQCC_WARNING) {
            ZOTComUtil::trace("MGET failed \n");
            if (reason != MQRC_NONE) {
                ZOTComUtil::trace("MQGET ended with reason code %ld\n", static_cast<long>(reason));
            }
            ZOTComUtil::trace("ZOTComMQConnexion::GetComMessage failed\n");
            if (retried || !IsHandleLost(reason)) {
                return giveUp();
            }
            retried = true;
            ZOTComUtil::trace(reason == MQRC_CONNECTION_BROKEN
                                  ? "MQRC_CONNECTION_BROKEN \n"
                                  : "MQRC_HCONN_ERROR - MQRC_HOBJ_ERROR \n");
            long fresh = hc;
            const bool connected = Connect(&fresh) == 0;
            // The rest of a logical message cut by the reconnect cannot be reached in order
            // on the new handle; it would come back as a message with segments missing.
            const bool cut = reassembly.InMessage();
            if (!cut) {
                ZOTComUtil::trace("Retrying MQGET\n");
            }
            // MQ hands a thread that still holds a live connection that same connection
            // again: only a connection that really is new replaces the old one.
            const bool replaced = connected && fresh != hc;
            if (replaced && cached) {
                CacheForgetAll();
            }
            const long freshObj = ReOpenQueue(fresh, queueName, connected && cached ? -1 : 0);
            if (connected && adopt) {
                if (replaced && zotdrv::IsUsableHconn(hc)) {
                    zotdrv::EndConnexion(hc, ho);
                }
                *hconn = fresh;
                *hobj = freshObj;
            } else if (replaced) {
                ownsConnexion = true;
            } else {
                // The same connection came back (MQ gives a thread its own live one again):
                // the handle just opened on it is nobody else's, unless the cache keeps it.
                ownsObject = freshObj != 0 && !(connected && cached);
            }
            // Every remaining get of this receive uses the new handles.
            hc = fresh;
            ho = freshObj;
            if (cut) {
                delete assembling;
                assembling = nullptr;
                ZOTComUtil::trace("MQGET connection lost within a segmented message, message dropped\n");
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
            ZOTComUtil::debug("MQGET Succeded\n");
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
    return finish(result, true);
}
