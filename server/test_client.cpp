/*
 * Provides a WebSocket client, one-shot HTTP requests and a throw-away certificate for tests. The
 * client's stream, plain TCP or TLS, is chosen in the constructor and hidden behind the virtual
 * Impl. Every connection, WebSocket or HTTP, goes through connectBy, which binds the Route's
 * source address before connecting so the server sees that address. Each WsClient owns its own
 * io_context, and a read runs it only until one message arrives or the timeout passes, so each
 * client's calls are blocking and one at a time.
 */
#include "test_client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace khv::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The WsClient methods forward here. The io_context, TLS context and close state live in the base
// so both stream variants share them. close_code stays -1 unless a read ended with the server's
// close frame. closed is set once the connection is torn down or a read failed, and read then
// throws at once.
struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual void write(const std::string& bytes, bool text) = 0;
  virtual std::string read(std::chrono::milliseconds timeout) = 0;
  virtual void drop() = 0;
  virtual void ping() = 0;
  virtual void close(std::uint16_t code) = 0;
  asio::io_context ioc;
  std::optional<ssl::context> tls;  // set before a TLS stream is built on it
  int close_code = -1;
  bool closed = false;

  // Builds the TLS context and returns it so the Client constructor can hand it to the stream in
  // its member initializer, before ws exists. Peer verification against ca_file is required, so a
  // server certificate not signed by it fails the handshake.
  ssl::context& trusting(const std::string& ca_file) {
    tls.emplace(ssl::context::tls_client);
    tls->load_verify_file(ca_file);
    tls->set_verify_mode(ssl::verify_peer);
    return *tls;
  }
};

namespace {

template <class Stream>
struct Client : WsClient::Impl {
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;

  Client() : ws(ioc) {}
  explicit Client(const std::string& ca_file) : ws(ioc, trusting(ca_file)) {}

  // The opcode is set on every write, so text and binary frames can alternate on one connection.
  void write(const std::string& bytes, bool text) override {
    ws.text(text);
    ws.write(asio::buffer(bytes));
  }

  // Turns an async read into a blocking one with a deadline: run_for drives ioc until the handler
  // fires or the timeout passes. On timeout the socket is closed and ioc is run to completion, so
  // the pending handler finishes before the locals it captures by reference go out of scope. The
  // connection is unusable afterwards.
  std::string read(std::chrono::milliseconds timeout) override {
    if (closed) throw std::runtime_error("connection already closed");
    beast::error_code result;
    bool done = false;
    // Drops the previous message so the buffer holds only this frame's payload.
    buffer.clear();
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // The context stops once the previous read's work ran out, and run_for would return at once
    // without this restart.
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      ioc.restart();
      ioc.run();
      closed = true;
      throw std::runtime_error("timed out waiting for a message");
    }
    if (result) {
      closed = true;
      // Only websocket::error::closed means the server's close frame arrived; any other error
      // leaves close_code as it was.
      if (result == websocket::error::closed) close_code = ws.reason().code;
      throw std::runtime_error("connection ended: " + result.message());
    }
    return beast::buffers_to_string(buffer.cdata());
  }

  void ping() override { ws.ping({}); }

  void close(std::uint16_t code) override {
    beast::error_code ignored;
    ws.close(websocket::close_reason(code), ignored);  // waits for the server's answering close
    closed = true;
  }

  // Closes the TCP socket under any TLS layer, so the server sees the connection vanish without a
  // close frame or TLS shutdown.
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    closed = true;
  }
};

// Opens the socket, binds the route's source when it has one, and connects.
void connectBy(tcp::socket& socket, const Route& route, std::uint16_t port, int receive_buffer = 0) {
  // The host must be a literal IP address, because make_address throws on a name.
  tcp::endpoint ep(asio::ip::make_address(route.host), port);
  socket.open(ep.protocol());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  // Port 0 lets the kernel choose the source port; only the address is fixed.
  if (!route.source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(route.source), 0));
  socket.connect(ep);
}

std::string hostHeader(const Route& route, std::uint16_t port) {
  const bool v6 = route.host.find(':') != std::string::npos;
  return (v6 ? "[" + route.host + "]" : route.host) + ":" + std::to_string(port);
}

}  // namespace

