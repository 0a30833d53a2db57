// A minimal host of the ZOTComDrvMQss driver, as a framework uses it: load the module, get a
// connection, connect, send a message to this host and receive it, then listen in the
// background and handle the next message on the main thread.
//
//   minimal_host [module-path]
//
// The queue manager is the driver's default one (MONITOR_QM); ZOTMQ_DATA=:memory: keeps it in
// this process, MQSERVER makes it a remote one.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/ZOTComDrvMQssEntry.h"
#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMainThreadMQ.h"

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "minimal_host: %s\n", what);
    return 1;
}

// Called on the main thread (inside ZOTMTMQDispatch) for each message the listener received.
void OnMessage(ZOTComByteMessage& message, void* context) {
    std::printf("listened: %.*s\n", static_cast<int>(message.Length()), message.Data());
    *static_cast<std::string*>(context) = std::string(message.Data(), message.Length());
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : ZOT_EXAMPLE_MODULE;
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return Fail(dlerror());
    void* entry = dlsym(module, "get_connexion");
    if (entry == nullptr) return Fail("the module has no get_connexion");

    ZOTComConnexion* connexion = ZOTComNewConnexion(entry);
    std::string heard;
    ZOTComByteMessageFactory factory(OnMessage, &heard);
    if (connexion == nullptr || connexion->Connect("", &factory) != 1) return Fail("cannot connect");

    char queue[] = "ZOTCOM.EXAMPLE";
    char* host = ZOTComDriver::GetComHostname();
    while (ZOTComMessage* old = connexion->GetComMessage(queue, 0, nullptr)) delete old;

    const char hello[] = "hello from the example";
    ZOTComByteMessage request(hello, std::strlen(hello));
    if (connexion->PutComMessage(request, queue, host, nullptr) != 1) return Fail("cannot send");
    auto* reply = dynamic_cast<ZOTComByteMessage*>(connexion->GetComMessage(queue, 5000, nullptr));
    if (reply == nullptr) return Fail("nothing received");
    std::printf("received: %.*s\n", static_cast<int>(reply->Length()), reply->Data());
    bool same = std::string(reply->Data(), reply->Length()) == hello;
    delete reply;
    if (!same) return Fail("received other bytes than were sent");

    // Background reception: the listener thread receives, the main thread processes.
    if (connexion->DeclareWait(queue) != 0) return Fail("cannot listen (is ZOTCOM_BATCH set?)");
    const char again[] = "hello again, through the listener";
    ZOTComByteMessage second(again, std::strlen(again));
    if (connexion->PutComMessage(second, queue, host, nullptr) != 1) return Fail("cannot send");
    for (int tick = 0; tick < 100 && heard.empty(); ++tick) ZOTMTMQDispatch(100);
    if (heard != again) return Fail("the listener delivered nothing");

    connexion->Disconnect();
    delete connexion;  // ends the listener
    return 0;
}
