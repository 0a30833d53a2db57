#include "tools/zotcom/reasons.h"

#include <algorithm>
#include <iterator>

namespace zotcom {
namespace {

struct ReasonEntry {
    long code;
    const char* name;
};

// The reasons a host can meet through this driver and queue manager, sorted by code.
constexpr ReasonEntry kReasons[] = {
    {0, "MQRC_NONE"},
    {2002, "MQRC_ALREADY_CONNECTED"},
    {2003, "MQRC_BACKED_OUT"},
    {2005, "MQRC_BUFFER_LENGTH_ERROR"},
    {2009, "MQRC_CONNECTION_BROKEN"},
    {2010, "MQRC_DATA_LENGTH_ERROR"},
    {2016, "MQRC_GET_INHIBITED"},
    {2017, "MQRC_HANDLE_NOT_AVAILABLE"},
    {2018, "MQRC_HCONN_ERROR"},
    {2019, "MQRC_HOBJ_ERROR"},
    {2026, "MQRC_MD_ERROR"},
    {2030, "MQRC_MSG_TOO_BIG_FOR_Q"},
    {2031, "MQRC_MSG_TOO_BIG_FOR_Q_MGR"},
    {2033, "MQRC_NO_MSG_AVAILABLE"},
    {2035, "MQRC_NOT_AUTHORIZED"},
    {2037, "MQRC_NOT_OPEN_FOR_INPUT"},
    {2039, "MQRC_NOT_OPEN_FOR_OUTPUT"},
    {2042, "MQRC_OBJECT_IN_USE"},
    {2046, "MQRC_OPTIONS_ERROR"},
    {2051, "MQRC_PUT_INHIBITED"},
    {2053, "MQRC_Q_FULL"},
    {2058, "MQRC_Q_MGR_NAME_ERROR"},
    {2059, "MQRC_Q_MGR_NOT_AVAILABLE"},
    {2063, "MQRC_SECURITY_ERROR"},
    {2071, "MQRC_STORAGE_NOT_AVAILABLE"},
    {2079, "MQRC_TRUNCATED_MSG_ACCEPTED"},
    {2080, "MQRC_TRUNCATED_MSG_FAILED"},
    {2085, "MQRC_UNKNOWN_OBJECT_NAME"},
    {2086, "MQRC_UNKNOWN_OBJECT_Q_MGR"},
    {2090, "MQRC_WAIT_INTERVAL_ERROR"},
    {2101, "MQRC_OBJECT_DAMAGED"},
    {2102, "MQRC_RESOURCE_PROBLEM"},
    {2139, "MQRC_CNO_ERROR"},
    {2152, "MQRC_OBJECT_NAME_ERROR"},
    {2161, "MQRC_Q_MGR_QUIESCING"},
    {2162, "MQRC_Q_MGR_STOPPING"},
    {2173, "MQRC_PMO_ERROR"},
    {2186, "MQRC_GMO_ERROR"},
    {2192, "MQRC_STORAGE_MEDIUM_FULL"},
    {2195, "MQRC_UNEXPECTED_ERROR"},
    {2202, "MQRC_CONNECTION_QUIESCING"},
    {2203, "MQRC_CONNECTION_STOPPING"},
    {2241, "MQRC_INCOMPLETE_GROUP"},
    {2242, "MQRC_INCOMPLETE_MSG"},
    {2249, "MQRC_MSG_FLAGS_ERROR"},
    {2253, "MQRC_SEGMENT_LENGTH_ZERO"},
    {2277, "MQRC_CD_ERROR"},
    {2278, "MQRC_CLIENT_CONN_ERROR"},
    {2538, "MQRC_HOST_NOT_AVAILABLE"},
    {2540, "MQRC_UNKNOWN_CHANNEL_NAME"},
};

// A misplaced entry stops the build here; at run time it would only make the binary search miss
// some codes. Equal codes pass this check, and the first of them would be the one found.
static_assert(std::is_sorted(std::begin(kReasons), std::end(kReasons),
                             [](const ReasonEntry& a, const ReasonEntry& b) {
                                 return a.code < b.code;
                             }));

}  // namespace

// Finds the first entry not below `reason`, then checks that it is the very code: 2034 stops at
// 2035 and gives "MQRC_?", while 9999 runs to the end, which must be tested before `it` is
// dereferenced. The pointer returned is to a string literal, so callers never free it.
const char* ReasonName(long reason) {
    auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), reason,
                               [](const ReasonEntry& e, long r) { return e.code < r; });
    if (it != std::end(kReasons) && it->code == reason) return it->name;
    return "MQRC_?";
}

std::string DescribeReason(long reason) {
    return std::to_string(reason) + " (" + ReasonName(reason) + ")";
}

}  // namespace zotcom
