#include "bench/module.h"

#include <dlfcn.h>

#include "bench/common.h"
#include "driver/ZOTComMQConnexion.h"

namespace zotbench {
namespace {
using GetConnexionFn = ZOTComMQConnexion* (*)(ZOTComMQConnexion**);
}

Module& Module::Get() {
    static Module module;
    return module;
}

Module::Module() {
    // ZOTBENCH_MODULE overrides; otherwise the module beside the libraries of this build.
    std::string path = EnvOr("ZOTBENCH_MODULE", ProgramDir() + "/../lib/libZOTComDrvMQss.so");
    _Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_Handle == nullptr) {
        const char* e = dlerror();
        _Error = "cannot load " + path + ": " + (e ? e : "?");
        return;
    }
    _GetConnexion = dlsym(_Handle, "get_connexion");
    if (_GetConnexion == nullptr) _Error = "no get_connexion in " + path;
}

ZOTComConnexion* Module::NewConnexion() const {
    if (_GetConnexion == nullptr) return nullptr;
    // The entry hands out a connection object derived from ZOTComConnexion; the host drives
    // it only through that base's virtual interface, as a framework does.
    auto fn = reinterpret_cast<GetConnexionFn>(_GetConnexion);
    ZOTComMQConnexion* out = nullptr;
    ZOTComMQConnexion* made = fn(&out);
    return made != nullptr ? made : out;
}

Connected ConnectModule(const char* qmName, ZOTComMessageFactory* factory) {
    Connected c;
    Module& m = Module::Get();
    if (!m.Ok()) {
        c.error = m.Error();
        return c;
    }
    ZOTComConnexion* conn = m.NewConnexion();
    if (conn == nullptr) {
        c.error = "get_connexion returned no connection";
        return c;
    }
    if (conn->Connect(qmName, factory) != 1) {
        delete conn;
        c.error = std::string("Connect to ") + (qmName ? qmName : "(default)") + " failed";
        return c;
    }
    c.connexion = conn;
    return c;
}

}  // namespace zotbench
