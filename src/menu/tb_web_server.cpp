#include "menu/tb_web_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/tb_syslog.hpp"
#include "menu/tb_menu_server.hpp"
#include "menu/tb_web_path.hpp"
#include "net/tb_network.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The listener's queue of connections not yet taken.
constexpr int listen_backlog = 64;

class session;

// The web server's one state record. The io_context has no thread of its
// own: the task polls it, so every handler runs on the system thread
// under tamber_mutex.
struct web_server {
    tb_id device;
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::array<std::shared_ptr<session>, tb_web_server_sessions> sessions;
    std::string root; // real path of the panel's folder, without a final "/"
    std::uint32_t generation = 0;
    std::uint16_t bound_port = 0;
};

web_server server;

bool link_send(std::uint32_t handle, std::string_view object);
void link_close(std::uint32_t handle, tb_menu_server_end why);
std::string_view link_peer(std::uint32_t handle, std::array<char, tb_menu_server_ip_size> &text);

constexpr tb_menu_server_link menu_link = {
    .send = link_send,
    .close = link_close,
    .peer = link_peer,
};

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The file a resolved path names below the folder: its real path, which
// must stay inside the folder (a link may not lead out), and a regular
// file. Empty when there is none.
std::string file_below_root(std::string_view relative) {
    const std::string joined = server.root + "/" + std::string(relative);
    std::array<char, PATH_MAX> real{};
    if (!::realpath(joined.c_str(), real.data()))
        return {};
    const std::string_view found = real.data();
    if (found.size() <= server.root.size() || found.substr(0, server.root.size()) != server.root ||
        found[server.root.size()] != '/')
        return {};
    struct stat info {};
    if (::stat(real.data(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    return std::string(found);
}

// The layer under a menu client's WebSocket. While the client is in the
// table, what the WebSocket writes (the messages of a tick, a pong) is
// gathered here and handed to the socket in one call after the tick's
// poll, not in one system call and segment train per message. Before that
// (the handshake) and once the client is ending (the close frame), writes
// go straight through, after anything still gathered.
class gathered_stream {
  public:
    using executor_type = beast::tcp_stream::executor_type;

    explicit gathered_stream(beast::tcp_stream &&next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    beast::tcp_stream &next_layer() { return next_; }
    std::size_t pending() const { return pending_.size() - sent_; }

    void gather(bool on) { gathering_ = on; }

    // Hands what was gathered to the socket, as much as it takes now.
    // False when the socket failed.
    bool flush() {
        if (!gathering_ || pending() == 0)
            return true;
        tcp::socket &socket = next_.socket();
        error_code ec;
        if (!socket.non_blocking())
            socket.non_blocking(true, ec);
        const std::size_t n =
            socket.write_some(asio::buffer(pending_.data() + sent_, pending()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return true;
        if (ec)
            return false;
        sent_ += n;
        if (sent_ == pending_.size()) {
            pending_.clear();
            sent_ = 0;
        }
        return true;
    }

    template <typename Buffers, typename Handler>
    auto async_read_some(const Buffers &buffers, Handler &&handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler>
    auto async_write_some(const Buffers &buffers, Handler &&handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto done, const Buffers &data) { write(std::move(done), data); }, handler,
            buffers);
    }

    // Sends what is still gathered, then calls done.
    template <typename Done> void drain(Done done) {
        gathering_ = false;
        if (pending() == 0)
            return done(error_code{});
        asio::async_write(next_, asio::buffer(pending_.data() + sent_, pending()),
                          [this, done = std::move(done)](error_code ec, std::size_t) mutable {
                              pending_.clear();
                              sent_ = 0;
                              done(ec);
                          });
    }

  private:
    template <typename Done, typename Buffers> void write(Done done, const Buffers &data) {
        const std::size_t n = asio::buffer_size(data);
        if (gathering_) {
            append(data);
            asio::post(next_.get_executor(),
                       beast::bind_front_handler(std::move(done), error_code{}, n));
            return;
        }
        if (pending() == 0)
            return next_.async_write_some(data, std::move(done));
        append(data);
        drain([n, done = std::move(done)](error_code ec) mutable { done(ec, ec ? 0 : n); });
    }

    template <typename Buffers> void append(const Buffers &data) {
        for (const auto buffer : beast::buffers_range_ref(data))
            pending_.append(static_cast<const char *>(buffer.data()), buffer.size());
    }

    beast::tcp_stream next_;
    std::string pending_;
    std::size_t sent_ = 0; // of pending_, taken by the socket
    bool gathering_ = false;
};

// The WebSocket's teardown after a close: what is gathered goes first.
template <typename Handler>
void async_teardown(beast::role_type role, gathered_stream &stream, Handler &&handler) {
    stream.drain([role, &stream, handler = std::forward<Handler>(handler)](error_code) mutable {
        beast::async_teardown(role, stream.next_layer(), std::move(handler));
    });
}

// One connection: HTTP requests until it is upgraded to a WebSocket on the
// menu path, then a menu client.
class session : public std::enable_shared_from_this<session> {
  public:
    enum class phase : std::uint8_t {
        http,      // reading requests, answering with files
        handshake, // the WebSocket handshake is under way
        offering,  // upgraded; the menu server has not taken it yet
        menu,      // a menu client (placed, or waiting for a slot)
    };

    session(tcp::socket socket, std::uint32_t handle)
        : stream_(std::move(socket)), handle_(handle) {
        error_code ec;
        const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
        if (!ec && peer.address().is_v4()) {
            const std::string text = peer.address().to_v4().to_string(ec);
            if (!ec && text.size() < peer_.size())
                std::copy(text.begin(), text.end(), peer_.begin());
        }
    }

    std::uint32_t handle() const { return handle_; }
    phase state() const { return phase_; }
    std::string_view peer() const { return peer_.data(); }

    void start() { read_request(); }

    // The menu server took the session: messages may come now.
    void offered() {
        phase_ = phase::menu;
        ws_->next_layer().gather(true);
        read_message();
    }

    // A message waits to be handled: the client is there.
    bool has_line() const { return held_.has_value(); }

    // The line of the message that waits to be handled, if any; the next
    // message is read once it is taken.
    std::optional<std::string> take_line() {
        if (!held_)
            return std::nullopt;
        std::optional<std::string> line = std::move(held_);
        held_.reset();
        read_message();
        return line;
    }

    bool send(std::string_view object) {
        if (closed_ || phase_ != phase::menu)
            return false;
        if (stuck_ || backlog() + object.size() > tb_web_server_backlog_max)
            return false;
        out_.emplace_back(object);
        out_bytes_ += object.size();
        if (!writing_)
            write_next();
        return true;
    }

    // Called after the connections were polled: what the tick gathered is
    // handed to the socket, and what the socket did not take then counts
    // against the menu client's bound, as on TCP.
    void settle() {
        if (closed_ || ending_)
            return;
        if (!ws_->next_layer().flush())
            return fail();
        stuck_ = backlog() > tb_menu_server_backlog_max;
    }

    // Ends the connection at once; handlers still under way see an error
    // and find the session closed.
    void close() {
        if (closed_)
            return;
        closed_ = true;
        out_.clear();
        out_bytes_ = 0;
        held_.reset();
        tcp::socket &socket = ws_ ? beast::get_lowest_layer(*ws_).socket() : stream_.socket();
        error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    // Ends a WebSocket with a close frame that tells the panel why, after
    // the message being written; the connection goes once the panel
    // answers, or after tb_web_server_close_ms. Without a WebSocket it
    // ends at once. Nothing of the session reaches the menu server after.
    void end(websocket::close_code code, std::string_view reason) {
        if (closed_ || ending_)
            return;
        if (!ws_ || (phase_ != phase::offering && phase_ != phase::menu))
            return close();
        ending_.emplace(code, beast::string_view(reason.data(), reason.size()));
        held_.reset();
        while (out_.size() > (writing_ ? 1u : 0u))
            out_.pop_back();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::milliseconds(tb_web_server_close_ms);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_->set_option(timeout);
        // The session leaves the table, so no tick hands over what it
        // gathered: that goes with the close frame, first.
        ws_->next_layer().gather(false);
        if (!writing_)
            send_close();
    }

  private:
    void read_request() {
        parser_.emplace();
        parser_->header_limit(tb_web_server_header_max);
        parser_->body_limit(0); // GET and HEAD carry no body
        stream_.expires_after(std::chrono::milliseconds(tb_web_server_idle_ms));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(error_code ec) {
        if (closed_)
            return;
        if (ec)
            return fail();
        auto &request = parser_->get();
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(request)) {
            const auto field = [&](http::field name) {
                const auto value = request[name];
                return std::string_view(value.data(), value.size());
            };
            if (!tb_web_path_origin_allowed(field(http::field::origin), field(http::field::host)))
                return answer(http::status::forbidden, request.version(), false);
            if (path == tb_web_server_menu_path)
                return upgrade();
            return answer(http::status::not_found, request.version(), false);
        }
        const bool head = request.method() == http::verb::head;
        if (!head && request.method() != http::verb::get)
            return answer(http::status::method_not_allowed, request.version(),
                          request.keep_alive());
        const tb_web_path resolved = tb_web_path_resolve(target);
        if (resolved.status == tb_web_path_status::bad_request)
            return answer(http::status::bad_request, request.version(), false);
        const std::string file =
            resolved.status == tb_web_path_status::ok ? file_below_root(resolved.relative) : "";
        http::file_body::value_type body;
        if (!file.empty())
            body.open(file.c_str(), beast::file_mode::scan, ec);
        if (file.empty() || ec)
            return answer(http::status::not_found, request.version(), request.keep_alive());
        const std::uint64_t size = body.size();
        if (head) {
            auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok,
                                                                               request.version());
            headers(*response, resolved.mime, request.keep_alive());
            response->content_length(size);
            return write(response);
        }
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, request.version()));
        headers(*response, resolved.mime, request.keep_alive());
        response->content_length(size);
        write(response);
    }

    template <typename Response>
    static void headers(Response &response, std::string_view mime, bool keep_alive) {
        response.set(http::field::content_type, beast::string_view(mime.data(), mime.size()));
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "no-cache");
        response.keep_alive(keep_alive);
    }

    void answer(http::status status, unsigned version, bool keep_alive) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        headers(*response, "text/plain; charset=utf-8", keep_alive);
        if (status == http::status::method_not_allowed)
            response->set(http::field::allow, "GET, HEAD");
        response->body() = std::string(http::obsolete_reason(status)) + "\n";
        response->prepare_payload();
        write(response);
    }

    template <typename Response> void write(const std::shared_ptr<Response> &response) {
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](error_code ec, std::size_t) {
                              if (self->closed_)
                                  return;
                              if (ec || response->need_eof())
                                  return self->fail();
                              self->read_request();
                          });
    }

    void upgrade() {
        phase_ = phase::handshake;
        // The WebSocket keeps time on its own: a handshake must end within
        // its timeout; an idle menu client is the keep-alive probe's matter.
        stream_.expires_never();
        ws_.emplace(std::move(stream_));
        ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_->read_message_max(tb_web_server_message_max);
        ws_->text(true);
        ws_->async_accept(parser_->release(), [self = shared_from_this()](error_code ec) {
            if (self->closed_)
                return;
            if (ec)
                return self->fail();
            self->phase_ = phase::offering;
        });
    }

    // Messages not yet written and bytes the socket has not taken.
    std::size_t backlog() const { return out_bytes_ + (ws_ ? ws_->next_layer().pending() : 0); }

    void send_close() {
        ws_->async_close(*ending_, [self = shared_from_this()](error_code) { self->close(); });
    }

    void read_message() {
        if (closed_ || ending_)
            return;
        ws_->async_read(message_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->closed_ || self->ending_)
                return;
            // Too long, malformed or binary: this client goes, no other.
            if (ec || !self->ws_->got_text())
                return self->fail();
            self->held_ = beast::buffers_to_string(self->message_.data());
            self->message_.consume(self->message_.size());
        });
    }

    void write_next() {
        writing_ = true;
        ws_->async_write(asio::buffer(out_.front()),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (self->closed_)
                                 return;
                             if (self->ending_)
                                 return self->send_close();
                             if (ec)
                                 return self->fail();
                             self->out_bytes_ -= self->out_.front().size();
                             self->out_.pop_front();
                             if (!self->out_.empty())
                                 self->write_next();
                         });
    }

    // The connection failed or the client left: the menu server hears of
    // it, the slot of the table is freed.
    void fail();

    beast::tcp_stream stream_;
    std::optional<websocket::stream<gathered_stream>> ws_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer message_;
    std::optional<std::string> held_;
    std::deque<std::string> out_;
    std::size_t out_bytes_ = 0;
    bool stuck_ = false;
    bool writing_ = false;
    bool closed_ = false;
    std::optional<websocket::close_reason> ending_;
    phase phase_ = phase::http;
    std::uint32_t handle_;
    std::array<char, tb_menu_server_ip_size> peer_{};
};

