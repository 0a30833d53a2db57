// A process that uses a queue manager through the MQI only (libmqm), reaching whatever store its
// environment selects (ZOTMQ_DATA, MQSERVER) as the test that started it does, reporting on standard output one line per event, flushed at
// once so that a parent that kills it knows what it had finished.
//
//   mqi_peer put QM QUEUE TAG COUNT    persistent MQPUTs; "put N" after each returned
//   mqi_peer take QM QUEUE             MQGETs with a wait; "took DATA" until "stop"
//   mqi_peer hold QM QUEUE COUNT       COUNT MQGETs under syncpoint ("held DATA" after each),
//                                      then waits, uncommitted, until it is killed
//   mqi_peer putsp QM QUEUE COUNT      COUNT MQPUTs under syncpoint ("put N" after each), then
//                                      the same
//   mqi_peer model QM MODEL PATTERN    opens model queue MODEL with DynamicQName PATTERN ("made
//                                      NAME"), then waits, the queue open, until it is killed
//   mqi_peer open QM QUEUE             opens QUEUE once for input and twice for output ("open
//                                      PID"), then waits, the handles open; at SIGUSR1 it closes
//                                      them ("closed") and waits until it is killed
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/mqi.h"
#include "tests/qmgr/peer_data.h"

namespace {

template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

int Fail(const char* what, MQLONG cc, MQLONG reason) {
    std::fprintf(stderr, "mqi_peer: %s: CompCode %ld Reason %ld\n", what,
                 static_cast<long>(cc), static_cast<long>(reason));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: mqi_peer put|take QM QUEUE ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    // Blocked before libmqm starts a thread, so that every thread leaves it to sigwait.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    MQCHAR48 qm;
    SetField(qm, argv[2]);
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = 0, reason = 0;
    MQCONN(qm, &hconn, &cc, &reason);
    if (cc != MQCC_OK) return Fail("MQCONN", cc, reason);
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, argv[3]);
    if (mode == "model" && argc == 5) SetField(od.DynamicQName, argv[4]);
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQOPEN(hconn, &od, mode == "put" || mode == "putsp" ? MQOO_OUTPUT : MQOO_INPUT_SHARED, &hobj, &cc, &reason);
    if (cc != MQCC_OK) return Fail("MQOPEN", cc, reason);

    if (mode == "put" && argc == 6) {
        const std::string tag = argv[4];
        const int count = std::atoi(argv[5]);
        for (int i = 0; i < count; ++i) {
            MQMD md = MQMD_DEFAULT;
            md.Persistence = MQPER_PERSISTENT;
            MQPMO pmo = MQPMO_DEFAULT;
            pmo.Options = MQPMO_NO_SYNCPOINT;
            std::string body = testdata::Body(tag, i);
            MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc,
                  &reason);
            if (cc != MQCC_OK) return Fail("MQPUT", cc, reason);
            std::printf("put %d\n", i);
            std::fflush(stdout);
        }
    } else if (mode == "take" && argc == 4) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            MQMD md = MQMD_DEFAULT;
            MQGMO gmo = MQGMO_DEFAULT;
            gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
            gmo.WaitInterval = 60000;
            MQLONG len = 0;
            MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(buf.size()), buf.data(), &len, &cc,
                  &reason);
            if (cc != MQCC_OK) return Fail("MQGET", cc, reason);
            const std::string data(buf.data(), static_cast<size_t>(len));
            if (data == "stop") break;
            std::printf("took %s\n", data.c_str());
            std::fflush(stdout);
        }
    } else if (mode == "putsp" && argc == 5) {
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            MQMD md = MQMD_DEFAULT;
            md.Persistence = MQPER_PERSISTENT;
            MQPMO pmo = MQPMO_DEFAULT;
            pmo.Options = MQPMO_SYNCPOINT;
            const std::string body = "uncommitted " + std::to_string(i);
            MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc,
                  &reason);
            if (cc != MQCC_OK) return Fail("MQPUT", cc, reason);
            std::printf("put %d\n", i);
            std::fflush(stdout);
        }
        for (;;) pause();
    } else if (mode == "hold" && argc == 5) {
        std::vector<char> buf(1 << 16);
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            MQMD md = MQMD_DEFAULT;
            MQGMO gmo = MQGMO_DEFAULT;
            gmo.Options = MQGMO_WAIT | MQGMO_SYNCPOINT;
            gmo.WaitInterval = 60000;
            MQLONG len = 0;
            MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(buf.size()), buf.data(), &len, &cc,
                  &reason);
            if (cc != MQCC_OK) return Fail("MQGET", cc, reason);
            std::printf("held %s\n", std::string(buf.data(), static_cast<size_t>(len)).c_str());
            std::fflush(stdout);
        }
        for (;;) pause();
    } else if (mode == "open" && argc == 4) {
        MQHOBJ outs[2] = {MQHO_UNUSABLE_HOBJ, MQHO_UNUSABLE_HOBJ};
        for (MQHOBJ& out : outs) {
            MQOPEN(hconn, &od, MQOO_OUTPUT, &out, &cc, &reason);
            if (cc != MQCC_OK) return Fail("MQOPEN", cc, reason);
        }
        std::printf("open %ld\n", static_cast<long>(getpid()));
        std::fflush(stdout);
        int sig = 0;
        sigwait(&usr1, &sig);
        for (MQHOBJ* h : {&hobj, &outs[0], &outs[1]}) {
            MQCLOSE(hconn, h, MQCO_NONE, &cc, &reason);
            if (cc != MQCC_OK) return Fail("MQCLOSE", cc, reason);
        }
        std::printf("closed\n");
        std::fflush(stdout);
        for (;;) pause();
    } else if (mode == "model" && argc == 5) {
        std::string made(od.ObjectName, sizeof od.ObjectName);
        made.erase(made.find_last_not_of(std::string(" \0", 2)) + 1);
        std::printf("made %s\n", made.c_str());
        std::fflush(stdout);
        for (;;) pause();
    } else {
        return 2;
    }
    MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &reason);
    if (cc != MQCC_OK) return Fail("MQCLOSE", cc, reason);
    MQDISC(&hconn, &cc, &reason);
    if (cc != MQCC_OK) return Fail("MQDISC", cc, reason);
    return 0;
}
