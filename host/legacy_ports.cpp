#include "host/legacy_ports.h"

#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host {

// ---- The timer ----------------------------------------------------------------

uint64_t LegacyPorts::Ticks() const {
  uint64_t ns = 0;
  if (gate_) ns = clock_.NowNs() - c2_.gate_since_ns;
  return c2_.ticks_before + static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * kTimerHz) / 1'000'000'000u);
}

uint16_t LegacyPorts::Count() const {
  if (!c2_.loaded) return 0;
  const uint64_t t = Ticks();
  if (c2_.mode == 0 || c2_.mode == 1) {
    // Counts down once and wraps on through 0.
    return static_cast<uint16_t>(c2_.reload - (t % 0x10000));
  }
  // Rate generator and square wave (2, 3, 6, 7) reload after each period.
  return static_cast<uint16_t>(c2_.reload - (t % c2_.reload));
}

bool LegacyPorts::Output() const {
  if (!c2_.loaded) return c2_.mode != 0;
  const uint64_t t = Ticks();
  switch (c2_.mode) {
    case 0: return t >= c2_.reload;                         // high once the count ran out
    case 3: case 7: return (t % c2_.reload) < c2_.reload / 2;  // square wave
    default: return true;                                   // high but for a pulse
  }
}

void LegacyPorts::Gate(bool open) {
  if (open == gate_) return;
  if (open) {
    c2_.gate_since_ns = clock_.NowNs();
  } else {
    c2_.ticks_before = Ticks();
  }
  gate_ = open;
}

void LegacyPorts::Note(uint16_t port) {
  if (std::find(other_ports_.begin(), other_ports_.end(), port) == other_ports_.end()) other_ports_.push_back(port);
}

uint32_t LegacyPorts::In(uint16_t port, unsigned bytes) {
  ++accesses_;
  clock_.AdvanceNs(kAccessNs);
  const uint32_t ones = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
  switch (port) {
    case 0x42: {
      const uint16_t value = c2_.latched ? c2_.latch : Count();
      uint8_t byte = 0;
      if (c2_.access == 1) {
        byte = value & 0xFF;
      } else if (c2_.access == 2) {
        byte = value >> 8;
      } else {
        byte = c2_.read_high_next ? value >> 8 : value & 0xFF;
        c2_.read_high_next = !c2_.read_high_next;
      }
      if (c2_.access != 3 || !c2_.read_high_next) c2_.latched = false;
      return byte;
    }
    case 0x61: {
      // Bit 4 toggles with every memory refresh (each 15 microseconds).
      const bool refresh = (clock_.NowNs() / 15000) & 1;
      return (port_b_ & 0x0F) | (refresh ? 0x10 : 0) | (Output() ? 0x20 : 0);
    }
    case 0x40: case 0x41: case 0x43: return 0xFF;
    default: Note(port); return ones;
  }
}

void LegacyPorts::Out(uint16_t port, unsigned, uint32_t value) {
  ++accesses_;
  clock_.AdvanceNs(kAccessNs);
  const uint8_t byte = value & 0xFF;
  switch (port) {
    case 0x43: {
      if ((byte >> 6) != 2) return;  // channels 0 and 1 and read-back are not modelled
      const uint8_t access = (byte >> 4) & 3;
      if (access == 0) {
        c2_.latch = Count();
        c2_.latched = true;
        return;
      }
      c2_.access = access;
      c2_.mode = (byte >> 1) & 7;
      c2_.loaded = false;
      c2_.write_high_next = false;
      c2_.read_high_next = false;
      c2_.latched = false;
      return;
    }
    case 0x42: {
      if (c2_.access == 1) {
        c2_.reload = byte;
      } else if (c2_.access == 2) {
        c2_.reload = static_cast<uint32_t>(byte) << 8;
      } else if (!c2_.write_high_next) {
        c2_.reload = (c2_.reload & 0xFF00) | byte;
        c2_.write_high_next = true;
        return;  // the count starts with its high byte
      } else {
        c2_.reload = (c2_.reload & 0x00FF) | (static_cast<uint32_t>(byte) << 8);
        c2_.write_high_next = false;
      }
      if ((c2_.reload & 0xFFFF) == 0) c2_.reload = 0x10000;
      c2_.loaded = true;
      c2_.ticks_before = 0;
      c2_.gate_since_ns = clock_.NowNs();
      return;
    }
    case 0x61:
      port_b_ = byte & 0x0F;
      Gate((byte & 1) != 0);
      return;
    case 0x40: case 0x41: return;
    default: Note(port); return;
  }
}

