// MQI helpers shared by the PostgreSQL tests that go through the seven calls: a connection
// with its calls, and the ledger that checks what the peer processes sent and received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/mqi.h"
#include "tests/qmgr/pg/pg_process.h"

namespace zotmq::pgtest {

inline void SetName(MQCHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

struct Conn {
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = -1, rc = -1;
    explicit Conn(const std::string& qmgr) {
        MQCHAR48 name;
        SetName(name, sizeof name, qmgr);
        MQCONN(name, &hconn, &cc, &rc);
    }
    ~Conn() {
        MQLONG c = 0, r = 0;
        if (hconn != MQHC_UNUSABLE_HCONN) MQDISC(&hconn, &c, &r);
    }
    MQHOBJ Open(const std::string& queue, MQLONG options, MQLONG* reason) {
        MQOD od = MQOD_DEFAULT;
        SetName(od.ObjectName, sizeof od.ObjectName, queue);
        MQHOBJ h = MQHO_UNUSABLE_HOBJ;
        MQLONG c = 0;
        MQOPEN(hconn, &od, options, &h, &c, reason);
        return h;
    }
    MQLONG Put(MQHOBJ h, const std::string& data, MQLONG persistence = MQPER_PERSISTENT) {
        MQMD md = MQMD_DEFAULT;
        md.Persistence = persistence;
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Options = MQPMO_NO_SYNCPOINT;
        MQLONG c = 0, r = 0;
        MQPUT(hconn, h, &md, &pmo, static_cast<MQLONG>(data.size()), const_cast<char*>(data.data()), &c, &r);
        return r;
    }
    MQLONG Get(MQHOBJ h, MQLONG wait_ms, std::string* data) {
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
        gmo.WaitInterval = wait_ms;
        std::string buf(65536, '\0');
        MQLONG c = 0, r = 0, len = 0;
        MQGET(hconn, h, &md, &gmo, static_cast<MQLONG>(buf.size()), buf.data(), &len, &c, &r);
        if (r == MQRC_NONE) *data = buf.substr(0, static_cast<size_t>(len));
        return r;
    }
};

// What the peers printed: for each message the put outcome, and how often it was received.
struct Ledger {
    std::map<std::string, std::string> sent;  // data -> "ok" | "retried"
    std::map<std::string, int> received;
    int breaks = 0;
    std::vector<std::string> errors;

    void Read(const Child& c) {
        for (const std::string& line : c.Lines()) {
            if (line.rfind("sent ", 0) == 0) {
                auto sp = line.find(' ', 5);
                sent[line.substr(5, sp - 5)] = line.substr(sp + 1);
            } else if (line.rfind("got ", 0) == 0) {
                ++received[line.substr(4)];
            } else if (line.rfind("break ", 0) == 0) {
                ++breaks;
            } else {
                errors.push_back(line);
            }
        }
    }

    // Every message sent with success arrives exactly once; one whose send met a break (and was
    // sent again) at least once and at most twice; nothing arrives that was not sent.
    void Check(size_t expected_messages) const {
        EXPECT_EQ(sent.size(), expected_messages);
        EXPECT_TRUE(errors.empty()) << errors.front();
        int retried = 0, twice = 0, repeated = 0;
        for (const auto& [data, how] : sent) {
            auto it = received.find(data);
            int n = it == received.end() ? 0 : it->second;
            if (how == "ok") {
                repeated += n > 1 ? 1 : 0;
                EXPECT_EQ(n, 1) << data << " was sent once with success";
            } else {
                ++retried;
                if (n == 2) ++twice;
                EXPECT_GE(n, 1) << data << " (its send met a break) was lost";
                EXPECT_LE(n, 2) << data << " (its send met a break)";
            }
        }
        for (const auto& [data, n] : received) EXPECT_TRUE(sent.count(data)) << "never sent: " << data;
        std::cout << "[ ledger   ] " << sent.size() << " sent (" << retried << " sent again after a break, "
                  << twice << " of them received twice), " << received.size() << " distinct received, " << breaks
                  << " breaks met by the peers, " << repeated << " sent once and received more than once\n";
    }
};

inline std::vector<std::string> PeerArgs(std::initializer_list<std::string> args) {
    std::vector<std::string> v{ZOT_PG_MQ_PEER};
    v.insert(v.end(), args);
    return v;
}

}  // namespace zotmq::pgtest
