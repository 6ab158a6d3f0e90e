// The provider client: libcurl's multi interface driven from an event loop's io_context (one
// client per loop thread, each with its own multi handle and pool). curl tells
// us which sockets to watch and when its timer is due; we wait for those with Asio and hand each
// readiness back to curl_multi_socket_action. Connections are pooled by the multi handle and easy
// handles are reused, so a call to a provider already used costs no new connection.
#include "proxy/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proxy/client_loop.hpp"
#include "proxy/sockets.hpp"

namespace tollvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

ClientSettings& settings_storage() {
    static ClientSettings settings;
    return settings;
}

std::once_flag curl_global_once;

class Client;

thread_local asio::io_context* t_loop = nullptr;
thread_local Client* t_client = nullptr;

}  // namespace

void configure_client(const ClientSettings& settings) {
    settings_storage() = settings;
}
const ClientSettings& client_settings() {
    return settings_storage();
}

namespace detail {

/// One call as curl and its awaiting route see it.
struct TransferState : std::enable_shared_from_this<TransferState> {
    enum class Phase { pending, connecting, sending, waiting, done };

    TransferState(asio::io_context& io, Client* owner) : client(owner), signal(io) {}

    Client* client;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    UpstreamRequest request;
    /// The whole request has been handed to the connection: from here the provider may serve it.
    /// curl sends the body itself (with the head, when it is small), so this is learnt from its
    /// upload counter: when the call ends, or when a send time-out is due.
    bool request_sent = false;
    /// Body bytes curl had sent when last looked at.
    curl_off_t uploaded = 0;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    Phase phase = Phase::pending;
    Clock::time_point last_activity = Clock::now();
    asio::steady_timer signal;  // wakes the awaiting route

    unsigned status = 0;
    HeaderList headers;
    bool head_ready = false;
    std::string buffer;
    bool finished = false;
    bool paused = false;
    bool cancelled = false;
    bool in_multi = false;
    bool released = false;
    std::optional<std::string> error;

    void wake() { signal.cancel(); }
    void touch() { last_activity = Clock::now(); }
    /// Reads curl's upload counter while the call holds its handle: progress counts as
    /// activity, and the whole body gone sets request_sent and moves on to waiting.
    void note_upload();
    std::chrono::milliseconds limit() const;
    void enter(Phase next);
    /// The time-outs curl does not enforce itself, looked at by the client's sweep.
    void check_deadline(Clock::time_point now);
    void fail(std::string message);
    void complete(CURLcode result);
    awaitable<void> wait();
};

}  // namespace detail

using detail::TransferState;

namespace {

// ---- The client of one event loop -------------------------------------------------------------

class Client {
  public:
    explicit Client(asio::io_context& io) : io_(io), timer_(io), sweep_(io) {
        std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        const ClientSettings& s = client_settings();
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::on_socket_change);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::on_timer_change);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, s.max_connections);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, s.max_idle_connections);
    }

    ~Client() {
        *alive_ = false;
        closing_ = true;
        std::vector<TransferState*> active(active_.begin(), active_.end());
        for (TransferState* state : active) {
            state->fail("the client was closed");
            detach(*state);
            state->client = nullptr;
        }
        curl_multi_cleanup(multi_);
        for (auto& [fd, watch] : sockets_) {
            watch->alive = false;
            watch->socket.forget();
        }
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
    }

    asio::io_context& io() { return io_; }

    void begin(TransferState& state);
    void detach(TransferState& state);

  private:
    struct SocketWatch {
        SocketWatch(asio::io_context& io, curl_socket_t fd) : socket(io, fd), fd(fd) {}
        detail::CurlSocketWatch socket;
        curl_socket_t fd;
        int wanted = 0;
        bool reading = false;
        bool writing = false;
        bool alive = true;
    };

    static int on_socket_change(CURL*, curl_socket_t fd, int what, void* self, void*);
    static int on_timer_change(CURLM*, long timeout_ms, void* self);
    static int on_close_socket(void* self, curl_socket_t fd);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void wait_for(const std::shared_ptr<SocketWatch>& watch, bool for_read);
    void act(curl_socket_t fd, int flags);
    void collect_done();
    void arm_curl_timer(Clock::time_point due);
    void sweep_soon();
    void sweep();

    asio::io_context& io_;
    /// curl's own timer. It is only moved earlier, never later: when it fires before curl's
    /// latest due time it is set again, so that curl's frequent "later" changes cost nothing.
    asio::steady_timer timer_;
    Clock::time_point curl_due_ = Clock::time_point::max();
    Clock::time_point timer_at_ = Clock::time_point::max();
    /// Looks at the time-outs of every call in flight now and then, while there are any: one
    /// timer for the client instead of one re-armed per call and phase.
    asio::steady_timer sweep_;
    bool sweeping_ = false;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_set<TransferState*> active_;
    std::vector<CURL*> spare_;
    bool closing_ = false;
    /// False once the client is gone; actions posted to the loop check it before they run.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Client& client() {
    if (t_client == nullptr) {
        if (t_loop == nullptr) throw std::logic_error("no event loop bound to this thread");
        t_client = new Client(*t_loop);
    }
    return *t_client;
}

