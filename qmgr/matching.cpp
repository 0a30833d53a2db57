// The field rule of a get's match (matching.h).
#include "qmgr/matching.h"

namespace zotmq {

bool FieldsMatch(const Match& match, const StoredMessage& m) {
    return (!match.msg_id || *match.msg_id == m.msg_id) &&
           (!match.correl_id || *match.correl_id == m.correl_id) &&
           (!match.group_id || *match.group_id == m.group_id) &&
           (!match.msg_seq_number || *match.msg_seq_number == m.msg_seq_number) &&
           (!match.offset || *match.offset == m.offset);
}

}  // namespace zotmq
