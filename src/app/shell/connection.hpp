#pragma once
// One client connection of the browser shell: HTTP/1.1 requests one after
// another, or, once it asks for /events, an event stream until either side
// closes. It reads; the router says what a request asks for; the writer
// writes. Lives on the loop thread only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/batch.hpp"
#include "app/shell/event_stream.hpp"
#include "app/shell/router.hpp"
#include "app/shell/serve.hpp"
#include "app/shell/writer.hpp"
#include "core/admission.hpp"

namespace morvane::app::shell {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(BrowserShell::Impl& shell, boost::asio::ip::tcp::socket socket, std::uint64_t id);
  ~Conn();

  void start();
  const boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }

  // Its place among those without the token, until it shows it.
  std::unique_ptr<AdmissionTicket> fresh;

  void close();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::vector_body<unsigned char>>;

  void leave_fresh() { fresh.reset(); }
  void read_header();
  void on_header(boost::beast::error_code ec);
  void route();
  void read_body();
  void body_failed(boost::beast::error_code ec);
  void call();
  void batch();
  void begin_batch(std::shared_ptr<Bytes> body, Result<std::vector<BatchCall>> calls);
  void on_batch_answer(std::string line);
  void push_answer(std::string bytes);
  Framing framing();
  void refuse(boost::beast::http::status status, std::string_view sentence, std::string_view allow = {});
  void after_send();
  void linger();
  void drain();
  void open_events();
  void watch_for_close();

  BrowserShell::Impl& shell_;
  boost::beast::tcp_stream stream_;
  Writer writer_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  unsigned version_ = 0;
  bool keep_alive_ = false;
  bool head_ = false;
  bool closed_ = false;
  std::string command_;
  std::shared_ptr<Conn> awaiting_;  // holds this connection while work off the loop comes back to it
  // A batch: its answers still to come (they go out through the writer's queue).
  bool batch_ = false;
  bool chunked_ = true;
  std::size_t batch_left_ = 0;
  std::array<char, 4096> sink_;
  std::optional<EventStream> events_;  // once it asked for /events
  std::uint64_t id_;
};

}  // namespace morvane::app::shell
