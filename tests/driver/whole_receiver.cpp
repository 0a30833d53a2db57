// A host process that receives one message with the module and stops in the middle of it: the
// factory writes "assembling" once the first segment is in its hands and the second is being
// appended, then waits there until the process is killed. Its store is whatever the
// environment it inherits selects (ZOTMQ_DATA, MQSERVER).
//
//   whole_receiver QUEUE
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "driver/ZOTComMQConnexion.h"

namespace {

class StopsMidMessage : public ZOTComMessage {
public:
    int AppendSegment(char* /*buffer*/, long /*length*/) override {
        std::printf("assembling\n");
        std::fflush(stdout);
        for (;;) pause();
    }
};

class Factory : public ZOTComMessageFactory {
public:
    ZOTComMessage* CreateMessage(char* /*buffer*/, long /*length*/) override {
        return new StopsMidMessage;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: whole_receiver QUEUE\n");
        return 2;
    }
    Factory factory;
    ZOTComMQConnexion* connexion = nullptr;
    get_connexion(&connexion);
    if (connexion == nullptr || connexion->Connect("", &factory) != 1) return 1;
    delete connexion->GetComMessage(argv[1], 30000, nullptr);
    std::printf("no message\n");
    return 1;
}
