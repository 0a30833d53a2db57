// What the MQI boundary of libmqm speaks of: the verbs, one recorded call, one fault rule. The
// recording and fault layer (interpose.h) keeps and applies them; the testing interface
// (testing.h) hands them to tests. A header of their own so that the production layer does not
// depend on the testing interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/mqi.h"

namespace zotmq::testing {

enum class Verb {
    Conn,     // MQCONN
    ConnX,    // MQCONNX
    Open,     // MQOPEN
    Put,      // MQPUT
    Get,      // MQGET
    Close,    // MQCLOSE
    Disc,     // MQDISC
    Cmit,     // MQCMIT
    Back,     // MQBACK
    Put1,     // MQPUT1
    Inq,      // MQINQ
    Set,      // MQSET
    AnyConn,  // fault rules only: MQCONN or MQCONNX (never appears in a record)
};

// "MQCONN", "MQCONNX", ... ("MQCONN/MQCONNX" for AnyConn).
MQM_API const char* VerbName(Verb verb);

// One completed MQI call. Structures are copied as the caller passed them, before the call did
// anything; only the part that belongs to the structure's Version is copied, the rest of the
// copy is zero (so a version-1 MQMD never leads to a read past the caller's 324 bytes). A
// structure that was not passed (null pointer, or not part of this verb) is absent.
struct CallRecord {
    uint64_t seq = 0;            // order of completion, from 1, across all threads
    Verb verb = Verb::Conn;
    std::thread::id thread;      // the calling thread

    // In
    MQHCONN hconn = 0;           // the Hconn passed (for MQDISC: the value *pHconn held)
    MQHOBJ hobj = 0;             // the Hobj passed (for MQCLOSE: the value *pHobj held)
    std::string qmgr_name;       // MQCONN/MQCONNX: QMgrName as passed (NUL or 48 chars end
                                 // it, trailing blanks removed); other verbs: the queue
                                 // manager of the connection, when the Hconn is known
    std::string queue_name;      // MQOPEN: ObjectName as passed (trimmed like qmgr_name);
                                 // MQPUT/MQGET/MQCLOSE: the queue the Hobj is open on, when
                                 // the Hobj is known
    std::optional<std::string> mqserver;  // MQCONN/MQCONNX: MQSERVER as read by this call
    MQLONG options = 0;          // MQOPEN and MQCLOSE options
    std::optional<MQCNO> cno;    // MQCONNX
    std::optional<MQCD> cd;      // MQCONNX: the MQCD reached through the MQCNO (v2+), if any
    std::optional<MQOD> od;      // MQOPEN, MQPUT1
    std::optional<MQMD> md;      // MQPUT/MQPUT1/MQGET
    std::optional<MQPMO> pmo;    // MQPUT/MQPUT1
    std::optional<MQGMO> gmo;    // MQGET
    MQLONG buffer_length = 0;    // MQPUT/MQGET
    std::string data;            // MQPUT: copy of the data put (BufferLength bytes)

    // Out
    MQLONG comp_code = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQHCONN out_hconn = 0;       // MQCONN/MQCONNX/MQDISC: the value written into Hconn
    MQHOBJ out_hobj = 0;         // MQOPEN/MQCLOSE: the value written into Hobj
    MQLONG data_length = 0;      // MQGET: the value written into DataLength (0 if untouched)
    std::string data_out;        // MQGET: the bytes written into the buffer
    std::optional<MQMD> md_out;  // MQPUT/MQGET: the caller's MQMD after the call
    std::optional<MQPMO> pmo_out;
    std::optional<MQGMO> gmo_out;
    std::optional<MQOD> od_out;
    bool faulted = false;        // CompCode and Reason came from a fault rule
    bool broken = false;         // the call met a broken connection
};

// "The nth call of `verb` (counted from when the rule is added, among calls that fit the
// filters) returns comp_code/reason." A call that fits several rules takes the first added.
struct Fault {
    Verb verb = Verb::Put;
    int nth = 1;                       // 1 = the next fitting call
    int times = 1;                     // fire on this many fitting calls from the nth on;
                                       // 0 = on every fitting call from the nth on
    std::optional<MQHCONN> hconn{};      // only calls with this Hconn
    std::optional<MQHOBJ> hobj{};        // only calls with this Hobj
    std::optional<std::string> queue{};  // only calls on this queue (MQOPEN: ObjectName)
    MQLONG comp_code = MQCC_FAILED;
    MQLONG reason = MQRC_UNEXPECTED_ERROR;
    // false: the call does nothing and returns comp_code/reason (a connect then writes
    // MQHC_UNUSABLE_HCONN, an open MQHO_UNUSABLE_HOBJ; other outputs are left alone).
    // true: the call does its work (a message is put or removed, a handle made) and then
    // reports comp_code/reason instead of its own result: the "done, but the caller was told
    // otherwise" case of a lost reply.
    bool after_work = false;
    // Also break the call's connection (as BreakConnection) when the rule fires; the call then
    // returns comp_code/reason (use MQRC_CONNECTION_BROKEN for a lost link).
    bool break_connection = false;
    // Break the call's connection while the call runs, just after its work (for MQGET: once the
    // store has handed over a message, or found none), as a link lost at that moment from
    // another thread would; comp_code/reason, after_work and break_connection are then unused
    // and the call reports what the queue manager makes of the break. No effect on a connect.
    bool break_during_work = false;
};

}  // namespace zotmq::testing