std::shared_ptr<session> *find_session(std::uint32_t handle) {
    auto &entry = server.sessions[handle % tb_web_server_sessions];
    return entry && entry->handle() == handle ? &entry : nullptr;
}

void session::fail() {
    auto *entry = find_session(handle_);
    const bool menu = phase_ == phase::menu;
    close();
    if (entry)
        entry->reset();
    if (menu)
        tb_menu_server_link_closed(menu_link, handle_);
}

bool link_send(std::uint32_t handle, std::string_view object) {
    auto *entry = find_session(handle);
    return entry && (*entry)->send(object);
}

void link_close(std::uint32_t handle, tb_menu_server_end why) {
    auto *entry = find_session(handle);
    if (!entry)
        return;
    switch (why) {
    case tb_menu_server_end::replaced:
        (*entry)->end(static_cast<websocket::close_code>(tb_web_server_close_replaced), "replaced");
        break;
    case tb_menu_server_end::full:
        (*entry)->end(static_cast<websocket::close_code>(tb_web_server_close_full), "full");
        break;
    case tb_menu_server_end::ended:
        (*entry)->close();
        break;
    }
    entry->reset();
}

std::string_view link_peer(std::uint32_t handle, std::array<char, tb_menu_server_ip_size> &text) {
    text.fill('\0');
    if (auto *entry = find_session(handle)) {
        const std::string_view peer = (*entry)->peer();
        std::copy_n(peer.begin(), std::min(peer.size(), text.size() - 1), text.begin());
    }
    return text.data();
}

