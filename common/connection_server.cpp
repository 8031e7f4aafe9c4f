#include "common/connection_server.h"

#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "common/line_transport.h"
#include "common/sockets.h"

namespace {

constexpr uint32_t kFinishMilliseconds = 5000;
// How often the listener looks whether a waiting connection can be served.
constexpr int64_t kWaitingPoll = 20;

bool isPort(int port) {
    return port >= 0 && port <= 0xFFFF;
}

}  // namespace

std::string dottedAddress(const host::Endpoint& endpoint) {
    const uint32_t a = endpoint.address;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

void Session::loggedOn() {
    const std::lock_guard<std::mutex> hold(server_.mutex_);
    loggedOn_ = true;
}

void ConnectionServer::SetLimits(const ConnectionLimits& limits) {
    const std::lock_guard<std::mutex> hold(mutex_);
    limits_.sessions = std::max(limits.sessions, 1);
    limits_.pending = std::max(limits.pending, 1);
    limits_.pendingPerAddress = std::max(limits.pendingPerAddress, 1);
}

int ConnectionServer::Start(int port) {
    if (listener_)
        return -1;
    Semaphore listening(0);
    port_ = port;
    if (startThread([this, &listening] { return ListenerThread(listening); }, listener_) != 0) {
        listener_.reset();
        return -1;
    }
    (void)listening.wait();
    return port_;
}

int ConnectionServer::ListenerThread(Semaphore& listening) {
    host::SocketHandle listener(isPort(port_) ? openListener(static_cast<uint16_t>(port_.load()))
                                              : host::kNoSocket);
    host::Endpoint local;
    const bool ok = listener.valid() && host::localEndpoint(listener.get(), local) == 0;
    port_ = ok ? local.port : -2;
    // Start returns, and `listening` is gone, once it is released.
    (void)listening.release();
    if (!ok)
        return 0;
    while (!stopRequested()) {
        // With every session taken, new connections wait in the listen backlog; waiting
        // ones are looked at often, as places come free when sessions log on or end.
        const bool full = sessionsFull() || waitingFull();
        const int ready = host::waitSocket(listener.get(), host::kReadable,
                                           waiting_.empty() && !full ? -1 : kWaitingPoll);
        // A wait that fails would fail again at once; spinning on it helps nobody.
        if (stopRequested() || ready < 0)
            break;
        reap(false);
        serveWaiting();
        if (ready == 0 || sessionsFull() || waitingFull())
            continue;
        host::SocketHandle connection(host::acceptConnection(listener.get()));
        if (connection.valid() && !stopRequested())
            admit(std::move(connection));
    }
    waiting_.clear();
    // Every session sees the stop flag within its poll interval.
    reap(true);
    return 0;
}

bool ConnectionServer::sessionsFull() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(sessions_.size()) >= limits_.sessions;
}

bool ConnectionServer::waitingFull() const {
    return static_cast<int>(waiting_.size()) >= limits_.sessions;
}

int ConnectionServer::pendingCount() const {
    return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                          [](const std::unique_ptr<Session>& session) {
                                              return !session->loggedOn_ && !session->evicted_;
                                          }));
}