int Client::on_socket_change(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<Client*>(self_ptr);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        // The connection goes back to the pool: its watch stays registered for the next call
        // over it, and ends only when curl closes the socket (on_close_socket).
        if (it != self->sockets_.end()) it->second->wanted = 0;
        return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (it == self->sockets_.end()) {
        try {
            watch = std::make_shared<SocketWatch>(self->io_, fd);
        } catch (const std::exception&) {
            return -1;  // curl fails this transfer; nothing may be thrown through it
        }
        self->sockets_.emplace(fd, watch);
    } else {
        watch = it->second;
    }
    watch->wanted = what;
    self->arm(watch);
    return 0;
}

int Client::on_timer_change(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Client*>(self_ptr);
    if (timeout_ms < 0) {
        // Left armed: when it fires it finds nothing due.
        self->curl_due_ = Clock::time_point::max();
        return 0;
    }
    if (timeout_ms == 0) {
        // "At once" comes many times per call; a posted action spares arming the timer (a system
        // call each time). A timer still armed for later only gives curl a spare timeout call.
        self->curl_due_ = Clock::time_point::max();
        asio::post(self->io_, [self, alive = self->alive_] {
            if (*alive) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    self->curl_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (self->curl_due_ < self->timer_at_) self->arm_curl_timer(self->curl_due_);
    return 0;
}

void Client::arm_curl_timer(Clock::time_point due) {
    timer_at_ = due;
    timer_.expires_at(due);
    timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (ec || !*alive) return;
        timer_at_ = Clock::time_point::max();
        if (curl_due_ == Clock::time_point::max()) return;
        if (Clock::now() < curl_due_) {
            arm_curl_timer(curl_due_);  // curl's due time moved later since
            return;
        }
        curl_due_ = Clock::time_point::max();
        act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void Client::sweep_soon() {
    if (sweeping_ || closing_ || active_.empty()) return;
    sweeping_ = true;
    // A quarter of the shortest limit, so that a time-out is seen at most that much late.
    const ClientSettings& s = client_settings();
    auto shortest = std::min({s.connect_timeout * 2, s.write_timeout, s.read_timeout,
                              s.pool_timeout});
    auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                      std::chrono::milliseconds(1000));
    sweep_.expires_after(tick);
    sweep_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (!*alive) return;
        sweeping_ = false;
        if (ec) return;
        sweep();
        sweep_soon();
    });
}

void Client::sweep() {
    // A call that fails leaves the set: walk a copy, and skip those already gone.
    std::vector<std::weak_ptr<TransferState>> calls;
    calls.reserve(active_.size());
    for (TransferState* state : active_) calls.push_back(state->weak_from_this());
    const Clock::time_point now = Clock::now();
    for (auto& weak : calls) {
        if (auto state = weak.lock()) state->check_deadline(now);
    }
}

int Client::on_close_socket(void* self_ptr, curl_socket_t fd) {
    auto* self = static_cast<Client*>(self_ptr);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
        it->second->alive = false;
        it->second->socket.forget();
        self->sockets_.erase(it);
    }
    return detail::close_curl_socket(fd);
}

void Client::arm(const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) wait_for(watch, true);
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) wait_for(watch, false);
}

// The reactor reports readiness by edges, and curl may leave data unread; a socket that is ready
// already is therefore handed to curl at once instead of waiting for an edge that may not come.
void Client::wait_for(const std::shared_ptr<SocketWatch>& watch, bool for_read) {
    (for_read ? watch->reading : watch->writing) = true;
    auto resume = [this, watch, for_read](boost::system::error_code ec) {
        (for_read ? watch->reading : watch->writing) = false;
        if (!watch->alive || ec == asio::error::operation_aborted) return;
        int want = for_read ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((watch->wanted & want) == 0) return;
        act(watch->fd, for_read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (watch->alive) arm(watch);
    };
    if (watch->socket.ready_now(for_read)) {
        asio::post(io_, [resume] { resume({}); });
        return;
    }
    watch->socket.async_wait(for_read, resume);
}

void Client::act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    // A request sent in this action starts its wait for the answer now.
    for (TransferState* state : active_) {
        if (state->phase == TransferState::Phase::sending) state->note_upload();
    }
    collect_done();
}