// The decorator copies the extra headers into the handshake request. impl_ is set only after every
// handshake succeeded, so a failure throws out of the constructor and the half-built client is
// destroyed with it.
WsClient::WsClient(std::uint16_t port, const Options& options) {
  std::string host = hostHeader(options.route, port);
  auto decorate = websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  });
  if (!options.tls) {
    auto client = std::make_unique<Client<tcp::socket>>();
    connectBy(client->ws.next_layer(), options.route, port, options.receive_buffer);
    client->ws.set_option(std::move(decorate));
    client->ws.handshake(host, options.path);
    impl_ = std::move(client);
  } else {
    auto client = std::make_unique<Client<ssl::stream<tcp::socket>>>(options.ca_file);
    client->ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    connectBy(beast::get_lowest_layer(client->ws), options.route, port);
    client->ws.set_option(std::move(decorate));
    client->ws.next_layer().handshake(ssl::stream_base::client);
    client->ws.handshake(host, options.path);
    impl_ = std::move(client);
  }
}

WsClient::~WsClient() = default;

void WsClient::sendText(const std::string& text) { impl_->write(text, true); }
void WsClient::sendBinary(const std::string& bytes) { impl_->write(bytes, false); }

// Produces {"protocol_version":2,"seq":n,"message":{"type":...,"data":...}}, leaving data out when
// it is null. seq counts up per client from 1, so the first send carries 1 and the next 2.
void WsClient::send(const std::string& type, const Json& data) {
  Json message = Json::object();
  message["type"] = type;
  if (!data.is_null()) message["data"] = data;
  Json envelope = Json::object();
  envelope["protocol_version"] = 2;
  envelope["seq"] = seq_++;
  envelope["message"] = message;
  sendText(envelope.dump());
}

std::string WsClient::readRaw(std::chrono::milliseconds timeout) { return impl_->read(timeout); }

Json WsClient::read(std::chrono::milliseconds timeout) { return Json::parse(readRaw(timeout)); }

// at() throws when the envelope has no message or type; an absent data field comes back as an
// empty object.
Json WsClient::expect(const std::string& type, std::chrono::milliseconds timeout) {
  Json envelope = read(timeout);
  const Json& message = envelope.at("message");
  if (message.at("type") != type)
    throw std::runtime_error("expected \"" + type + "\", got " + envelope.dump());
  return message.value("data", Json::object());
}

// Reads and discards messages until read throws, at the server's close (close_code set) or at a
// timeout or error (close_code unchanged, -1 if no close frame came). Each read gets a fresh
// timeout, so a server that keeps sending extends the wait.
int WsClient::awaitClose(std::chrono::milliseconds timeout) {
  try {
    while (true) impl_->read(timeout);
  } catch (const std::exception&) {
  }
  return impl_->close_code;
}

void WsClient::drop() { impl_->drop(); }
void WsClient::close(std::uint16_t code) { impl_->close(code); }
void WsClient::ping() { impl_->ping(); }

namespace {

// Header fields are copied in order with repeats kept, so header() returns the first of a name.
template <class Message>
HttpReply replyOf(const Message& res) {
  HttpReply reply{static_cast<int>(res.result_int()), res.body(), {}};
  for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return reply;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return {};
}

// One request per fresh connection with keep-alive off; read throws if no complete response
// arrives.
HttpReply httpGet(std::uint16_t port, const std::string& target, const Route& route, const Headers& headers) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  connectBy(socket, route, port);
  // 11 is Beast's encoding of HTTP/1.1.
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, hostHeader(route, port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.keep_alive(false);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return replyOf(res);
}

HttpReply httpRaw(std::uint16_t port, const std::string& request, const Route& route) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  connectBy(socket, route, port);
  beast::error_code ec;
  asio::write(socket, asio::buffer(request), ec);  // the server may answer before it has read it all
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  http::read(socket, buffer, parser);
  return replyOf(parser.get());
}

// The fixed key and version make a complete upgrade request; extra headers follow them, and the
// blank line ending the header block is appended last.
std::string upgradeRequest(const Headers& extra, const std::string& host) {
  std::string request = "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  return request + "\r\n";
}

// Errors are ignored so the destructor never throws; removing the folder removes the certificate
// and key inside it.
TempCert::~TempCert() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// mkdtemp replaces XXXXXX and creates a folder of that unique name. The certificate is its own
// issuer, valid from a minute ago to an hour ahead, and carries an IP subjectAltName of 127.0.0.1.
std::unique_ptr<TempCert> makeSelfSignedCert() {
  auto out = std::make_unique<TempCert>();
  std::string pattern = (std::filesystem::temp_directory_path() / "khv-cert-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  out->dir = pattern;
  out->cert = out->dir + "/cert.pem";
  out->key = out->dir + "/key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  // The value 2 means X.509 version 3, which extensions such as subjectAltName need.
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), -60);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer certificate are the same, which makes it self-signed.
  X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x509, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x509, key, EVP_sha256());

  // The key is written without a cipher, so it loads without a passphrase.
  FILE* f = std::fopen(out->key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(out->cert.c_str(), "w");
  PEM_write_X509(f, x509);
  std::fclose(f);
  X509_free(x509);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace khv::server::testing
