// receive --any, --msgid, --correlid: messages taken through the MQI itself, as a plain MQ
// program takes them, whatever host (MsgId) they are for. The driver's receive takes only the
// messages addressed to this host.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "platform/mqi.h"
#include "tools/zotcom/commands.h"
#include "tools/zotcom/descriptor.h"
#include "tools/zotcom/reasons.h"

namespace zotcom {
namespace {

// One connection and one queue open for input; closed and disconnected at the end.
class InputQueue {
public:
    ~InputQueue() {
        MQLONG cc = 0, reason = 0;
        if (hobj_ != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn_, &hobj_, MQCO_NONE, &cc, &reason);
        if (hconn_ != MQHC_UNUSABLE_HCONN) MQDISC(&hconn_, &cc, &reason);
    }

    // False, with the error line printed and *exit_code set, when it cannot be opened.
    bool Open(const Common& common, const std::string& queue, int* exit_code) {
        char name[MQ_Q_MGR_NAME_LENGTH + 1] = {};
        std::strncpy(name, common.qm.c_str(), MQ_Q_MGR_NAME_LENGTH);
        MQLONG cc = 0, reason = 0;
        ConnectDiagnostics diagnostics;
        MQCONN(name, &hconn_, &cc, &reason);
        const std::vector<std::string> library = diagnostics.Release(cc != MQCC_FAILED);
        if (cc == MQCC_FAILED) {
            hconn_ = MQHC_UNUSABLE_HCONN;
            Fail("cannot connect to queue manager " + QmLabel(common.qm) + ": MQCONN reason " +
                 DescribeReason(reason) + ConnectCause(common.qm, reason, library));
            *exit_code = kExitConnect;
            return false;
        }
        MQOD od = MQOD_DEFAULT;
        std::memset(od.ObjectName, 0, sizeof od.ObjectName);
        std::memcpy(od.ObjectName, queue.data(), std::min(queue.size(), sizeof od.ObjectName));
        MQOPEN(hconn_, &od, MQOO_INPUT_AS_Q_DEF | MQOO_FAIL_IF_QUIESCING, &hobj_, &cc, &reason);
        if (cc == MQCC_FAILED) {
            hobj_ = MQHO_UNUSABLE_HOBJ;
            Fail("receive from queue " + Shown(queue) + " (queue manager " + QmLabel(common.qm) +
                 ") failed: MQOPEN reason " + DescribeReason(reason));
            *exit_code = kExitQueue;
            return false;
        }
        return true;
    }

    // One message matching `md`'s MsgId and CorrelId as `match` says, into *data; the reason
    // (MQRC_NONE when one came).
    MQLONG Get(MQLONG match, int wait_ms, MQMD* md, std::string* data) {
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Version = MQGMO_VERSION_2;
        // Under syncpoint: the message leaves the queue only at Commit, once it is written.
        gmo.Options = MQGMO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING | (wait_ms != 0 ? MQGMO_WAIT : 0);
        gmo.WaitInterval = wait_ms < 0 ? MQWI_UNLIMITED : wait_ms;
        gmo.MatchOptions = match;
        const MQMD asked = *md;
        for (;;) {
            MQLONG length = 0, cc = 0, reason = 0;
            *md = asked;
            MQGET(hconn_, hobj_, md, &gmo, static_cast<MQLONG>(buffer_.size()), buffer_.data(),
                  &length, &cc, &reason);
            if (reason == MQRC_TRUNCATED_MSG_FAILED && static_cast<size_t>(length) > buffer_.size()) {
                buffer_.resize(static_cast<size_t>(length));  // the message stays: get it again
                continue;
            }
            if (cc == MQCC_FAILED) return reason;
            data->assign(buffer_.data(), static_cast<size_t>(length));
            return MQRC_NONE;
        }
    }

    // The reason of MQCMIT (MQRC_NONE: the message got is gone from the queue).
    MQLONG Commit() {
        MQLONG cc = 0, reason = 0;
        MQCMIT(hconn_, &cc, &reason);
        return reason;
    }
    // The message got goes back to its place on the queue.
    void Backout() {
        MQLONG cc = 0, reason = 0;
        MQBACK(hconn_, &cc, &reason);
    }

private:
    MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
    MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

}  // namespace

int RunTake(const Common& common, const ReceiveOptions& options) {
    UnblockStopSignals();
    MQMD wanted = MQMD_DEFAULT;
    wanted.Version = MQMD_VERSION_2;
    MQLONG match = MQMO_NONE;
    for (auto [text, flag, field, bit] :
         {std::tuple{&options.msg_id, "--msgid", wanted.MsgId, MQMO_MATCH_MSG_ID},
          std::tuple{&options.correl_id, "--correlid", wanted.CorrelId, MQMO_MATCH_CORREL_ID}}) {
        if (text->empty()) continue;
        zotmq::Id24 id{};
        if (!ParseId(*text, &id)) {
            Fail(std::string(flag) + ": '" + Shown(*text) +
                 "' is not an identifier (2 to 48 hexadecimal digits, an even number)");
            return kExitUsage;
        }
        std::memcpy(field, id.data(), id.size());
        match |= bit;
    }
    MessageSink sink;
    if (!sink.Open(options.out, options.style)) return kExitIo;
    int exit_code = kExitOk;
    InputQueue input;
    if (!input.Open(common, options.queue, &exit_code)) return exit_code;

    int received = 0;
    while (options.count == 0 || received < options.count) {
        MQMD md = wanted;
        std::string data;
        const MQLONG reason = input.Get(match, options.wait_ms, &md, &data);
        if (reason == kReasonNoMessage) {
            if (options.count == 0 && received > 0) break;
            const std::string waited =
                options.wait_ms < 0 ? "" : " within " + std::to_string(options.wait_ms) + " ms";
            Fail(received == 0 ? "no message" + std::string(match == MQMO_NONE ? "" : " that matches") +
                                     " on queue " + Shown(options.queue) + waited
                               : "received " + std::to_string(received) + " of " +
                                     std::to_string(options.count) + " messages on queue " +
                                     Shown(options.queue) + "; no more came" + waited);
            return kExitNoMessage;
        }
        if (reason != MQRC_NONE) {
            Fail("receive from queue " + Shown(options.queue) + " (queue manager " +
                 QmLabel(common.qm) + ") failed: MQGET reason " + DescribeReason(reason));
            return kExitQueue;
        }
        std::string name;
        if (!sink.writer.Write(data.data(), static_cast<long>(data.size()), &name, &sink.ctx.error)) {
            input.Backout();
            Fail(sink.ctx.error + "; the message stays on queue " + Shown(options.queue));
            return kExitIo;
        }
        if (const MQLONG committed = input.Commit(); committed != MQRC_NONE) {
            // Written, but not taken: it may come again.
            Fail("receive from queue " + Shown(options.queue) + " (queue manager " +
                 QmLabel(common.qm) + ") failed: MQCMIT reason " + DescribeReason(committed));
            return kExitQueue;
        }
        ++received;
        if (sink.ctx.list_names) {
            std::fprintf(Out(), "%s\n", name.c_str());
            std::fflush(Out());
        }
    }
    return kExitOk;
}

}  // namespace zotcom