void Client::collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        TransferState* state = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &state);
        CURLcode result = message->data.result;
        if (state != nullptr) state->complete(result);
    }
}

// ---- curl callbacks of one transfer -------------------------------------------------------------

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    state->touch();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new head: an interim 1xx head before it is forgotten.
        state->headers.clear();
        std::size_t space = line.find(' ');
        state->status =
            space == std::string_view::npos
                ? 0
                : static_cast<unsigned>(std::atoi(std::string(line.substr(space + 1, 3)).c_str()));
        return length;
    }
    if (line.empty()) {
        if (state->status >= 200 && !state->head_ready) {
            state->head_ready = true;
            state->enter(TransferState::Phase::waiting);
            state->wake();
        }
        return length;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    state->headers.emplace_back(std::string(name), std::string(value));
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    std::size_t length = size * count;
    state->touch();
    if (!state->head_ready) {
        state->head_ready = true;
        state->wake();
    }
    if (!state->buffer.empty() && state->buffer.size() + length > client_settings().max_buffered) {
        // The route has not taken what came before: hold the provider until it does.
        state->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    state->buffer.append(data, length);
    state->wake();
    return length;
}

int on_sockopt(void* user, curl_socket_t, curlsocktype purpose) {
    auto* state = static_cast<TransferState*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && state->phase == TransferState::Phase::pending) {
        state->enter(TransferState::Phase::connecting);
    }
    return CURL_SOCKOPT_OK;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* state = static_cast<TransferState*>(user);
    // Also on a second attempt over a fresh connection, after a pooled one turned out dead.
    state->request_sent = state->request.payload().empty();
    state->uploaded = 0;
    state->enter(state->request.payload().empty() ? TransferState::Phase::waiting
                                                  : TransferState::Phase::sending);
    return CURL_PREREQFUNC_OK;
}

void Client::begin(TransferState& state) {
    const ClientSettings& s = client_settings();
    CURL* easy = nullptr;
    if (!spare_.empty()) {
        easy = spare_.back();
        spare_.pop_back();
        curl_easy_reset(easy);
    } else {
        easy = curl_easy_init();
    }
    if (easy == nullptr) {
        state.fail("cannot create a transfer");
        return;
    }
    state.easy = easy;
    UpstreamRequest& request = state.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &state);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(s.keepalive_expiry.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &state);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &state);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Client::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

    // Exactly the route's headers: curl's own Accept and Expect are switched off.
    curl_slist* list = nullptr;
    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        if (value.empty()) line = name + ";";
        list = curl_slist_append(list, line.c_str());
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        has_accept = has_accept || lower == "accept";
    }
    if (!has_accept) list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    state.header_list = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // The body is handed over in place (the state keeps it until the call ends): curl then
        // sends a small one with the head in one write, one packet instead of two, and sends
        // it again by itself when a pooled connection turns out dead.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.payload().size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.payload().data());
        if (request.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        state.fail("cannot start the transfer");
        return;
    }
    state.in_multi = true;
    active_.insert(&state);
    state.touch();
    sweep_soon();
    // curl asks for "at once" as the handle is added: the request goes out now, in this turn of
    // the loop, rather than in the next one (the action posted for it then finds nothing due).
    act(CURL_SOCKET_TIMEOUT, 0);
}

void Client::detach(TransferState& state) {
    if (state.in_multi) {
        curl_multi_remove_handle(multi_, state.easy);
        state.in_multi = false;
    }
    active_.erase(&state);
    if (state.easy != nullptr) {
        if (!closing_ && spare_.size() < 64) {
            spare_.push_back(state.easy);
        } else {
            curl_easy_cleanup(state.easy);
        }
        state.easy = nullptr;
    }
    if (state.header_list != nullptr) {
        curl_slist_free_all(state.header_list);
        state.header_list = nullptr;
    }
}

}  // namespace

// ---- TransferState
// ----------------------------------------------------------------------------------

namespace detail {

std::chrono::milliseconds TransferState::limit() const {
    const ClientSettings& s = client_settings();
    switch (phase) {
        case Phase::pending:
            return s.pool_timeout;
        case Phase::connecting:
            // curl enforces the connect time-out itself; this only guards against a stall.
            return s.connect_timeout * 2;
        case Phase::sending:
            return s.write_timeout;
        case Phase::waiting:
        case Phase::done:
            return s.read_timeout;
    }
    return s.read_timeout;
}

void TransferState::enter(Phase next) {
    if (phase == Phase::done || phase == next) return;
    phase = next;
    touch();
}

void TransferState::note_upload() {
    if (request_sent || easy == nullptr || request.payload().empty())
        return;  // empty: see on_prereq
    curl_off_t up = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up) != CURLE_OK) return;
    if (up > uploaded) {
        uploaded = up;
        touch();
    }
    if (up >= static_cast<curl_off_t>(request.payload().size())) {
        request_sent = true;
        enter(Phase::waiting);
    }
}

