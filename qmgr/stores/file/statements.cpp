/*
 * Turns rows into messages and a get's match into SQL. The text MatchSql builds depends on which
 * fields are set, not on their values, so it can serve as a cache key. BindMatch supplies the
 * values afterwards and must take the fields in the same order.
 */
#include "qmgr/stores/file/statements.h"

namespace zotmq::filestore {

int64_t ReadMessage(const Stmt& st, StoredMessage* m) {
    m->arrival = static_cast<uint64_t>(st.Int(1));
    m->priority = static_cast<int32_t>(st.Int(2));
    m->msg_id = st.Id(3);
    m->correl_id = st.Id(4);
    m->group_id = st.Id(5);
    m->msg_seq_number = static_cast<int32_t>(st.Int(6));
    m->offset = static_cast<int32_t>(st.Int(7));
    m->msg_flags = static_cast<int32_t>(st.Int(8));
    m->persistence = static_cast<int32_t>(st.Int(9));
    m->descriptor = st.Blob(10);
    m->data = st.Blob(11);
    m->backout_count = static_cast<int32_t>(st.Int(12));
    return st.Int(0);
}

std::string MatchSql(const Match& m) {
    std::string sql = "SELECT m.id, m.flags, m.group_id, m.seq FROM messages m WHERE m.queue = ?1"
                      " AND m." ZOT_FREE;
    int n = 2;
    // Unset fields take no number: with only correl_id and offset set, they are ?2 and ?3.
    auto add = [&](bool set, const char* column) {
        if (set) {
            sql += " AND m.";
            sql += column;
            sql += " = ?" + std::to_string(n++);
        }
    };
    add(m.msg_id.has_value(), "msg_id");
    add(m.correl_id.has_value(), "correl_id");
    add(m.group_id.has_value(), "group_id");
    add(m.msg_seq_number.has_value(), "seq");
    add(m.offset.has_value(), "seg_offset");
    // Lets the partial indexes serve a match on a CorrelId or GroupId (a zero one has none).
    if (m.correl_id && !IsZero(*m.correl_id)) sql += " AND m.correl_id != " ZOT_NO_ID;
    if (m.group_id && !IsZero(*m.group_id)) sql += " AND m.group_id != " ZOT_NO_ID;
    // Of a segmented message only the segment at offset 0 is a candidate; unsegmented ones all
    // pass.
    if (m.complete_start_only) {
        sql += " AND ((m.flags & 6) = 0 OR m.seg_offset = 0)";
    }
    sql += " ORDER BY m.priority DESC, m.arrival";
    // The first candidate may prove incomplete, so the caller needs the later ones too.
    if (!m.complete_start_only) {
        sql += " LIMIT 1";
    }
    return sql;
}

void BindMatch(Stmt& st, int64_t queue, const Match& m) {
    st.Bind(1, queue);
    int n = 2;
    if (m.msg_id) st.Bind(n++, *m.msg_id);
    if (m.correl_id) st.Bind(n++, *m.correl_id);
    if (m.group_id) st.Bind(n++, *m.group_id);
    if (m.msg_seq_number) st.Bind(n++, static_cast<int64_t>(*m.msg_seq_number));
    if (m.offset) st.Bind(n++, static_cast<int64_t>(*m.offset));
}

}  // namespace zotmq::filestore
