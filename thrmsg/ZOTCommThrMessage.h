// ZOTCommThrMessage: the thread message that carries one received framework message from the
// listener thread to the application's main thread. It never owns the message it carries:
// whoever takes _ComMessage out becomes its owner.
#pragma once

#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMultiThreading.h"

#include "driver/ZOTComDrvMQssExport.h"

class ZOTCOMDRV_API ZOTCommThrMessage : public ZOTThrMessage {
public:
    // Only the module's listener makes one this way; a host uses the creator below.
    ZOTCOMDRV_LOCAL explicit ZOTCommThrMessage(ZOTComMessage* message);

    const char* MessageClassName() override;                 // 0
    const char* MessageModuleName() override;                // 1
    int IsAKindOf(const char* name) override;                // 2
    int StreamOut(void* out, void* length) override;         // 3
    int StreamIn(void* in, void* length) override;           // 4
    ~ZOTCommThrMessage() override;                           // 5

    ZOTComMessage* _ComMessage;
};

extern "C" ZOTCOMDRV_API ZOTThrMessage* ZOTThrMsgCreateZOTCommThrMessage();