void TransferState::check_deadline(Clock::time_point now) {
    if (phase == Phase::done || !in_multi) return;
    if (phase == Phase::sending) note_upload();
    if (paused) {
        // Held for a slow tool: the provider is not the one late.
        touch();
        return;
    }
    if (now < last_activity + limit()) return;
    switch (phase) {
        case Phase::pending:
            fail("timed out waiting for a free connection to the provider");
            break;
        case Phase::connecting:
            fail("timed out connecting to the provider");
            break;
        case Phase::sending:
            fail("timed out sending the request");
            break;
        default:
            fail("timed out waiting for the provider's answer");
            break;
    }
}

void TransferState::fail(std::string message) {
    if (phase == Phase::done) return;
    note_upload();
    phase = Phase::done;
    error = std::move(message);
    if (in_multi && client != nullptr) static_cast<Client*>(client)->detach(*this);
    wake();
}

void TransferState::complete(CURLcode result) {
    if (phase == Phase::done) return;
    note_upload();
    phase = Phase::done;
    if (result == CURLE_OK) {
        finished = true;
        if (!head_ready) error = "the provider sent no answer";
    } else {
        error = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
    }
    // Done: the connection goes back to the pool at once.
    if (client != nullptr) static_cast<Client*>(client)->detach(*this);
    wake();
}

awaitable<void> TransferState::wait() {
    signal.expires_at(Clock::time_point::max());
    co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace detail

// ---- Transfer
// ---------------------------------------------------------------------------------------

Transfer::Transfer(std::shared_ptr<detail::TransferState> state) : state_(std::move(state)) {}

Transfer::~Transfer() {
    release();
}

awaitable<void> Transfer::head() {
    TransferState& s = *state_;
    for (;;) {
        if (s.cancelled) throw ClientGone();
        if (s.head_ready) co_return;
        using Stage = UpstreamError::Stage;
        Stage stage = s.request_sent ? Stage::unanswered : Stage::unsent;
        if (s.error) throw UpstreamError(*s.error, stage);
        if (s.released) throw UpstreamError("the call was released", stage);
        co_await s.wait();
    }
}

unsigned Transfer::status() const {
    return state_->status;
}
const HeaderList& Transfer::headers() const {
    return state_->headers;
}

awaitable<bool> Transfer::next_chunk(std::string& out) {
    TransferState& s = *state_;
    for (;;) {
        if (s.cancelled) throw ClientGone();
        if (!s.buffer.empty()) {
            out.swap(s.buffer);
            s.buffer.clear();
            if (s.paused && s.easy != nullptr && s.in_multi) {
                s.paused = false;
                s.touch();
                curl_easy_pause(s.easy, CURLPAUSE_CONT);
            }
            co_return true;
        }
        if (s.error) throw UpstreamError(*s.error, UpstreamError::Stage::answer_cut);
        if (s.finished || s.released) {
            out.clear();
            co_return false;
        }
        co_await s.wait();
    }
}

awaitable<std::string> Transfer::read_all() {
    std::string all, piece;
    while (co_await next_chunk(piece)) {
        if (all.empty()) {
            all.swap(piece);
        } else {
            all += piece;
        }
    }
    co_return all;
}

void Transfer::cancel() {
    state_->cancelled = true;
    state_->wake();
}

void Transfer::release() {
    TransferState& s = *state_;
    if (s.released) return;
    s.released = true;
    s.phase = detail::TransferState::Phase::done;
    try {
        if (s.client != nullptr && t_client == s.client) static_cast<Client*>(s.client)->detach(s);
    } catch (...) {
    }
    s.wake();
}

bool Transfer::released() const {
    return state_->released;
}

std::unique_ptr<Transfer> start_transfer(UpstreamRequest request) {
    Client& c = client();
    auto state = std::make_shared<TransferState>(c.io(), &c);
    state->request = std::move(request);
    c.begin(*state);
    return std::make_unique<Transfer>(std::move(state));
}

awaitable<UpstreamReply> fetch(UpstreamRequest request) {
    auto transfer = start_transfer(std::move(request));
    co_await transfer->head();
    UpstreamReply reply;
    reply.body = co_await transfer->read_all();
    reply.status = transfer->status();
    reply.headers = transfer->headers();
    co_return reply;
}

// ---- Binding to the loop
// ---------------------------------------------------------------------------

namespace detail {

void bind_client_loop(asio::io_context& io) {
    t_loop = &io;
}

void close_client() {
    delete t_client;
    t_client = nullptr;
}

}  // namespace detail

}  // namespace tollvane::proxy
