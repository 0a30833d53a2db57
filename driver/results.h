// What the connection's operations answer the framework when they fail: E_FAIL, 0x80004005.
// The framework's interface returns it from some operations as a long and from others as an
// int, and the two are different numbers where long is 64 bits; hosts compare against each.
#pragma once

namespace zotdrv {

// As the operations that answer a long return it (DeclareWait): positive.
inline constexpr long kEFail = 0x80004005L;
// The same 32 bits as the operations that answer an int return them (PutComMessage): negative.
inline constexpr int kEFailAsInt = static_cast<int>(0x80004005U);

}  // namespace zotdrv
