// Model queues and the dynamic queues opened from them: MQ's default model queue, which makes
// temporary dynamic queues (deleted when the handle that made them is closed, or at disconnect),
// and the names those queues get from MQOD.DynamicQName.
#pragma once

#include <string>

#include "platform/mqi.h"

namespace zotmq {

// MQ's default model queue, the one model this queue manager has.
inline constexpr const char* kDefaultModelQueue = "SYSTEM.DEFAULT.MODEL.QUEUE";

bool IsModelQueue(const std::string& name);

// The name of a new dynamic queue from DynamicQName `pattern` (blanks trimmed): a trailing `*`
// becomes `unique` (hexadecimal digits), as much of it as fits in 48 characters; a name without
// `*` is taken as it is. MQRC_DYNAMIC_Q_NAME_ERROR for an empty pattern, a `*` anywhere else,
// a prefix longer than 33 characters or a name that breaks MQ's rules.
MQLONG DynamicQueueName(const std::string& pattern, const std::string& unique, std::string* out);

}  // namespace zotmq
