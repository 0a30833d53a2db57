// The listener's internals, which hosts never need: its record, the thread's body, and the
// callback that the main-thread queue calls on the main thread.
#pragma once

#include "driver/ZOTComMQConnexion.h"

// The listener's record: filled by DeclareWait before the thread starts, then the listener's,
// which frees it as its last act.
struct ZOTComMQThreadData {
    ZOTMTMQueue* Queue;
    char QueueName[100];
    int Running;  // read and written atomically
    ZOTComMQConnexion* Connexion;
};

// The listener thread's body, and the callback the main-thread queue calls on the main thread.
int MQThreadLoop(void* record);
void MQMainThreadCallback(ZOTThrMessage* message);
