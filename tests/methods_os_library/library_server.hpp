// A stand-in OS library for the suites: a server on 127.0.0.1 answering each path with a canned
// reply (a status, headers and a body, optionally after a pause), over plain HTTP or over TLS with
// a certificate for "library.test" made by the test, and the network overrides under which the
// dispatcher's guard resolves "library.test" to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "domain/os_library/source_access.hpp"
#include "support/env.hpp"

namespace os_library_test {

// Runs a small HTTP or HTTPS server on a free loopback port, for tests that need a library to
// fetch from. A test registers whole replies by path; one background thread takes connections in
// turn, reads the request's head, looks the path up and writes the stored bytes, then closes. The
// replies and the last request line are shared between the test and that thread under a mutex, and
// the request count and the stop flag are atomic. Clients reach it under a made-up host name, so
// the overrides have to be installed before the first fetch.
struct Canned {
  std::string raw;  // the whole reply as written
  std::chrono::milliseconds pause{0};
};

// The length is counted in bytes, and the reply announces the close because serve() handles one
// request per connection.
inline Canned ok(std::string body) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body)};
}
// extra_headers goes in as it is, so each header in it must end with its own \r\n, as in
// "Location: /x\r\n".
inline Canned status(int code, std::string extra_headers = "") {
  return {fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", code, extra_headers)};
}

class LibraryServer {
 public:
  explicit LibraryServer(bool tls) : tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one; it is read back after the bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The certificate must be ready before the thread starts, because serve() uses ctx_ for its
    // first connection.
    if (tls_) make_certificate();
    thread_ = std::thread([this] { serve(); });
  }
  ~LibraryServer() {
    // Set before the socket is shut down, which wakes a waiting accept() with an error and ends
    // the loop. The thread is joined before ctx_ is freed, since a connection in progress may
    // still use it.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  }
  // The object owns a socket, a thread and a TLS context, and the thread holds its address.
  LibraryServer(const LibraryServer&) = delete;
  LibraryServer& operator=(const LibraryServer&) = delete;

  // Replaces any earlier reply for the path. A reply already being sent is a copy and does not
  // change.
  void answer(const std::string& path, Canned reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::uint16_t port() const { return port_; }
  std::string base(const std::string& host = "library.test") const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port_);
  }
  int requests() const { return requests_; }
  std::string last_request_line() {
    std::lock_guard lock(mutex_);
    return last_line_;
  }

  // "library.test" (and "mixed.test", which adds a private address) reach this server.
  ndd::domain::os_library::LibraryNetOverrides overrides() const {
    ndd::domain::os_library::LibraryNetOverrides o;
    // Names not listed here fail to resolve, and public.test gives an address that is not this
    // server's.
    o.resolve = [](const std::string& host, std::uint16_t) -> ndd::Result<std::vector<std::string>, std::string> {
      if (host == "library.test") return std::vector<std::string>{"127.0.0.1"};
      if (host == "mixed.test") return std::vector<std::string>{"127.0.0.1", "10.1.2.3"};
      if (host == "public.test") return std::vector<std::string>{"93.184.216.34"};
      return ndd::unexpected(std::string("Name or service not known"));
    };
    o.trusted_addresses = {"127.0.0.1"};
    o.ports = {port_};
    // Empty over plain HTTP, where no certificate is made.
    o.ca_file = ca_file_;
    return o;
  }

 private:
  // Makes a self-signed P-256 certificate valid from a minute ago for an hour. It is marked as a
  // CA and written out as PEM, so a client can load the same certificate as its trust root.
  void make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("library.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:library.test"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers the names and extensions, so signing comes after they are all set.
    X509_sign(cert, key, EVP_sha256());
    ca_file_ = (nivaro_test::scratch_dir("oslib_ca") / "ca.pem").string();
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and key.
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A failed handshake, for instance when the client rejects the certificate, is not counted
        // as a request.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(c, b, n)); };
      auto wr = [&](const char* b, int n) { return ssl ? SSL_write(ssl, b, n) : static_cast<int>(::write(c, b, n)); };
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request body is not waited for.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = rd(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string line = head.substr(0, head.find("\r\n"));
      const auto sp1 = line.find(' ');
      // For "GET /lib/manifest.json HTTP/1.1" the spaces are at 3 and 22, so 22 - 3 - 1 = 18
      // characters are taken from position 4.
      const std::string path = line.substr(sp1 + 1, line.find(' ', sp1 + 1) - sp1 - 1);
      Canned reply = status(404);
      {
        std::lock_guard lock(mutex_);
        last_line_ = line;
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      }
      // The pause is outside the lock, so answer() is not held up; other connections do wait.
      if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      std::size_t sent = 0;
      // A write may take only part of the data, so it goes on from where the last one stopped.
      while (sent < reply.raw.size()) {
        int n = wr(reply.raw.data() + sent, static_cast<int>(std::min<std::size_t>(reply.raw.size() - sent, 65536)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  bool tls_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  // Guards replies_ and last_line_.
  std::mutex mutex_;
  std::map<std::string, Canned> replies_;
  std::string last_line_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace os_library_test
