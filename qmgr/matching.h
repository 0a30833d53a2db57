// Which messages a get's match selects by their fields: MQ's MatchOptions over MsgId, CorrelId,
// GroupId, MsgSeqNumber and Offset, one rule for every store (the in-process store and browsing
// apply it to messages in memory; the SQL stores say the same in their statements). A field the
// match leaves unset selects every value; a set one selects equal bytes or numbers only (a
// MsgId of all zeros matches only a message whose MsgId is all zeros).
// Completeness (Match::complete_start_only) is not a field of one message: completeness.h.
#pragma once

#include "qmgr/store.h"

namespace zotmq {

// True when `m` has every field that `match` asks for.
bool FieldsMatch(const Match& match, const StoredMessage& m);

}  // namespace zotmq
