// The module ZOTComDrvMQss as a host sees it: the host loads libZOTComDrvMQss.so with dlopen,
// looks up "get_connexion" with dlsym and calls it; the connection it gets is driven only
// through the virtual interface of ZOTComConnexion (platform/ZOTComServices.h) and destroyed
// through its virtual destructor. This header names nothing of the module's own workings, so
// it is the one a host includes (driver/ZOTComMQConnexion.h is the module's own).
#pragma once

#include "platform/ZOTComServices.h"

// The module's connection class; complete only inside the module.
class ZOTComMQConnexion;

extern "C" {
// The type of get_connexion: it stores a new connection in *out (null when none could be
// made) and returns it. The caller owns the object.
typedef ZOTComMQConnexion* (*ZOTComGetConnexionEntry)(ZOTComMQConnexion** out);
}

// A new connection from `entry`, get_connexion as dlsym found it; null when the module could
// not make one. ZOTComConnexion is the connection class's one base, a polymorphic one, which
// the C++ ABI places at the start of the object: the module's pointer is the base's.
inline ZOTComConnexion* ZOTComNewConnexion(void* entry) {
    ZOTComMQConnexion* made = nullptr;
    return reinterpret_cast<ZOTComConnexion*>(reinterpret_cast<ZOTComGetConnexionEntry>(entry)(&made));
}
