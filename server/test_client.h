#pragma once
// Test helpers: a WebSocket client over real sockets, plain HTTP, and a throw-away certificate.
// Beast stays behind this header so the test files compile quickly.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace khv::server::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a test client connects to, and from: the source address is bound first when set.
struct Route {
  std::string host = "127.0.0.1";
  std::string source;
};

class WsClient {
 public:
  struct Options {
    bool tls = false;
    std::string ca_file;  // trusted certificate for wss
    std::string path = "/ws";
    int receive_buffer = 0;  // bytes of SO_RCVBUF, set before connecting; 0 keeps the default
    Route route{};
    Headers headers{};  // added to the upgrade request
  };
  // Connects and completes the WebSocket handshake; throws on failure.
  explicit WsClient(std::uint16_t port, const Options& options);
  explicit WsClient(std::uint16_t port) : WsClient(port, Options{}) {}
  ~WsClient();

  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);
  void send(const std::string& type, const Json& data = nullptr);  // in an envelope with our own seq
  void ping();

  // Next text frame; throws on timeout or when the connection ends.
  std::string readRaw(std::chrono::milliseconds timeout = 5s);
  Json read(std::chrono::milliseconds timeout = 5s);  // the parsed envelope
  // Next message must be of this type; returns its data.
  Json expect(const std::string& type, std::chrono::milliseconds timeout = 5s);
  // Waits for the server to end the connection; the close code it sent, or -1 for none.
  int awaitClose(std::chrono::milliseconds timeout = 5s);
  void drop();  // vanish without a close handshake
  void close(std::uint16_t code);  // the close handshake, begun by us

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint64_t seq_ = 1;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (any case), or "" when there is none.
  std::string header(const std::string& name) const;
};
HttpReply httpGet(std::uint16_t port, const std::string& target, const Route& route = {}, const Headers& headers = {});
// Sends these bytes as they are and reads one response; throws when none comes.
HttpReply httpRaw(std::uint16_t port, const std::string& request, const Route& route = {});
// A WebSocket upgrade request for /ws with these headers besides, as raw bytes for httpRaw.
std::string upgradeRequest(const Headers& extra = {}, const std::string& host = "127.0.0.1");

// A fresh temporary folder with a self-signed certificate for 127.0.0.1 and its key.
struct TempCert {
  std::string dir, cert, key;
  ~TempCert();
};
std::unique_ptr<TempCert> makeSelfSignedCert();

}  // namespace khv::server::testing
