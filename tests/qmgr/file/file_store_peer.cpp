// A second process for the machine-local store's tests: it opens the store in the data
// directory it is given and waits for a message or puts one, reporting on standard output, one
// line per event, flushed at once.
//
//   file_store_peer wait DIR QM QUEUE MSGID                 "ready", "waiting" once its get
//                                                           waits, then "got NANOS" (steady
//                                                           clock) when the message came
//   file_store_peer open DIR QM QUEUE                       defines QUEUE and puts one message
//   file_store_peer churn DIR QM QUEUE ID ROUNDS            ROUNDS puts of 1 KB for ID, each
//                                                           followed by the get that takes it
//                                                           back; then "max_wal BYTES", the
//                                                           largest WAL seen after a put
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qmgr/stores/file_store.h"
#include "qmgr/store.h"
#include "tests/qmgr/file/file_test_data.h"

namespace {

using namespace zotmq;

int Usage() {
    std::fprintf(stderr, "usage: file_store_peer wait|open DIR QM QUEUE ...\n");
    return 2;
}

int Fail(const char* what, Status st, const Session* s) {
    std::fprintf(stderr, "file_store_peer: %s: status %d %s\n", what, static_cast<int>(st),
                 s != nullptr ? s->LastError().c_str() : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    const std::string mode = argv[1];
    Status st = Status::Ok;
    std::string error;
    auto session = OpenFileSession(argv[2], argv[3], &st, &error);
    if (!session) {
        std::fprintf(stderr, "file_store_peer: open: %s\n", error.c_str());
        return 1;
    }
    const std::string queue = argv[4];
    st = session->Define(queue, QueueAttrs{1000000, 4194304});
    if (st != Status::Ok && st != Status::Exists) return Fail("define", st, session.get());

    if (mode == "wait" && argc == 6) {
        Match match;
        match.msg_id = testdata::IdOf(argv[5]);
        std::printf("ready\n");
        std::fflush(stdout);
        // Says when the get below has begun to wait, so that the parent puts only then.
        std::thread tell([] {
            const auto until = Clock::now() + std::chrono::seconds(60);
            while (FileStoreWaitingGets() == 0 && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::printf("waiting\n");
            std::fflush(stdout);
        });
        StoredMessage m;
        st = session->Get(queue, match, Clock::now() + std::chrono::seconds(60), nullptr, &m,
                          nullptr);
        const auto at = Clock::now().time_since_epoch();
        tell.join();
        if (st != Status::Ok) return Fail("wait", st, session.get());
        std::printf("got %lld\n", static_cast<long long>(
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(at)
                                          .count()));
        std::fflush(stdout);
        return 0;
    }
    if (mode == "open" && argc == 5) {
        StoredMessage m = testdata::Make("open", 0, 1);
        st = session->Put(queue, m);
        return st == Status::Ok ? 0 : Fail("put", st, session.get());
    }
    if (mode == "churn" && argc == 7) {
        const std::string wal = std::string(argv[2]) + "/" + FileStoreDbName(argv[3]) + "-wal";
        const long rounds = std::atol(argv[6]);
        Match match;
        match.msg_id = testdata::IdOf(argv[5]);
        long long max_wal = 0;
        for (long i = 0; i < rounds; ++i) {
            StoredMessage m;
            m.msg_id = *match.msg_id;
            m.data.assign(1024, 'c');
            if ((st = session->Put(queue, m)) != Status::Ok) return Fail("put", st, session.get());
            struct stat sb{};
            if (stat(wal.c_str(), &sb) == 0) max_wal = std::max<long long>(max_wal, sb.st_size);
            st = session->Get(queue, match, Clock::now() + std::chrono::seconds(30), nullptr, &m,
                              nullptr);
            if (st != Status::Ok) return Fail("get", st, session.get());
        }
        std::printf("max_wal %lld\n", max_wal);
        return 0;
    }
    return Usage();
}
