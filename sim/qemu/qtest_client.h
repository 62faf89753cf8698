// Client side of QEMU's qtest line protocol over a connected stream socket.
//
// Every command is one text line; QEMU answers each with one line starting
// with "OK" or "FAIL", in order. Commands whose answer carries no value
// (writes, port outputs) are sent at once and their "OK" is collected later,
// before the next command that needs an answer, so a run of register writes
// costs one round trip instead of one each. Every reply is checked; a FAIL,
// a closed connection or a silent peer raises QtestError naming the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

namespace sim::qemu {

class QtestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QtestClient {
 public:
  // Takes ownership of `fd`, a connected stream socket.
  explicit QtestClient(int fd, std::chrono::milliseconds reply_timeout = std::chrono::seconds(10));
  ~QtestClient();
  QtestClient(const QtestClient &) = delete;
  QtestClient &operator=(const QtestClient &) = delete;

  // Port I/O.
  void outb(uint16_t port, uint8_t value);
  void outw(uint16_t port, uint16_t value);
  void outl(uint16_t port, uint32_t value);
  uint8_t inb(uint16_t port);
  uint16_t inw(uint16_t port);
  uint32_t inl(uint16_t port);

  // Guest-physical memory and memory-mapped registers.
  void writeb(uint64_t address, uint8_t value);
  void writew(uint64_t address, uint16_t value);
  void writel(uint64_t address, uint32_t value);
  void writeq(uint64_t address, uint64_t value);
  uint8_t readb(uint64_t address);
  uint16_t readw(uint64_t address);
  uint32_t readl(uint64_t address);
  uint64_t readq(uint64_t address);

  // PCI configuration space of bus 0 through the 0xCF8/0xCFC mechanism.
  // `offset` < 256, aligned to `size` (1, 2 or 4).
  uint32_t ConfigRead(unsigned device, unsigned function, unsigned offset, unsigned size);
  void ConfigWrite(unsigned device, unsigned function, unsigned offset, unsigned size, uint32_t value);

  // Sends `line` and returns the text after "OK" (without the leading space).
  std::string Call(const std::string &line);
  // Sends `line` and collects its "OK" later.
  void Post(const std::string &line);
  // Collects every outstanding reply.
  void Sync();

  size_t round_trips() const { return round_trips_; }
  size_t commands() const { return commands_; }

 private:
  void SendLine(const std::string &line);
  std::string ReadReplyLine(const std::string &for_command);
  std::string CheckOk(const std::string &reply, const std::string &command);
  uint64_t CallValue(const std::string &line);

  int fd_;
  std::chrono::milliseconds reply_timeout_;
  std::string inbuf_;
  std::deque<std::string> pending_;  // commands whose OK is still to collect
  size_t round_trips_ = 0;
  size_t commands_ = 0;
};

}  // namespace sim::qemu
