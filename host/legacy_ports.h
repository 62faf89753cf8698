// The legacy PC timer ports a boot loader uses to calibrate its own clock:
// the programmable interval timer (channel 2 through ports 42h and 43h,
// 1.193182 MHz) and system control port B (61h: bit 0 the channel 2 gate,
// bit 5 its output), counting on the firmware's virtual clock.
//
// An application runs in this process in user mode, where `in` and `out`
// fault (the process has no I/O permission). PortTrap catches that fault:
// while it is armed, a SIGSEGV raised by an `in`/`out` instruction (forms
// E4-E7 and EC-EF, with or without the operand-size prefix) whose address
// lies in the firmware's memory (where applications and their modules run)
// is emulated on LegacyPorts: the result goes to AL/AX/EAX, the instruction
// pointer moves past the instruction and the application goes on. Every
// other SIGSEGV goes to the handler that was installed before, exactly as
// without the trap. Each emulated access advances the virtual clock by
// 1 microsecond, about what a port access on the legacy bus takes, so that
// a loader polling the timer sees it run out.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/clock.h"

namespace host {

class LegacyPorts {
 public:
  static constexpr uint64_t kTimerHz = 1193182;
  static constexpr uint64_t kAccessNs = 1000;

  explicit LegacyPorts(sim::VirtualClock &clock) : clock_(clock) {}

  // One port access of `bytes` (1, 2 or 4) bytes.
  uint32_t In(uint16_t port, unsigned bytes);
  void Out(uint16_t port, unsigned bytes, uint32_t value);

  uint64_t accesses() const { return accesses_; }
  // Ports outside the timer and port B that were touched (reads give all
  // ones, writes are dropped), each once, in order.
  const std::vector<uint16_t> &other_ports() const { return other_ports_; }

 private:
  struct Channel2 {
    uint8_t mode = 0;
    uint8_t access = 3;          // 1 low byte, 2 high byte, 3 low then high
    uint32_t reload = 0x10000;   // a written 0 counts 65536
    bool loaded = false;
    bool write_high_next = false;
    bool read_high_next = false;
    bool latched = false;
    uint16_t latch = 0;
    uint64_t ticks_before = 0;   // ticks counted while the gate was open, before gate_since_ns
    uint64_t gate_since_ns = 0;  // when the gate last opened (counting since)
  };

  uint64_t Ticks() const;  // channel 2 ticks counted since the count was loaded
  uint16_t Count() const;
  bool Output() const;
  void Gate(bool open);
  void Note(uint16_t port);

  sim::VirtualClock &clock_;
  Channel2 c2_;
  bool gate_ = false;
  uint8_t port_b_ = 0;  // bits 0-3 as last written
  uint64_t accesses_ = 0;
  std::vector<uint16_t> other_ports_;
};

// Arms the trap for `ports` while it lives. Only one may be armed at a time.
class PortTrap {
 public:
  PortTrap(LegacyPorts &ports, const void *code_start, size_t code_bytes);
  ~PortTrap();
  PortTrap(const PortTrap &) = delete;
  PortTrap &operator=(const PortTrap &) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace host
