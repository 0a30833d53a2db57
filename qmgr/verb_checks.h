// The argument rules of MQOPEN, MQPUT and MQGET as pure checks: each returns 0 (MQRC_NONE) or the
// reason the call fails with before it looks at a queue. No handles, no store, no I/O: the verbs
// (verbs.cpp) apply them in this order after the handle checks, and unit tests can call them
// alone. The logical-order rules that need a handle's state are in rules.h.
#pragma once

#include <string>

#include "platform/mqi.h"

namespace zotmq {

// The open options that ask for input.
inline constexpr MQLONG kOpenInput = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;

// MQOPEN: the descriptor, the options and the names, for a connection to queue manager `qmgr`.
MQLONG CheckOpen(const MQOD* od, MQLONG options, const std::string& qmgr);

// A message descriptor of a version this queue manager knows (MQPUT and MQGET).
bool ValidMd(const MQMD* md);

// MQPUT on a handle opened with `open_options`.
MQLONG CheckPut(const MQMD* md, const MQPMO* pmo, MQLONG open_options, MQLONG length,
                const void* buffer);

// MQGET on a handle opened with `open_options`.
MQLONG CheckGet(const MQMD* md, const MQGMO* gmo, MQLONG open_options, MQLONG buffer_length,
                const void* buffer, const MQLONG* data_length);

// The match options a get uses: its MQGMO's from version 2, else MsgId and CorrelId.
MQLONG MatchOptionsOf(const MQGMO& gmo);

}  // namespace zotmq