void accept_next() {
    server.acceptor->async_accept([](error_code ec, tcp::socket socket) {
        if (!server.acceptor || !server.acceptor->is_open())
            return;
        if (!ec) {
            set_cloexec(socket.native_handle());
            socket.set_option(tcp::no_delay(true), ec);
            const auto free = std::find(server.sessions.begin(), server.sessions.end(), nullptr);
            if (free == server.sessions.end()) {
                socket.close(ec); // every place taken: this one is refused
            } else {
                const auto index = static_cast<std::uint32_t>(free - server.sessions.begin());
                ++server.generation;
                const std::uint32_t handle =
                    static_cast<std::uint32_t>(server.generation * tb_web_server_sessions) + index;
                *free = std::make_shared<session>(std::move(socket), handle);
                (*free)->start();
            }
        }
        accept_next();
    });
}

// Upgraded sessions are offered to the menu server, and each menu client's
// waiting message is handled while the transmit ring has room; until then
// it counts as a sign of life, as bytes waiting on a TCP client do.
void bridge_step() {
    for (auto &entry : server.sessions) {
        if (!entry)
            continue;
        const std::shared_ptr<session> current = entry;
        if (current->state() == session::phase::offering) {
            if (tb_menu_server_offer(menu_link, current->handle(), current->peer()))
                current->offered();
            continue;
        }
        if (current->state() != session::phase::menu)
            continue;
        current->settle();
        tb_menu_server_guest *guest = tb_menu_server_link_guest(menu_link, current->handle());
        if (!guest)
            continue;
        if (current->has_line())
            guest->alive = true;
        if (!tb_menu_server_lines_may_run())
            continue;
        if (std::optional<std::string> line = current->take_line())
            tb_menu_server_link_line(*guest, *line);
    }
}

