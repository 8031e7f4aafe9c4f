// ConnectionServer: a TCP listener on its own thread that serves its connections one
// after another, on that same thread.
//
// Start opens the listener and answers once it listens (or failed to). The listener
// thread accepts one connection, hands it to handleConnection, closes it when that
// returns, and only then accepts the next; later clients wait in the listen backlog.
// Stop sets the stop flag and wakes the listener with a connection of its own; a
// connection being served is expected to notice the flag (stopRequested) and end.
//
// Thread safety: Start and Stop are called from one controlling thread; the stop flag
// and the port may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/object.h"
#include "common/threads.h"
#include "host/network.h"

class ConnectionServer : public Object {
  public:
    ConnectionServer() = default;
    ~ConnectionServer() override = default;
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Starts the listener thread on `port` of every local address (0: a free port). The
    // port it listens on; -2 when listening failed; -1 when no thread could be started
    // or one is running already.
    [[nodiscard]] int Start(int port);
    // Sets the stop flag, wakes the listener and waits up to `limitMilliseconds` for its
    // thread: 0 when it ended, 1 when it did not end in time, -1 when there is no
    // listener thread.
    [[nodiscard]] int Stop(uint32_t limitMilliseconds);

    // -1 before the first start, the listening port after it, -2 after a failed listen.
    [[nodiscard]] int port() const { return port_; }

  protected:
    // Serves one connection on the listener thread; the socket is closed when it returns.
    virtual void handleConnection(host::Socket socket) = 0;

    [[nodiscard]] bool stopRequested() const { return stop_ != 0; }

    // Stops the server (5000 ms for the listener to end) and, should it still be busy,
    // waits for it without limit: the thread uses the object. The destructor of every
    // derived class calls this first.
    void finish();

  private:
    int ListenerThread(Semaphore& listening);

    std::unique_ptr<ThreadHandle> listener_;
    std::atomic<int> stop_{0};
    std::atomic<int> port_{-1};
};
