// A client process for the multi-process tests of the remote queue manager: it sends or
// receives through the seven MQI calls (MQSERVER from the environment), and reconnects as an
// application must after 2009 (connection broken) or 2059 (server not there yet).
//
//   pg_mq_peer put QMGR QUEUE TAG FIRST COUNT [PAUSE_MS]
//       puts persistent messages TAG:FIRST .. TAG:FIRST+COUNT-1, each with a MsgId of its own,
//       PAUSE_MS apart (default 0);
//       a put that meets a break is sent again after the reconnect. Prints per message
//       "sent TAG:N ok" (the first attempt succeeded) or "sent TAG:N retried".
//   pg_mq_peer get QMGR QUEUE WAIT_MS STOP_FILE
//       takes messages until a wait of WAIT_MS ends empty after STOP_FILE exists; prints
//       "got DATA" for each.
// Both print "break REASON" for every call that met a lost link, and exit 0 when done, 1 on an
// unexpected failure, 2 when the server stayed away for 90 s.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/mqi.h"

namespace {

using Clock = std::chrono::steady_clock;

void SetName(MQCHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

bool Exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

struct Client {
    std::string qmgr, queue;
    MQLONG open_options = 0;
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;

    // Connects and opens, retrying while the server is away. False after 90 s.
    bool Connect() {
        auto until = Clock::now() + std::chrono::seconds(90);
        MQCHAR48 name;
        SetName(name, sizeof name, qmgr);
        while (Clock::now() < until) {
            MQLONG cc = 0, rc = 0;
            MQCONN(name, &hconn, &cc, &rc);
            if (cc != MQCC_FAILED) {
                MQOD od = MQOD_DEFAULT;
                SetName(od.ObjectName, sizeof od.ObjectName, queue);
                MQOPEN(hconn, &od, open_options, &hobj, &cc, &rc);
                if (cc == MQCC_OK) return true;
                std::printf("break open %d\n", static_cast<int>(rc));
                MQDISC(&hconn, &cc, &rc);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void Drop() {
        MQLONG cc = 0, rc = 0;
        MQDISC(&hconn, &cc, &rc);  // the handles are dead anyway; this frees them
        hconn = MQHC_UNUSABLE_HCONN;
    }
};

int Put(Client& c, const std::string& tag, long first, long count, long pause_ms) {
    c.open_options = MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING;
    if (!c.Connect()) return 2;
    for (long i = first; i < first + count; ++i) {
        std::string data = tag + ":" + std::to_string(i);
        bool retried = false;
        for (;;) {
            MQMD md = MQMD_DEFAULT;
            md.Persistence = MQPER_PERSISTENT;
            SetName(reinterpret_cast<MQCHAR*>(md.MsgId), sizeof md.MsgId, data);
            MQPMO pmo = MQPMO_DEFAULT;
            pmo.Options = MQPMO_NO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
            MQLONG cc = 0, rc = 0;
            MQPUT(c.hconn, c.hobj, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &cc, &rc);
            if (cc == MQCC_OK) break;
            if (rc != MQRC_CONNECTION_BROKEN) {
                std::printf("error put %d\n", static_cast<int>(rc));
                return 1;
            }
            std::printf("break put %d\n", static_cast<int>(rc));
            std::fflush(stdout);
            retried = true;
            c.Drop();
            if (!c.Connect()) return 2;
        }
        std::printf("sent %s %s\n", data.c_str(), retried ? "retried" : "ok");
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::fflush(stdout);
    c.Drop();
    return 0;
}

int Get(Client& c, long wait_ms, const char* stop_file) {
    c.open_options = MQOO_INPUT_SHARED | MQOO_FAIL_IF_QUIESCING;
    if (!c.Connect()) return 2;
    std::string buffer(4096, '\0');
    for (;;) {
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING;
        gmo.WaitInterval = static_cast<MQLONG>(wait_ms);
        MQLONG cc = 0, rc = 0, len = 0;
        MQGET(c.hconn, c.hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &len, &cc, &rc);
        if (cc == MQCC_OK) {
            std::printf("got %.*s\n", static_cast<int>(len), buffer.data());
            continue;
        }
        if (rc == MQRC_NO_MSG_AVAILABLE) {
            if (Exists(stop_file)) break;
            continue;
        }
        if (rc != MQRC_CONNECTION_BROKEN) {
            std::printf("error get %d\n", static_cast<int>(rc));
            return 1;
        }
        std::printf("break get %d\n", static_cast<int>(rc));
        std::fflush(stdout);
        c.Drop();
        if (!c.Connect()) return 2;
    }
    std::fflush(stdout);
    c.Drop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "put") == 0) {
        Client c{argv[2], argv[3]};
        return Put(c, argv[4], std::atol(argv[5]), std::atol(argv[6]), argc == 8 ? std::atol(argv[7]) : 0);
    }
    if (argc == 6 && std::strcmp(argv[1], "get") == 0) {
        Client c{argv[2], argv[3]};
        return Get(c, std::atol(argv[4]), argv[5]);
    }
    std::fprintf(stderr, "usage: pg_mq_peer put QMGR QUEUE TAG FIRST COUNT [PAUSE_MS] | get QMGR QUEUE WAIT_MS STOP_FILE\n");
    return 64;
}