void task_proc(void *, std::uint32_t) {
    if (!server.io)
        return;
    // Nothing of the library may leave the task procedure.
    try {
        server.io->poll();
        bridge_step();
    } catch (const std::exception &e) {
        tb_syslog_error("task_proc", server.device, "web server: %s", e.what());
    }
}

} // namespace

const tb_task_descriptor tb_web_server_task = {
    .size = -1, // the record is the module's own
    .init_proc = nullptr,
    .task_proc = task_proc,
    .exec_proc = nullptr,
};

int tb_web_server_parse_port(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text == "off")
        return 0;
    int port = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535)
        return -1;
    return port;
}

bool tb_web_server_add(tb_id device, const tb_web_server_binding &binding) {
    TB_ASSERT_LOCKED();
    tb_web_server_stop();
    server.device = device;
    std::array<char, PATH_MAX> real{};
    struct stat info {};
    if (!::realpath(binding.root.c_str(), real.data()) || ::stat(real.data(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        tb_syslog_error("tb_web_server_add", device, "no web folder \"%s\"", binding.root.c_str());
        return false;
    }
    server.root = real.data();
    if (server.root == "/")
        server.root.clear(); // "/" + relative stays inside it
    try {
        server.io = std::make_unique<asio::io_context>(1);
        server.acceptor = std::make_unique<tcp::acceptor>(*server.io);
        const tcp::endpoint endpoint(asio::ip::address_v4(binding.address), binding.port);
        error_code ec;
        server.acceptor->open(endpoint.protocol(), ec);
        if (!ec)
            server.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            server.acceptor->bind(endpoint, ec);
        if (!ec)
            server.acceptor->listen(listen_backlog, ec);
        if (!ec)
            server.acceptor->non_blocking(true, ec);
        if (ec) {
            tb_syslog_error("tb_web_server_add", device, "unable to open web port %u: %s",
                            binding.port, ec.message().c_str());
            server.acceptor.reset();
            server.io.reset();
            return false;
        }
        set_cloexec(server.acceptor->native_handle());
        server.bound_port = server.acceptor->local_endpoint(ec).port();
        accept_next();
    } catch (const std::exception &e) {
        tb_syslog_error("tb_web_server_add", device, "web server: %s", e.what());
        server.acceptor.reset();
        server.io.reset();
        return false;
    }
    std::printf("Web panel on port %u from %s\n", server.bound_port, real.data());
    tb_task_add(tb_web_server_task, device);
    return true;
}

std::uint16_t tb_web_server_bound_port() {
    return server.bound_port;
}

void tb_web_server_stop() {
    TB_ASSERT_LOCKED();
    for (auto &entry : server.sessions) {
        if (!entry)
            continue;
        const bool menu = entry->state() == session::phase::menu;
        const std::uint32_t handle = entry->handle();
        entry->close();
        entry.reset();
        if (menu)
            tb_menu_server_link_closed(menu_link, handle);
    }
    if (server.acceptor) {
        error_code ec;
        server.acceptor->close(ec);
    }
    // Handlers still queued hold the last references to their sessions:
    // destroying the context runs none of them and frees them all.
    server.acceptor.reset();
    server.io.reset();
    server.bound_port = 0;
}
