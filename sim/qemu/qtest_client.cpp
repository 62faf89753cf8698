/*
 * Speaks QEMU's qtest text protocol over a connected socket, with one reply line per command line.
 * Writes are posted: they are sent and noted in pending_, and their replies are read later. Reads
 * go through Call, which sends its line, drains the replies owed to earlier writes and then takes
 * its own, relying on replies coming in command order. A refused write therefore surfaces as a
 * QtestError from a later call, after which commands and replies may no longer match.
 */
#include "sim/qemu/qtest_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/hex_text.h"

namespace sim::qemu {
namespace {

// Replies QEMU may hold for us before it has to block; well below the socket
// buffer so the peer never stalls on a write we are not reading.
constexpr size_t kMaxPending = 128;

// The PCI configuration ports: the register is selected through the first, and its data passes
// through the four byte ports starting at the second.
constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;

// Bit 31 enables the access, and the bus bits stay zero, so only bus 0 is reachable. Device 3,
// function 0, offset 0x12 gives 0x80001810; the two low offset bits dropped here return in the
// choice of data port.
uint32_t ConfigAddress(unsigned device, unsigned function, unsigned offset) {
  return 0x80000000u | (device & 0x1Fu) << 11 | (function & 0x7u) << 8 | (offset & 0xFCu);
}

void CheckConfigAccess(unsigned offset, unsigned size) {
  // Natural alignment keeps an access inside one 32-bit register and so inside the four data
  // ports.
  if ((size != 1 && size != 2 && size != 4) || offset >= 256 || offset % size != 0)
    throw QtestError("qtest: configuration access of size " + std::to_string(size) + " at offset " +
                     std::to_string(offset) + " is not aligned or out of range");
}

}  // namespace

// Takes ownership of `fd`, which the destructor closes.
QtestClient::QtestClient(int fd, std::chrono::milliseconds reply_timeout)
    : fd_(fd), reply_timeout_(reply_timeout) {}

QtestClient::~QtestClient() {
  if (fd_ >= 0) ::close(fd_);
}

void QtestClient::SendLine(const std::string &line) {
  std::string out = line;
  out.push_back('\n');
  const char *p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw QtestError("qtest: sending \"" + line + "\" failed: " + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Counted only once the whole line has been sent.
  ++commands_;
}

std::string QtestClient::ReadReplyLine(const std::string &for_command) {
  // The timeout applies to one reply, so a Sync over several pending commands can take several
  // timeouts.
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  for (;;) {
    size_t eol;
    // Buffered lines are used first, since one recv can bring several replies. An unfinished line
    // stays in inbuf_ until its newline arrives.
    while ((eol = inbuf_.find('\n')) != std::string::npos) {
      std::string line = inbuf_.substr(0, eol);
      inbuf_.erase(0, eol + 1);
      // Interrupt notifications arrive between replies; they answer nothing.
      if (line.rfind("IRQ", 0) == 0) continue;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw QtestError("qtest: no reply to \"" + for_command + "\" within " +
                       std::to_string(reply_timeout_.count()) + " ms");
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw QtestError(std::string("qtest: poll failed: ") + std::strerror(errno));
    }
    if (r == 0) continue;  // deadline check above reports it
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw QtestError("qtest: connection to QEMU lost while \"" + for_command + "\" was outstanding: " +
                       std::strerror(errno));
    }
    // A recv of zero bytes is end of stream, and no reply can follow.
    if (n == 0) throw QtestError("qtest: QEMU closed the connection while \"" + for_command + "\" was outstanding");
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

std::string QtestClient::CheckOk(const std::string &reply, const std::string &command) {
  if (reply == "OK") return {};
  // "OK 0x1f" yields "0x1f". Any other form of answer is an error.
  if (reply.rfind("OK ", 0) == 0) return reply.substr(3);
  throw QtestError("qtest: \"" + command + "\" answered \"" + reply + "\"");
}

void QtestClient::Sync() {
  while (!pending_.empty()) {
    // Replies carry no identification, so the oldest command is matched with the next line.
    std::string command = std::move(pending_.front());
    pending_.pop_front();
    CheckOk(ReadReplyLine(command), command);
  }
}

void QtestClient::Post(const std::string &line) {
  // At the limit all replies are collected, not just one: the 129th post in a row first waits for
  // the 128 before it.
  if (pending_.size() >= kMaxPending) Sync();
  SendLine(line);
  pending_.push_back(line);
}

std::string QtestClient::Call(const std::string &line) {
  // Sent before draining, so QEMU can work on it while the older replies are read. The line is not
  // put in pending_, which makes Sync stop just short of its reply.
  SendLine(line);
  Sync();
  ++round_trips_;
  return CheckOk(ReadReplyLine(line), line);
}

uint64_t QtestClient::CallValue(const std::string &line) {
  std::string value = Call(line);
  const char *s = value.c_str();
  char *end = nullptr;
  // strtoull reports overflow through errno, which it does not clear on success.
  errno = 0;
  uint64_t v = std::strtoull(s, &end, 16);
  // Demands 0x and hexadecimal digits up to the end, so an empty value, a bare 0x, trailing text
  // or more than 64 bits is refused.
  if (value.rfind("0x", 0) != 0 || end == s + 2 || *end != '\0' || errno != 0)
    throw QtestError("qtest: \"" + line + "\" answered a malformed value \"" + value + "\"");
  return v;
}

// Port and memory writes return before QEMU has answered; the matching reads wait and also collect
// the answers to earlier writes.
void QtestClient::outb(uint16_t port, uint8_t value) { Post("outb " + HexText(port) + " " + HexText(value)); }
void QtestClient::outw(uint16_t port, uint16_t value) { Post("outw " + HexText(port) + " " + HexText(value)); }
void QtestClient::outl(uint16_t port, uint32_t value) { Post("outl " + HexText(port) + " " + HexText(value)); }
uint8_t QtestClient::inb(uint16_t port) { return static_cast<uint8_t>(CallValue("inb " + HexText(port))); }
uint16_t QtestClient::inw(uint16_t port) { return static_cast<uint16_t>(CallValue("inw " + HexText(port))); }
uint32_t QtestClient::inl(uint16_t port) { return static_cast<uint32_t>(CallValue("inl " + HexText(port))); }

void QtestClient::writeb(uint64_t a, uint8_t v) { Post("writeb " + HexText(a) + " " + HexText(v)); }
void QtestClient::writew(uint64_t a, uint16_t v) { Post("writew " + HexText(a) + " " + HexText(v)); }
void QtestClient::writel(uint64_t a, uint32_t v) { Post("writel " + HexText(a) + " " + HexText(v)); }
void QtestClient::writeq(uint64_t a, uint64_t v) { Post("writeq " + HexText(a) + " " + HexText(v)); }
uint8_t QtestClient::readb(uint64_t a) { return static_cast<uint8_t>(CallValue("readb " + HexText(a))); }
uint16_t QtestClient::readw(uint64_t a) { return static_cast<uint16_t>(CallValue("readw " + HexText(a))); }
uint32_t QtestClient::readl(uint64_t a) { return static_cast<uint32_t>(CallValue("readl " + HexText(a))); }
uint64_t QtestClient::readq(uint64_t a) { return CallValue("readq " + HexText(a)); }

uint32_t QtestClient::ConfigRead(unsigned device, unsigned function, unsigned offset, unsigned size) {
  CheckConfigAccess(offset, size);
  // Selecting the register and accessing its data are two commands, so no other configuration
  // access may come between them.
  outl(kConfigAddress, ConfigAddress(device, function, offset));
  // Offset 0x0E with size 2 selects register 0x0C and reads port 0xCFE.
  const uint16_t port = static_cast<uint16_t>(kConfigData + (offset & 3u));
  switch (size) {
    case 1: return inb(port);
    case 2: return inw(port);
    default: return inl(port);
  }
}

void QtestClient::ConfigWrite(unsigned device, unsigned function, unsigned offset, unsigned size, uint32_t value) {
  CheckConfigAccess(offset, size);
  // Both steps are only posted, so an error in either shows up in a later call.
  outl(kConfigAddress, ConfigAddress(device, function, offset));
  const uint16_t port = static_cast<uint16_t>(kConfigData + (offset & 3u));
  switch (size) {
    case 1: return outb(port, static_cast<uint8_t>(value));
    // Narrower writes send just the low bits of `value`.
    case 2: return outw(port, static_cast<uint16_t>(value));
    default: return outl(port, value);
  }
}

}  // namespace sim::qemu
