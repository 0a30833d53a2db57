// The connection to the queue manager: the framework's Connect, which attaches the object
// once, and Connect(long*), which makes a further connection into a caller's variable (the
// reconnects of sending and receiving, and the listener's own connection).
#include <atomic>
#include <cstring>

#include "driver/ZOTComMQConnexion.h"
#include "driver/connection_request.h"
#include "driver/delivery.h"
#include "platform/mqi.h"

namespace {

// Takes the place of an empty queue-manager name in Connect(name): its 10 characters and
// terminator are what _QMName then holds.
constexpr char kDefaultQMName[] = "MONITOR_QM";
constexpr std::size_t kQMNameSize = 50;  // the size of _QMName
constexpr std::size_t kLongestQMName = kQMNameSize - 1;
// Any name that passes the length check in Connect(name) also fits the channel's field with its
// terminator, so BuildConnectionRequest never cuts it.
static_assert(kQMNameSize <= sizeof(MQCD{}.ConnectionName));

}  // namespace

namespace zotdrv {

// Fills the request in place, because Options ends up pointing at Channel inside the same object;
// the request has to stay alive and unmoved until MQCONNX returns.
void BuildConnectionRequest(ConnectionRequest& request, const char* connectionName) {
    static_assert(sizeof kChannelName <= sizeof request.Channel.ChannelName);
    request.Channel = MQCD_CLIENT_CONN_DEFAULT;
    // The defaults must be assigned before the names, since the assignment overwrites the whole
    // channel. Clearing each field first leaves zeros behind the shorter text copied into it.
    std::memset(request.Channel.ChannelName, 0, sizeof request.Channel.ChannelName);
    std::memcpy(request.Channel.ChannelName, kChannelName, sizeof kChannelName - 1);
    std::memset(request.Channel.ConnectionName, 0, sizeof request.Channel.ConnectionName);
    std::memcpy(request.Channel.ConnectionName, connectionName,
                strnlen(connectionName, sizeof request.Channel.ConnectionName - 1));

    request.Options = MQCNO_DEFAULT;
    // Version 1 options do not carry the channel: MQ would ignore it.
    request.Options.Version = MQCNO_VERSION_2;
    request.Options.Options = MQCNO_NONE;
    request.Options.ClientConnOffset = 0;
    request.Options.ClientConnPtr = &request.Channel;
}

}  // namespace zotdrv

// The MQ calls work on locals because MQ's integer types need not be as wide as long. The handle
// is written back even after a failure, so callers must judge by *compCode, not by *hconn.
void ZOTComMQConnexion::ConnectTo(const char* qmName, const char* connectionName, long* hconn,
                                  long* compCode, long* reason) {
    zotdrv::ConnectionRequest request;
    zotdrv::BuildConnectionRequest(request, connectionName);

    MQHCONN handle = static_cast<MQHCONN>(*hconn);
    MQLONG cc = MQCC_OK;
    MQLONG rc = MQRC_NONE;
    // MQSERVER names the channel itself; our own definition would override it.
    if (ZOTGetEnv("MQSERVER") != nullptr) {
        MQCONN(qmName, &handle, &cc, &rc);
    } else {
        MQCONNX(qmName, &request.Options, &handle, &cc, &rc);
    }
    *hconn = handle;
    *compCode = cc;
    *reason = rc;
}

int ZOTComMQConnexion::Connect(const char* qmName, ZOTComMessageFactory* factory) {
    ZOTComUtil::COMM_IN("Connect", "ZOTComMQConnexion", 0);

    std::atomic_ref<ZOTComMessageFactory*> sharedFactory(_Factory);
    if (sharedFactory.load(std::memory_order_acquire) == nullptr) {
        sharedFactory.store(factory, std::memory_order_release);
    }

    if (_Connected == 0) {
        // A setting that is not understood is refused rather than taken for the default: the
        // host asked for a guarantee that it would not get.
        const char* delivery = ZOTGetEnv(zotdrv::kDeliveryVariable);
        if (!zotdrv::ParseDelivery(delivery, &_Delivery)) {
            ZOTComUtil::trace(
                "ZOTComMQConnexion::Connect failed because %s is \"%.40s\", neither %s nor %s\n",
                zotdrv::kDeliveryVariable, delivery, zotdrv::kAtLeastOnce, zotdrv::kAtMostOnce);
            return 0;
        }
        if (qmName == nullptr) {
            ZOTComUtil::trace("ZOTComMQConnexion::Connect failed because qmName is NULL\n");
            return 0;
        }
        if (strnlen(qmName, kLongestQMName + 1) > kLongestQMName) {
            ZOTComUtil::trace(
                "ZOTComMQConnexion::Connect failed because qmName is longer than %zu characters\n",
                kLongestQMName);
            return 0;
        }

        char name[kQMNameSize] = {};
        std::memcpy(name, *qmName == '\0' ? kDefaultQMName : qmName,
                    *qmName == '\0' ? sizeof kDefaultQMName : std::strlen(qmName) + 1);
        {
            std::lock_guard<std::mutex> lock(_QMNameLock);
            std::memcpy(_QMName, name, sizeof _QMName);
        }

        long compCode = MQCC_OK;
        long reason = MQRC_NONE;
        // The channel's connection name is the caller's argument as given (empty for the
        // default queue manager), not the name recorded above.
        ConnectTo(name, qmName, &_HConn, &compCode, &reason);
        if (compCode == MQCC_FAILED) {
            ZOTComUtil::trace("MQCONN ended with reason code %ld\n", reason);
            return 0;
        }
        _Connected = 1;
    }

    ZOTComUtil::trace("_QMName initialized\n");
    ZOTComUtil::COMM_OUT("Connect", "ZOTComMQConnexion", 0);
    return 1;
}

// Leaves _HConn and _Connected alone; the new handle belongs to the caller, who must disconnect
// it.
int ZOTComMQConnexion::Connect(long* hconnOut) {
    ZOTComUtil::COMM_IN("Connect", "ZOTComMQConnexion", 0);

    char name[kQMNameSize];
    {
        std::lock_guard<std::mutex> lock(_QMNameLock);
        std::memcpy(name, _QMName, sizeof name);
    }
    name[kQMNameSize - 1] = '\0';
    ZOTComUtil::trace("Connect with _QMName <%s> \n", name);

    if (hconnOut == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::Connect failed because hconnOut is NULL\n");
        ZOTComUtil::COMM_OUT("Connect", "ZOTComMQConnexion", 0);
        return -1;
    }

    long compCode = MQCC_OK;
    long reason = MQRC_NONE;
    ConnectTo(name, name, hconnOut, &compCode, &reason);
    if (compCode == MQCC_FAILED) {
        ZOTComUtil::trace("MQCONN ended with reason code %ld\n", reason);
        ZOTComUtil::COMM_OUT("Connect", "ZOTComMQConnexion", 0);
        return -1;
    }
    ZOTComUtil::COMM_OUT("Connect", "ZOTComMQConnexion", 0);
    return 0;
}
