// The queue handle cache: a queue is opened once per name and its object handle reused by
// later sends and receives. The dictionary is shared by the caller's thread and, through the
// reconnect paths, other code; every access holds _QueueDicoLock, never across an MQI call.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "driver/ZOTComMQConnexion.h"
#include "platform/mqi.h"

namespace {

// Input (shared), browse, output, and no waiting on a queue manager that is shutting down:
// one handle serves both sending and receiving.
constexpr MQLONG kOpenOptions =
    MQOO_INPUT_SHARED | MQOO_BROWSE | MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;
static_assert(kOpenOptions == 8218);

void* AsSlot(long hobj) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(hobj));
}

long FromSlot(void* slot) {
    return static_cast<long>(reinterpret_cast<std::intptr_t>(slot));
}

// Writes to any queue handle cache of the module. Copies of a connection object share its
// dictionary but not its lock or its recent queue, so a write through one object must make
// every object's recent queue stale; writes are rare (an open, a reconnect), lookups are not.
std::atomic<unsigned long> g_cacheWrites{0};

void NoteCacheWrite() {
    g_cacheWrites.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

long ZOTComMQConnexion::CacheLocate(const char* queueName) {
    std::lock_guard<std::mutex> lock(_QueueDicoLock);
    if (_QueueDico == nullptr) {
        return 0;
    }
    RecentQueue& recent = _RecentQueue;
    const unsigned long writes = g_cacheWrites.load(std::memory_order_acquire);
    if (recent.Dico == _QueueDico && recent.Writes == writes && recent.Name[0] != '\0' &&
        std::strcmp(recent.Name, queueName) == 0) {
        return recent.Hobj;
    }
    const long hobj = FromSlot(_QueueDico->Locate(ZOTUnicodeString(queueName)));
    const std::size_t length = std::strlen(queueName);
    if (hobj != 0 && length > 0 && length <= RecentQueue::kLongestName) {
        std::memcpy(recent.Name, queueName, length + 1);
        recent.Hobj = hobj;
        recent.Dico = _QueueDico;
        recent.Writes = writes;
    }
    return hobj;
}

void ZOTComMQConnexion::CacheInsert(const char* queueName, long hobj) {
    std::lock_guard<std::mutex> lock(_QueueDicoLock);
    if (_QueueDico != nullptr) {
        // Out of memory leaves the name uncached: the next use opens the queue again.
        (void)_QueueDico->Insert(ZOTUnicodeString(queueName), AsSlot(hobj));
        NoteCacheWrite();
    }
}

void ZOTComMQConnexion::CacheRemove(const char* queueName) {
    std::lock_guard<std::mutex> lock(_QueueDicoLock);
    if (_QueueDico != nullptr) {
        (void)_QueueDico->Remove(ZOTUnicodeString(queueName));
        NoteCacheWrite();
    }
}

// Emptied in place: copies of this object share the dictionary by pointer, and a new one
// could not be allocated without the risk of losing the cache altogether.
void ZOTComMQConnexion::CacheForgetAll() {
    std::lock_guard<std::mutex> lock(_QueueDicoLock);
    if (_QueueDico != nullptr) {
        _QueueDico->Clear();
        NoteCacheWrite();
    }
}

long ZOTComMQConnexion::OpenQueue(long hconn, const char* queueName) {
    MQOD od = MQOD_DEFAULT;
    // Zero-padded to the end of the field; a name of 48 characters or more fills it with no
    // terminator, as MQ's fixed-width names are.
    std::memset(od.ObjectName, 0, sizeof od.ObjectName);
    std::memcpy(od.ObjectName, queueName, strnlen(queueName, sizeof od.ObjectName));
    char shown[sizeof od.ObjectName + 1] = {};
    std::memcpy(shown, od.ObjectName, sizeof od.ObjectName);
    ZOTComUtil::debug("target queue is %s\n", shown);

    MQHOBJ hobj = MQHO_NONE;
    MQLONG compCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQOPEN(static_cast<MQHCONN>(hconn), &od, kOpenOptions, &hobj, &compCode, &reason);
    if (reason != MQRC_NONE) {
        ZOTComUtil::trace("MQOPEN ended with reason code %ld\n", static_cast<long>(reason));
        ZOTComUtil::trace("ZOTComMQConnexion::GetQueueHandle failed\n");
        return 0;
    }
    if (compCode == MQCC_FAILED) {
        ZOTComUtil::trace("unable to open queue for output\n");
        ZOTComUtil::trace("ZOTComMQConnexion::GetQueueHandle failed\n");
        return 0;
    }
    ForgetBackoutAttrs(hconn, hobj);
    return hobj;
}

long ZOTComMQConnexion::GetQueueHandle(long hconn, char* queueName) {
    ZOTComUtil::debug("\n-> ZOTComMQConnexion::GetQueueHandle \n");
    if (queueName == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::GetQueueHandle failed because queueName is NULL\n");
        return 0;
    }
    long hobj = CacheLocate(queueName);
    if (hobj == 0) {
        hobj = OpenQueue(hconn, queueName);
        if (hobj == 0) {
            return 0;
        }
        CacheInsert(queueName, hobj);
    }
    ZOTComUtil::debug("<- ZOTComMQConnexion::GetQueueHandle \n");
    return hobj;
}

long ZOTComMQConnexion::ReOpenQueue(long hconn, char* queueName, int remember) {
    if (queueName == nullptr) {
        ZOTComUtil::trace("ZOTComMQConnexion::GetQueueHandle failed because queueName is NULL\n");
        return 0;
    }
    const long hobj = OpenQueue(hconn, queueName);
    if (hobj != 0 && remember != 0) {
        CacheInsert(queueName, hobj);
    }
    return hobj;
}
