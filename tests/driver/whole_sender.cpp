// A host process that sends one segmented message with the module and stops in the middle of
// it: once N segments are out, the message, asked for its next piece, writes "sent N" and
// waits there until the process is killed. Its store is whatever the environment it inherits
// selects (ZOTMQ_DATA, MQSERVER).
//
//   whole_sender QUEUE HOST N
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/ZOTComMQConnexion.h"

namespace {

class StopsMidMessage : public ZOTComMessage {
public:
    explicit StopsMidMessage(int stopAfter) : _StopAfter(stopAfter) { _Splitted = 1; }
    int NextChunk(char* buffer, long* length) override {
        if (_Handed == _StopAfter) {
            std::printf("sent %d\n", _Handed);
            std::fflush(stdout);
            for (;;) pause();
        }
        ++_Handed;
        std::memset(buffer, 'a' + _Handed % 26, kPiece);
        *length = kPiece;
        return 0;
    }

private:
    static constexpr long kPiece = 50000;  // the module's own piece, as a long message has them
    int _StopAfter;
    int _Handed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: whole_sender QUEUE HOST N\n");
        return 2;
    }
    ZOTComMQConnexion* connexion = nullptr;
    get_connexion(&connexion);
    if (connexion == nullptr || connexion->Connect("", nullptr) != 1) return 1;
    StopsMidMessage message(std::atoi(argv[3]));
    connexion->PutComMessage(message, argv[1], argv[2], nullptr);
    std::printf("not stopped\n");
    return 1;
}