ConnectionServer::Placement ConnectionServer::place(const host::Endpoint& peer,
                                                    Session*& evict) const {
    evict = nullptr;
    // The pending sessions by address, oldest first within each.
    std::map<uint32_t, std::vector<Session*>> pending;
    int pendingPlaces = 0;
    for (const auto& session : sessions_) {
        if (!session->loggedOn_ && !session->evicted_) {
            pending[session->peer_.address].push_back(session.get());
            ++pendingPlaces;
        }
    }
    const auto waitingFromPeer = std::count_if(
        waiting_.begin(), waiting_.end(),
        [&peer](const Waiting& waiting) { return waiting.peer.address == peer.address; });
    const auto found = pending.find(peer.address);
    const size_t fromPeer = found != pending.end() ? found->second.size() : 0;
    if (static_cast<int>(fromPeer + waitingFromPeer) >= limits_.pendingPerAddress)
        return Placement::Refuse;
    const bool roomForSession = static_cast<int>(sessions_.size()) < limits_.sessions;
    if (pendingPlaces < limits_.pending && waiting_.empty() && roomForSession)
        return Placement::Serve;
    const auto busiest = std::max_element(
        pending.begin(), pending.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (roomForSession && busiest != pending.end() && busiest->second.size() >= 2 &&
        busiest->second.size() > fromPeer) {
        evict = busiest->second.front();
        return Placement::Serve;
    }
    return Placement::Wait;
}

void ConnectionServer::admit(host::SocketHandle connection) {
    host::Endpoint peer;
    if (host::peerEndpoint(connection.get(), peer) != 0)
        return;  // gone already
    std::unique_lock<std::mutex> hold(mutex_);
    Session* evict = nullptr;
    switch (place(peer, evict)) {
        case Placement::Serve:
            serveNew(std::move(connection), peer, evict, hold);
            return;
        case Placement::Wait:
            waiting_.push_back({std::move(connection), peer, std::chrono::steady_clock::now()});
            return;
        case Placement::Refuse:
            break;
    }
    hold.unlock();
    refuseConnection(connection.get(), peer);
}

void ConnectionServer::serveNew(host::SocketHandle connection, const host::Endpoint& peer,
                                Session* evict, std::unique_lock<std::mutex>& hold) {
    try {
        sessions_.push_back(std::make_unique<Session>(*this, connection.get(), peer));
        Session& served = *sessions_.back();
        served.thread_ = std::thread([this, &served] { serve(served); });
        (void)connection.release();  // the session closes it
        if (evict != nullptr) {
            evict->evicted_ = true;
            (void)host::shutdownReceiving(evict->socket_);
        }
        return;
    } catch (const std::exception&) {
        // No memory or no thread for it: it is refused like one beyond the limits.
        if (!sessions_.empty() && !sessions_.back()->thread_.joinable())
            sessions_.pop_back();
    }
    hold.unlock();
    refuseConnection(connection.get(), peer);
    hold.lock();
}

void ConnectionServer::serveWaiting() {
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty()) {
        Waiting& first = waiting_.front();
        if (now - first.since >= kLongestWait) {
            refuseConnection(first.socket.get(), first.peer);
            waiting_.pop_front();
            continue;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        if (static_cast<int>(sessions_.size()) >= limits_.sessions ||
            pendingCount() >= limits_.pending)
            return;
        Waiting next = std::move(first);
        waiting_.pop_front();
        serveNew(std::move(next.socket), next.peer, nullptr, hold);
    }
}

void ConnectionServer::serve(Session& session) {
    try {
        handleConnection(session);
    } catch (const std::bad_alloc&) {
        // The connection ends; the server goes on with the others.
    }
    (void)host::closeSocket(session.socket_);
    session.ended_ = true;
}

void ConnectionServer::reap(bool all) {
    for (;;) {
        std::unique_ptr<Session> ended;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            const auto found = std::find_if(
                sessions_.begin(), sessions_.end(),
                [all](const std::unique_ptr<Session>& session) { return all || session->ended_; });
            if (found == sessions_.end())
                return;
            ended = std::move(*found);
            sessions_.erase(found);
        }
        // Joined outside the lock: a session that is still running takes it to log on.
        if (ended->thread_.joinable())
            ended->thread_.join();
    }
}

int ConnectionServer::Stop(uint32_t limitMilliseconds) {
    stop_ = 1;
    // The listener sees the flag once this connection wakes it; it never serves it.
    if (port_ > 0) {
        host::SocketHandle wakeUp(connectTo("127.0.0.1", static_cast<uint16_t>(port_.load())));
        if (wakeUp.valid())
            (void)sendLine(wakeUp.get(), "quit");
    }
    if (!listener_)
        return -1;
    int exitCode = 0;
    return waitThread(listener_, limitMilliseconds, exitCode);
}

void ConnectionServer::finish() {
    if (Stop(kFinishMilliseconds) == 1) {
        int exitCode = 0;
        (void)waitThread(listener_, exitCode);
    }
}
