// The one look at the connection's private members that the driver's tests share (the class
// declares it a friend).
#pragma once

#include <cstddef>

#include "driver/ZOTComMQConnexion.h"
#include "driver/listener.h"

struct ZOTComMQConnexionTestAccess {
    static long& HConn(ZOTComMQConnexion& c) { return c._HConn; }
    static int& Connected(ZOTComMQConnexion& c) { return c._Connected; }
    static ZOTHashDico*& QueueDico(ZOTComMQConnexion& c) { return c._QueueDico; }
    static ZOTComMessageFactory*& Factory(ZOTComMQConnexion& c) { return c._Factory; }
    static char* QMName(ZOTComMQConnexion& c) { return c._QMName; }
    static int& AbonneId(ZOTComMQConnexion& c) { return c._AbonneId; }
    static ZOTThreads*& Thread(ZOTComMQConnexion& c) { return c._Thread; }
    static int*& ThreadRunning(ZOTComMQConnexion& c) { return c._ThreadRunning; }
    static ZOTMTMQueue*& MTQueue(ZOTComMQConnexion& c) { return c._MTQueue; }
    static int Status(ZOTComMQConnexion& c) { return c._Status; }
    static int Receiving(ZOTComMQConnexion& c) { return c.Receiving(); }
    static ZOTComMQConnexion* TheInst() { return ZOTComMQConnexion::_TheInst; }
    static long CacheLocate(ZOTComMQConnexion& c, const char* name) { return c.CacheLocate(name); }
    // The listener's record, found through the Running flag that the connection points at.
    static ZOTComMQThreadData* Record(ZOTComMQConnexion& c) {
        if (c._ThreadRunning == nullptr) return nullptr;
        return reinterpret_cast<ZOTComMQThreadData*>(reinterpret_cast<char*>(c._ThreadRunning) -
                                                     offsetof(ZOTComMQThreadData, Running));
    }
};
