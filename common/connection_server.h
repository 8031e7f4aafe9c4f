// ConnectionServer: a TCP listener on its own thread that serves each connection on a
// session thread of its own, within limits.
//
// Start opens the listener and answers once it listens (or failed to). The listener
// thread serves each connection on a session thread of its own (handleConnection; the
// socket is closed when it returns), within limits: at most `sessions` at once (while
// they are all taken, new connections wait in the listen backlog, the longest the system
// allows); at most `pending` of them not logged on yet; at most `pendingPerAddress` of
// those, waiting ones included, from one address, beyond which a new connection is handed
// to refuseConnection and closed at once. When all `pending` places are taken, a
// connection from an address that holds fewer of them than an address holding two or more
// takes the place of that address's oldest one, which is told so (Session::evicted), so
// that a few addresses cannot keep everybody else from logging on; otherwise it waits,
// unserved, for a place to come free (each at most kLongestWait, then it is refused; while
// as many wait as there may be sessions, new ones stay in the backlog): clients that
// connect at once take turns instead of being turned away or made to retry.
//
// Stop sets the stop flag and wakes the listener with a connection of its own; every
// session is expected to notice the flag (stopRequested) and end, and the listener
// thread ends once they all have.
//
// Thread safety: SetLimits, Start and Stop are called from one controlling thread; the
// stop flag and the port may be read from any thread; a Session is used by its own
// session thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/object.h"
#include "common/threads.h"
#include "host/network.h"

struct ConnectionLimits {
    int sessions = 32;          // connections served at once
    int pending = 8;            // of them not logged on yet
    int pendingPerAddress = 3;  // of those from one address
};

// The dotted form of an address ("127.0.0.1"), for logs.
std::string dottedAddress(const host::Endpoint& endpoint);

class ConnectionServer;

// One admitted connection, as its session thread sees it.
class Session {
  public:
    Session(ConnectionServer& server, host::Socket socket, const host::Endpoint& peer)
        : server_(server), socket_(socket), peer_(peer) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] host::Socket socket() const { return socket_; }
    [[nodiscard]] const host::Endpoint& peer() const { return peer_; }
    // The connection has logged on: it no longer counts against the pending limits.
    void loggedOn();
    // Whether the server gave the connection's place to another one: it is to be told so
    // and ended. Its receiving half has been shut, so that a wait to receive ends.
    [[nodiscard]] bool evicted() const { return evicted_; }

  private:
    friend class ConnectionServer;

    ConnectionServer& server_;
    const host::Socket socket_;
    const host::Endpoint peer_;
    bool loggedOn_ = false;  // guarded by the server's mutex
    std::atomic<bool> evicted_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

class ConnectionServer : public Object {
  public:
    // How long a connection waits for a place before it is refused.
    static constexpr std::chrono::milliseconds kLongestWait{30000};

    ConnectionServer() = default;
    ~ConnectionServer() override = default;
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Limits for the connections accepted from now on; each at least 1.
    void SetLimits(const ConnectionLimits& limits);

    // Starts the listener thread on `port` of every local address (0: a free port). The
    // port it listens on; -2 when listening failed; -1 when no thread could be started
    // or one is running already.
    [[nodiscard]] int Start(int port);
    // Sets the stop flag, wakes the listener and waits up to `limitMilliseconds` for its
    // thread, which waits for every session: 0 when it ended, 1 when it did not end in
    // time, -1 when there is no listener thread.
    [[nodiscard]] int Stop(uint32_t limitMilliseconds);

    // -1 before the first start, the listening port after it, -2 after a failed listen.
    [[nodiscard]] int port() const { return port_; }

  protected:
    // Serves one connection on its session thread; the socket is closed when it returns.
    virtual void handleConnection(Session& session) = 0;
    // Tells a connection beyond the limits that it is not served, before it is closed.
    virtual void refuseConnection(host::Socket socket, const host::Endpoint& peer) = 0;

    [[nodiscard]] bool stopRequested() const { return stop_ != 0; }

    // Stops the server (5000 ms for the listener to end) and, should it still be busy,
    // waits for it without limit: the threads use the object. The destructor of every
    // derived class calls this first.
    void finish();

  private:
    friend class Session;

    int ListenerThread(Semaphore& listening);
    // Serves the accepted `connection` on a session thread, or refuses it.
    void admit(host::SocketHandle connection);
    // The body of a session thread.
    void serve(Session& session);
    enum class Placement { Serve, Wait, Refuse };
    // Where a new connection from `peer` goes; Serve with `evict` set to the session whose
    // place it takes when the pending places are all taken. Under mutex_.
    [[nodiscard]] Placement place(const host::Endpoint& peer, Session*& evict) const;
    // Serves `connection` on a new session thread (taking the place of `evict`, when
    // given), or refuses it when no thread can be had. Under mutex_ (`hold`).
    void serveNew(host::SocketHandle connection, const host::Endpoint& peer, Session* evict,
                  std::unique_lock<std::mutex>& hold);
    // Serves the waiting connections that a place has come free for, oldest first, and
    // refuses those that waited too long.
    void serveWaiting();
    // The pending places taken now. Under mutex_.
    [[nodiscard]] int pendingCount() const;
    // Whether every session is taken, or as many connections wait as there may be
    // sessions: either way new connections are left in the listen backlog.
    [[nodiscard]] bool sessionsFull();
    [[nodiscard]] bool waitingFull() const;
    // Joins the session threads that have ended (all of them with `all`, waiting).
    void reap(bool all);

    std::unique_ptr<ThreadHandle> listener_;
    std::atomic<int> stop_{0};
    std::atomic<int> port_{-1};
    ConnectionLimits limits_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Session>> sessions_;  // guarded by mutex_

    // A connection accepted and waiting for a place; the listener thread's own.
    struct Waiting {
        host::SocketHandle socket;
        host::Endpoint peer;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Waiting> waiting_;
};
