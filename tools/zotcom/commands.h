// The subcommands of zotcom. Each returns an exit status (reasons.h) and reports its own
// errors on standard error.
#pragma once

#include <string>
#include <vector>

#include "tools/zotcom/host.h"
#include "tools/zotcom/output.h"
#include "tools/zotcom/signals.h"

namespace zotcom {

struct SendOptions {
    std::string queue;
    std::string to;
    std::vector<std::string> files;  // empty: standard input
    bool lines = false;              // each line of standard input is one message
};

struct ReceiveOptions {
    std::string queue;
    int wait_ms = 5000;   // per message; -1 waits without limit
    int count = 1;        // 0: until a wait ends with nothing
    std::string out;      // empty: standard output
    StdoutStyle style;
    // Taken through the MQI whatever host they are for (RunTake): any message, or those with
    // this MsgId and/or CorrelId (hexadecimal).
    bool any = false;
    std::string msg_id;
    std::string correl_id;
    bool Selects() const { return any || !msg_id.empty() || !correl_id.empty(); }
};

struct ListenOptions {
    std::string queue;
    int count = 0;        // 0: until Ctrl-C or SIGTERM
    std::string out;
    StdoutStyle style;
};

struct RoundtripOptions {
    std::string queue;
    int count = 0;                 // per size; 0: by size (many small, a few large)
    std::vector<long> sizes;       // empty: the default spread
    int timeout_ms = 30000;        // for each message to come back
    bool json = false;             // the results as one JSON document instead of the table
};

int RunSend(const Module& module, const Common& common, const SendOptions& options);
// receive and listen take each message under at-least-once delivery: its unit of work ends
// only once it is in its file (at the next receive, or once the dispatch has returned), so a
// receiver killed before then gets it again. UseAtLeastOnce asks the driver for it (before the
// connection is made); a sink with KeepOrEndHandler ends the process at once when a message
// cannot be written, so that the queue manager backs it out rather than its being committed.
void UseAtLeastOnce();
void KeepOrEndHandler(ZOTComByteMessage& message, void* context);

int RunReceive(const Module& module, const Common& common, const ReceiveOptions& options);
int RunTake(const Common& common, const ReceiveOptions& options);
int RunListen(const Module& module, const Common& common, const ListenOptions& options);
int RunRoundtrip(const Module& module, const Common& common, const RoundtripOptions& options);


}  // namespace zotcom
