// The module ZOTComDrvMQss loaded the way a host framework loads it: dlopen, then the exported
// get_connexion for each connection object.
#pragma once

#include <string>

#include "platform/ZOTComServices.h"

namespace zotbench {

class Module {
public:
    // Loads the module once per process; later calls return the same one.
    static Module& Get();

    bool Ok() const { return _GetConnexion != nullptr; }
    const std::string& Error() const { return _Error; }

    // A new connection object, owned by the caller (delete it); null on failure.
    ZOTComConnexion* NewConnexion() const;

private:
    Module();
    void* _Handle = nullptr;
    void* _GetConnexion = nullptr;
    std::string _Error;
};

// A connected connection object with a byte-message factory, or the reason it is not there.
struct Connected {
    ZOTComConnexion* connexion = nullptr;
    std::string error;
    explicit operator bool() const { return connexion != nullptr; }
};
Connected ConnectModule(const char* qmName, ZOTComMessageFactory* factory);

}  // namespace zotbench
