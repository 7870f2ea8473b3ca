// A small blocking HTTP/1.1 client for the server's tests: one request per
// connection (Connection: close), the answer read whole (Content-Length,
// chunked, or to the end), or handed on piece by piece to a receiver. The
// read time-out bounds the whole exchange (a stream that never ends too).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace testhttp {

using Headers = std::multimap<std::string, std::string>;
// Takes a piece of the body; false ends the request.
using Receiver = std::function<bool(const char *data, size_t length)>;

struct Result {
  int status = 0;
  // A field sent twice keeps its first value, because parseHead adds with emplace.
  std::map<std::string, std::string> headers;  // names in lower case
  // Stays empty when the caller passes a receiver, which then gets the pieces instead.
  std::string body;

  // The name is lowered to match the keys parseHead stores. An absent field and an empty one both
  // give "".
  std::string get_header_value(const std::string &name) const {
    std::string key;
    for (char c : name) {
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A client keeps no connection between requests, but deadline_ is shared by the steps of one
// exchange, so one object must not run two requests at once.
class Client {
 public:
  // The host must be a dotted IPv4 address, since inet_pton looks up no names.
  Client(const std::string &host, int port) : host_(host), port_(port) {}
  void set_read_timeout(int seconds, int) { timeoutSeconds_ = seconds; }

  // Empty when the connection fails or no complete head arrives. A body cut short by the deadline
  // or a closed connection still gives a result, with what was read.
  std::optional<Result> Get(const std::string &path, const Headers &headers = {}, Receiver receiver = {}) {
    return request("GET", path, headers, "", receiver);
  }
  std::optional<Result> Post(const std::string &path, const std::string &body, const std::string &type) {
    return Post(path, {}, body, type);
  }
  std::optional<Result> Post(const std::string &path, const Headers &headers, const std::string &body,
                             const std::string &type) {
    Headers all = headers;
    all.insert({"Content-Type", type});
    return request("POST", path, all, body, {});
  }

 private:
  std::string host_;
  int port_;
  int timeoutSeconds_ = 5;
  std::chrono::steady_clock::time_point deadline_;

  // Reads what is there before the deadline; false at the end or on an error.
  bool fill(int fd, std::string &buffer) {
    // The time left is worked out anew on each call, so many small reads cannot stretch the limit:
    // with 5 s allowed and 3 s gone, poll waits at most 2000 ms. The check for zero or less comes
    // before poll, which would take a negative time-out as no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                      std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::optional<Result> request(const std::string &method, const std::string &path, const Headers &headers,
                                const std::string &body, const Receiver &receiver) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      if (fd >= 0) {
        close(fd);
      }
      return std::nullopt;
    }
    // The exchange returns from several places; closing the socket here covers them all.
    std::optional<Result> result = exchange(fd, method, path, headers, body, receiver);
    close(fd);
    return result;
  }

  std::optional<Result> exchange(int fd, const std::string &method, const std::string &path,
                                 const Headers &headers, const std::string &body, const Receiver &receiver) {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    if (headers.find("Host") == headers.end()) {
      text += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
    }
    for (const auto &field : headers) {
      text += field.first + ": " + field.second + "\r\n";
    }
    if (method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < text.size();) {
      // send may take only part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL
      // turns a connection closed by the server into an error here instead of a SIGPIPE that would
      // end the test process.
      ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;  // the server may answer before it has read everything (413)
      }
      sent += static_cast<size_t>(n);
    }
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer)) {
        return std::nullopt;
      }
    }
    Result result;
    if (!parseHead(buffer.substr(0, end), result)) {
      return std::nullopt;
    }
    // The reads that found the blank line may have brought the start of the body too; it stays in
    // the buffer for the readers below.
    buffer.erase(0, end + 4);
    Receiver sink = receiver ? receiver : [&result](const char *data, size_t length) {
      result.body.append(data, length);
      return true;
    };
    // These answers have no body by the HTTP rules, so reading on could only wait for the
    // connection to close.
    if (method == "HEAD" || result.status == 204 || result.status == 304) {
      return result;
    }
    if (result.get_header_value("Transfer-Encoding") == "chunked") {
      readChunked(fd, buffer, sink);
    } else {
      std::string length = result.get_header_value("Content-Length");
      // Without a Content-Length, -1 makes the end of the connection the end of the body, which
      // "Connection: close" asks the server for.
      readPlain(fd, buffer, length.empty() ? -1 : std::atoll(length.c_str()), sink);
    }
    return result;
  }

  static bool parseHead(const std::string &head, Result &result) {
    size_t line = head.find("\r\n");
    std::string status = head.substr(0, line);
    // Twelve characters are the least that hold a code: "HTTP/1.1 " takes nine, so the three
    // digits begin at offset 9.
    if (status.compare(0, 5, "HTTP/") != 0 || status.size() < 12) {
      return false;
    }
    result.status = std::atoi(status.c_str() + 9);
    // The last line has no CR LF of its own, since the caller cut the head before the blank line;
    // npos therefore means the rest of the head, here and in the loop.
    size_t at = line == std::string::npos ? head.size() : line + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      std::string field = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next == std::string::npos ? head.size() : next + 2;
      size_t colon = field.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      std::string name;
      for (char c : field.substr(0, colon)) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      size_t value = field.find_first_not_of(' ', colon + 1);
      result.headers.emplace(name, value == std::string::npos ? "" : field.substr(value));
    }
    return true;
  }

  // Bytes already in the buffer go to the sink before any wait. With a length of 10 and 4 bytes
  // buffered, the sink gets 4, and the next round passes on at most 6. The count is tested before
  // fill, so a complete body never waits for more.
  void readPlain(int fd, std::string &buffer, long long length, const Receiver &sink) {
    long long taken = 0;
    for (;;) {
      size_t use = length < 0 ? buffer.size()
                              : std::min<size_t>(buffer.size(), static_cast<size_t>(length - taken));
      if (use > 0 && !sink(buffer.data(), use)) {
        return;
      }
      taken += static_cast<long long>(use);
      buffer.clear();
      if ((length >= 0 && taken >= length) || !fill(fd, buffer)) {
        return;
      }
    }
  }

  void readChunked(int fd, std::string &buffer, const Receiver &sink) {
    for (;;) {
      size_t line;
      while ((line = buffer.find("\r\n")) == std::string::npos) {
        if (!fill(fd, buffer)) {
          return;
        }
      }
      // The size is hexadecimal, and strtoul stops at the first other character, so a chunk
      // extension after it is ignored.
      size_t size = std::strtoul(buffer.c_str(), nullptr, 16);
      buffer.erase(0, line + 2);
      if (size == 0) {
        return;
      }
      // The 2 is for the CR LF that ends a chunk: size "1a" is 26, so 28 bytes must be there and
      // 28 are erased. The receiver gets a chunk whole, however many reads it took.
      while (buffer.size() < size + 2) {
        if (!fill(fd, buffer)) {
          return;
        }
      }
      if (!sink(buffer.data(), size)) {
        return;
      }
      buffer.erase(0, size + 2);
    }
  }
};

}  // namespace testhttp