// ---- The trap -------------------------------------------------------------------

namespace {

LegacyPorts *g_ports = nullptr;
uintptr_t g_code_start = 0;
size_t g_code_bytes = 0;
struct sigaction g_previous {};

// Decodes an in/out instruction at `ip`: its length, port (from the
// immediate or DX), width and direction. False for anything else.
bool Decode(const uint8_t *ip, uint16_t dx, unsigned *length, uint16_t *port, unsigned *bytes, bool *is_in) {
  unsigned n = 0;
  bool operand16 = false;
  if (ip[n] == 0x66) {
    operand16 = true;
    ++n;
  }
  const uint8_t op = ip[n++];
  const bool wide = (op & 1) != 0;
  *bytes = !wide ? 1 : operand16 ? 2 : 4;
  switch (op) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      *port = ip[n++];
      *is_in = op <= 0xE5;
      break;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      *port = dx;
      *is_in = op <= 0xED;
      break;
    default: return false;
  }
  *length = n;
  return true;
}

void OnFault(int signo, siginfo_t *info, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  greg_t *regs = uc->uc_mcontext.gregs;
  const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
  unsigned length = 0, bytes = 0;
  uint16_t port = 0;
  bool is_in = false;
  // A privileged instruction faults with a general protection fault, which
  // the kernel reports as SI_KERNEL; a fault in the firmware's memory is
  // the application's (host code never runs from there).
  const bool ours = g_ports != nullptr && info->si_code == SI_KERNEL && rip >= g_code_start &&
                    rip - g_code_start + 3 <= g_code_bytes &&
                    Decode(reinterpret_cast<const uint8_t *>(rip), static_cast<uint16_t>(regs[REG_RDX]), &length,
                           &port, &bytes, &is_in);
  if (!ours) {
    // Not an emulated access: the previous handler takes this signal and
    // every later one (the instruction faults again on return).
    sigaction(signo, &g_previous, nullptr);
    return;
  }
  uint64_t &rax = reinterpret_cast<uint64_t &>(regs[REG_RAX]);
  if (is_in) {
    const uint32_t value = g_ports->In(port, bytes);
    if (bytes == 4)
      rax = value;  // a 32-bit result clears the upper half
    else if (bytes == 2)
      rax = (rax & ~uint64_t{0xFFFF}) | (value & 0xFFFF);
    else
      rax = (rax & ~uint64_t{0xFF}) | (value & 0xFF);
  } else {
    g_ports->Out(port, bytes, static_cast<uint32_t>(rax));
  }
  regs[REG_RIP] = static_cast<greg_t>(rip + length);
}

}  // namespace

PortTrap::PortTrap(LegacyPorts &ports, const void *code_start, size_t code_bytes) {
  if (g_ports != nullptr) throw std::logic_error("a port trap is already armed");
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previous_) != 0) throw std::runtime_error("cannot install the port trap");
  g_previous = previous_;
  g_ports = &ports;
  g_code_start = reinterpret_cast<uintptr_t>(code_start);
  g_code_bytes = code_bytes;
}

PortTrap::~PortTrap() {
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  // Restore the previous handler unless a foreign fault already did.
  if (current.sa_sigaction == OnFault) sigaction(SIGSEGV, &previous_, nullptr);
  g_ports = nullptr;
}

}  // namespace host
