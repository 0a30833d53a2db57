#include "tools/zotcom/qm.h"

#include "tools/zotcom/reasons.h"

namespace zotcom {

int RunQm(const Common&, const QmOptions&) {
    Fail("qm: this build has no queue-manager administration");
    return kExitAdmin;
}

}  // namespace zotcom
