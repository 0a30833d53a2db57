// Cuts a session's link to its server at a chosen point of its next pipeline, for tests of what
// a commit that a break cut off answers.
//
// This program's definition of libpq's PQpipelineSync takes precedence over libpq's (the
// store's code is linked into it) and forwards to it. While a cut is armed, the next pipeline
// sync on any connection cuts that connection, either before the pipeline goes out (its
// statements are still in libpq's buffer, so none of them reaches the server) or once it has
// gone and `committed` holds (seen from another connection: the server has committed, and
// only its answer is lost). The cut puts in place of the connection's socket one whose peer
// has closed, so libpq sees a server that went away, while the real connection stays open:
// the server's backend notices nothing and lives on, as the backend of a client whose network
// was cut does, until something ends it.
//
// Include in exactly one source file of a test program.
#pragma once

#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <dlfcn.h>

namespace zotmq::pgtest {

class LinkCut {
public:
    enum class When { BeforeSending, OnceCommitted };

    // Armed while it lives; one at a time. `committed` is asked (from the thread whose
    // pipeline is cut) until it holds, for at most a minute.
    LinkCut(When when, std::function<bool()> committed = {}) : when_(when), committed_(std::move(committed)) {
        Current().store(this);
    }
    ~LinkCut() {
        Current().store(nullptr);
        if (kept_ >= 0) ::close(kept_);
    }
    LinkCut(const LinkCut&) = delete;
    LinkCut& operator=(const LinkCut&) = delete;

    bool cut() const { return kept_ >= 0; }

    // Called by the definition below around the real pipeline sync.
    static int Sync(PGconn* conn, int (*real)(PGconn*)) {
        LinkCut* c = Current().exchange(nullptr);
        if (c == nullptr) return real(conn);
        if (c->when_ == When::BeforeSending) {
            c->Cut(conn);
            return real(conn);
        }
        const int sent = real(conn);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (c->committed_ && !c->committed_() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        c->Cut(conn);
        return sent;
    }

private:
    void Cut(PGconn* conn) {
        int pair[2];
        const int sock = PQsocket(conn);
        if (sock < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        ::close(pair[1]);
        kept_ = ::dup(sock);  // the real connection, open until this cut ends
        ::dup2(pair[0], sock);
        ::close(pair[0]);
    }

    static std::atomic<LinkCut*>& Current() {
        static std::atomic<LinkCut*> current{nullptr};
        return current;
    }

    When when_;
    std::function<bool()> committed_;
    int kept_ = -1;
};

}  // namespace zotmq::pgtest

extern "C" int PQpipelineSync(PGconn* conn) {
    static auto* real = reinterpret_cast<int (*)(PGconn*)>(dlsym(RTLD_NEXT, "PQpipelineSync"));
    return zotmq::pgtest::LinkCut::Sync(conn, real);
}
