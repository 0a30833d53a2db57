/*
 * Recognises the one model queue and turns a DynamicQName pattern into a checked queue name, which
 * reaches `out` only on success.
 */
#include "qmgr/dynamic.h"

#include "qmgr/names.h"

namespace zotmq {

namespace {
// MQ's limit for the characters before the `*`.
constexpr size_t kMaxPrefix = 33;
}  // namespace

bool IsModelQueue(const std::string& name) { return name == kDefaultModelQueue; }

MQLONG DynamicQueueName(const std::string& pattern, const std::string& unique, std::string* out) {
    const size_t star = pattern.find('*');
    std::string name = pattern;
    if (star != std::string::npos) {
        if (star + 1 != pattern.size() || star == 0 || star > kMaxPrefix) {
            return MQRC_DYNAMIC_Q_NAME_ERROR;
        }
        // The prefix takes at most 33 of the 48 characters, so at least 15 stay for `unique`:
        // `APP.*` leaves room for 44.
        name = pattern.substr(0, star) +
               unique.substr(0, static_cast<size_t>(MQ_Q_NAME_LENGTH) - star);
    }
    if (name.empty() || !IsValidMqName(name) || IsModelQueue(name)) {
        return MQRC_DYNAMIC_Q_NAME_ERROR;
    }
    *out = std::move(name);
    return MQRC_NONE;
}

}  // namespace zotmq
