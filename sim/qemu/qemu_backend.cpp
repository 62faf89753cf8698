/*
 * Finds NVMe functions on bus 0 of a QEMU machine and serves config, BAR 0 and DMA requests for
 * each over one shared qtest connection. Construction sizes BAR 0, places it and proves the
 * allocator hands out guest RAM, so the access methods can add an offset to a known address.
 * Register traffic and Flush run through Guarded, which latches the first failure. DMA goes
 * straight to arena memory or through bounce pages that a mapping owns from Map until Unmap or
 * destruction.
 */
#include "sim/qemu/qemu_backend.h"

#include <cstring>

namespace sim::qemu {
namespace {

constexpr uint32_t kPciVendorDevice = 0x00;
constexpr uint32_t kPciCommand = 0x04;
constexpr uint32_t kPciClassRevision = 0x08;
constexpr uint32_t kPciHeaderType = 0x0E;
constexpr uint32_t kPciBar0 = 0x10;
constexpr uint32_t kPciBar1 = 0x14;
constexpr uint16_t kCommandMemory = 1u << 1;
constexpr uint16_t kCommandBusMaster = 1u << 2;
constexpr uint32_t kBarIoSpace = 1u << 0;
// Bits 2:1 of a memory BAR hold its type. The value 2 there, 4 once shifted, marks a 64-bit BAR
// whose upper half is the next register.
constexpr uint32_t kBarType64 = 2u << 1;
constexpr uint32_t kBarTypeMask = 3u << 1;
constexpr size_t kPage = 4096;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

std::string Describe(const PciLocation &l) {
  return "00:" + std::to_string(l.device) + "." + std::to_string(l.function);
}

}  // namespace

std::vector<PciLocation> FindNvmeFunctions(QtestClient &qtest) {
  std::vector<PciLocation> found;
  for (unsigned dev = 0; dev < 32; ++dev) {
    for (unsigned fn = 0; fn < 8; ++fn) {
      const uint32_t id = qtest.ConfigRead(dev, fn, kPciVendorDevice, 4);
      // A vendor ID of 0xFFFF means nothing answered. Without function 0 the device is absent, so
      // its other functions are skipped; a gap at a higher number is legal and the scan goes on.
      if ((id & 0xFFFF) == 0xFFFF) {
        if (fn == 0) break;
        continue;
      }
      // The low byte is the revision, so a register value of 0x01080205 gives class code 0x010802.
      const uint32_t class_code = qtest.ConfigRead(dev, fn, kPciClassRevision, 4) >> 8;
      const bool qemu_nvme = (id & 0xFFFF) == kQemuNvmeVendorId && (id >> 16) == kQemuNvmeDeviceId;
      if (qemu_nvme || class_code == kNvmeClassCode) found.push_back(PciLocation{0, 0, dev, fn});
      // Bit 7 of the header type marks a multi-function device. When it is clear, functions 1 to 7
      // are not probed.
      if (fn == 0 && (qtest.ConfigRead(dev, 0, kPciHeaderType, 1) & 0x80) == 0) break;
    }
  }
  return found;
}

std::vector<std::unique_ptr<QemuPciBackend>> MakeNvmeBackends(QemuProcess &process, HostMemory &memory) {
  const std::vector<PciLocation> found = FindNvmeFunctions(process.qtest());
  const size_t expected = process.config().controllers.size();
  // Checked before any backend is built, so on a mismatch no function has had its BAR or command
  // register touched.
  if (found.size() != expected)
    throw QemuError("QEMU shows " + std::to_string(found.size()) + " NVMe functions, expected " +
                    std::to_string(expected));
  std::vector<std::unique_ptr<QemuPciBackend>> backends;
  for (size_t i = 0; i < found.size(); ++i) {
    QemuBackendOptions options;
    // The third controller (i = 2) lands at 0xE0000000 + 2 * 0x100000 = 0xE0200000.
    options.bar0_address = kFirstBar0Address + i * kBar0Spacing;
    backends.push_back(std::make_unique<QemuPciBackend>(process, found[i], memory, options));
  }
  return backends;
}

QemuPciBackend::QemuPciBackend(QemuProcess &process, const PciLocation &location, HostMemory &memory,
                               const QemuBackendOptions &options)
    : process_(process), qtest_(process.qtest()), location_(location), memory_(memory), options_(options) {
  const unsigned dev = static_cast<unsigned>(location.device), fn = static_cast<unsigned>(location.function);
  if (qtest_.ConfigRead(dev, fn, kPciVendorDevice, 4) == 0xFFFFFFFFu)
    throw QemuError("no PCI function at " + Describe(location));

  // Size BAR 0 with decoding off, then place it.
  const uint32_t command = qtest_.ConfigRead(dev, fn, kPciCommand, 2);
  // While sizing, the BAR holds all ones; with decoding on, the function would claim that address
  // range.
  qtest_.ConfigWrite(dev, fn, kPciCommand, 2, command & ~uint32_t{kCommandMemory | kCommandBusMaster});
  qtest_.ConfigWrite(dev, fn, kPciBar0, 4, 0xFFFFFFFFu);
  const uint32_t low = qtest_.ConfigRead(dev, fn, kPciBar0, 4);
  // Address bits that all read back as zero mean the low register has no writable address bits, so
  // there is no size to derive from it.
  if ((low & kBarIoSpace) != 0 || (low & ~0xFu) == 0)
    throw QemuError("BAR 0 of " + Describe(location) + " is not a memory BAR");
  uint64_t mask = low & ~uint64_t{0xF};
  bar64_ = (low & kBarTypeMask) == kBarType64;
  const bool bar64 = bar64_;
  if (bar64) {
    qtest_.ConfigWrite(dev, fn, kPciBar1, 4, 0xFFFFFFFFu);
    mask |= uint64_t{qtest_.ConfigRead(dev, fn, kPciBar1, 4)} << 32;
  } else {
    // A 32-bit BAR has no upper half. Filling it with ones lets the same negation below give the
    // size.
    mask |= 0xFFFFFFFF00000000ull;
  }
  // The writable bits form the mask: a low register of 0xFFFFC004 with an all-ones upper half
  // gives 0xFFFFFFFFFFFFC000, whose negation is 0x4000, a 16 KiB BAR.
  bar0_bytes_ = ~mask + 1;
  if (options_.bar0_address % bar0_bytes_ != 0)
    throw QemuError("BAR 0 address is not aligned to its size of " + std::to_string(bar0_bytes_) + " bytes");
  qtest_.ConfigWrite(dev, fn, kPciBar0, 4, static_cast<uint32_t>(options_.bar0_address));
  if (bar64) qtest_.ConfigWrite(dev, fn, kPciBar1, 4, static_cast<uint32_t>(options_.bar0_address >> 32));
  bar0_address_ = options_.bar0_address;
  // Without this option, memory decoding and bus mastering stay off, as the sizing step left them.
  if (options_.enable_decoding)
    qtest_.ConfigWrite(dev, fn, kPciCommand, 2, (command & ~0x7u) | kCommandMemory | kCommandBusMaster);
  if ((qtest_.ConfigRead(dev, fn, kPciBar0, 4) & ~0xFu) != static_cast<uint32_t>(options_.bar0_address))
    throw QemuError("BAR 0 of " + Describe(location) + " did not take its address");

  // The allocator must hand out guest RAM at its guest-physical address, or
  // the device would read and write the wrong memory.
  void *probe = nullptr;
  if (EFI_ERROR(memory_.AllocatePages(EfiBootServicesData, 1, &probe)))
    throw QemuError("the DMA allocator has no memory");
  // The range test must come first: the pointer subtraction after it only makes sense for a probe
  // inside guest RAM.
  const bool usable = InGuestRam(probe, kPage) &&
                      memory_.BusAddressOf(probe) == static_cast<uint64_t>(static_cast<uint8_t *>(probe) -
                                                                           process_.guest_ram()) &&
                      memory_.BusAddressOf(probe) >= (1u << 20);
  memory_.FreePages(probe, 1);
  if (!usable)
    throw QemuError("the DMA allocator does not hand out QEMU guest RAM at or above 1 MiB at its guest-physical address");
}

QemuPciBackend::~QemuPciBackend() {
  for (auto &[token, m] : mappings_)
    if (m->bounce_pages) memory_.FreePages(m->bounce_pages, m->pages);
}

template <typename F>
EFI_STATUS QemuPciBackend::Guarded(F &&f) {
  // After one failure f is not run again, so a late reply cannot be taken for the answer to a new
  // request.
  if (broken_) return EFI_DEVICE_ERROR;
  try {
    f();
    return EFI_SUCCESS;
  } catch (const std::exception &e) {
    broken_ = true;
    last_error_ = e.what();
    return EFI_DEVICE_ERROR;
  }
}

bool QemuPciBackend::InGuestRam(const void *host, size_t bytes) const {
  const auto *p = static_cast<const uint8_t *>(host);
  const uint8_t *ram = process_.guest_ram();
  // Comparing against size minus bytes avoids an overflowing sum. With 0x1000 bytes of RAM, 0x200
  // bytes at offset 0xF00 fail because 0xF00 > 0xE00.
  return p >= ram && bytes <= process_.guest_ram_bytes() &&
         static_cast<size_t>(p - ram) <= process_.guest_ram_bytes() - bytes;
}

EFI_STATUS QemuPciBackend::ConfigRead(uint32_t offset, unsigned size, uint32_t *value) {
  return Guarded([&] {
    *value = qtest_.ConfigRead(static_cast<unsigned>(location_.device), static_cast<unsigned>(location_.function),
                               offset, size);
  });
}

EFI_STATUS QemuPciBackend::ConfigWrite(uint32_t offset, unsigned size, uint32_t value) {
  const unsigned dev = static_cast<unsigned>(location_.device), fn = static_cast<unsigned>(location_.function);
  return Guarded([&] {
    qtest_.ConfigWrite(dev, fn, offset, size, value);
    // Whoever moves BAR 0 (the platform's address assignment, or a driver
    // sizing it), register accesses follow it to where QEMU now decodes it.
    if (offset < kPciBar1 + 4 && offset + size > kPciBar0) {
      // The address is read back, not taken from value, because a write may cover only part of a
      // register and the device keeps its size bits fixed.
      uint64_t address = qtest_.ConfigRead(dev, fn, kPciBar0, 4) & ~uint64_t{0xF};
      if (bar64_) address |= uint64_t{qtest_.ConfigRead(dev, fn, kPciBar1, 4)} << 32;
      bar0_address_ = address;
    }
  });
}

EFI_STATUS QemuPciBackend::BarRead(unsigned bar, uint64_t offset, unsigned size, uint64_t *value) {
  // Refused before Guarded, so a bad range does not mark the link broken. In a 0x4000-byte BAR, 4
  // bytes at 0x3FFC pass and 8 do not.
  if (bar != 0 || offset + size > bar0_bytes_) return EFI_UNSUPPORTED;
  const uint64_t a = bar0_address_ + offset;
  return Guarded([&] {
    switch (size) {
      case 1: *value = qtest_.readb(a); break;
      case 2: *value = qtest_.readw(a); break;
      case 4: *value = qtest_.readl(a); break;
      default: *value = qtest_.readq(a); break;
    }
  });
}

EFI_STATUS QemuPciBackend::BarWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  if (bar != 0 || offset + size > bar0_bytes_) return EFI_UNSUPPORTED;
  const uint64_t a = bar0_address_ + offset;
  return Guarded([&] {
    switch (size) {
      case 1: qtest_.writeb(a, static_cast<uint8_t>(value)); break;
      case 2: qtest_.writew(a, static_cast<uint16_t>(value)); break;
      case 4: qtest_.writel(a, static_cast<uint32_t>(value)); break;
      default: qtest_.writeq(a, value); break;
    }
  });
}

EFI_STATUS QemuPciBackend::Map(DmaOperation op, void *host, size_t *bytes, uint64_t *bus_address, void **mapping,
                               bool dual_address_cycle) {
  auto m = std::make_unique<Mapping>();
  m->op = op;
  m->host = static_cast<uint8_t *>(host);
  m->bytes = *bytes;
  uint64_t bus = 0;
  if (memory_.Contains(host, *bytes) && InGuestRam(host, *bytes)) {
    bus = memory_.BusAddressOf(host);
  } else {
    // Bounce data is copied only at Map and Unmap, so host and device would not see each other's
    // updates in between.
    if (op == DmaOperation::kCommonBuffer) return EFI_UNSUPPORTED;
    m->page_offset = reinterpret_cast<uintptr_t>(host) % kPage;
    if (*bytes > SIZE_MAX - m->page_offset - kPage) return EFI_OUT_OF_RESOURCES;
    // Rounds up over the offset too: 0x400 bytes at page offset 0xE00 give (0xE00 + 0x400 + 0xFFF)
    // / 0x1000 = 2 pages. The check above keeps this sum from wrapping.
    m->pages = (m->page_offset + *bytes + kPage - 1) / kPage;
    void *pages = nullptr;
    if (EFI_ERROR(memory_.AllocatePages(EfiBootServicesData, m->pages, &pages))) return EFI_OUT_OF_RESOURCES;
    m->bounce_pages = static_cast<uint8_t *>(pages);
    if (op == DmaOperation::kBusMasterRead) std::memcpy(m->bounce_pages + m->page_offset, host, *bytes);
    bus = memory_.BusAddressOf(m->bounce_pages + m->page_offset);
  }
  // Guest RAM lies below 4 GiB unless the machine was given more; a 32-bit
  // mapping beyond that is refused rather than handed an address the
  // device cannot drive.
  if (!dual_address_cycle && bus + *bytes > kFourGiB) {
    if (m->bounce_pages != nullptr) (void)memory_.FreePages(m->bounce_pages, m->pages);
    return EFI_UNSUPPORTED;
  }
  if (m->bounce_pages != nullptr) ++bounced_maps_;
  // The record's own address is the token, unique while the mapping lives. It is taken before the
  // move empties m.
  void *token = m.get();
  mappings_.emplace(token, std::move(m));
  *bus_address = bus;
  *mapping = token;
  return EFI_SUCCESS;
}

EFI_STATUS QemuPciBackend::Unmap(void *mapping) {
  auto it = mappings_.find(mapping);
  if (it == mappings_.end()) return EFI_INVALID_PARAMETER;
  Mapping &m = *it->second;
  EFI_STATUS status = EFI_SUCCESS;
  if (m.bounce_pages) {
    if (m.op == DmaOperation::kBusMasterWrite) {
      // The device's writes land in shared memory as they happen; collect
      // any outstanding register replies so that errors are not lost, then
      // copy the data out.
      status = Flush();
      // The copy is made even when Flush fails; the caller learns of the failure from the returned
      // status.
      std::memcpy(m.host, m.bounce_pages + m.page_offset, m.bytes);
    }
    memory_.FreePages(m.bounce_pages, m.pages);
  }
  // Erasing destroys the record m refers to, so it comes after the last use of m. A second Unmap
  // of the token then gets EFI_INVALID_PARAMETER.
  mappings_.erase(it);
  return status;
}

EFI_STATUS QemuPciBackend::Flush() {
  return Guarded([&] { qtest_.Sync(); });
}

EFI_STATUS QemuPciBackend::AllocateBuffer(EFI_MEMORY_TYPE type, size_t pages, uint64_t, void **host) {
  void *p = nullptr;
  EFI_STATUS status = memory_.AllocatePages(type, pages, &p);
  if (EFI_ERROR(status)) return status;
  *host = p;
  return EFI_SUCCESS;
}

EFI_STATUS QemuPciBackend::FreeBuffer(size_t pages, void *host) { return memory_.FreePages(host, pages); }

// Counts bounces held right now, while bounced_maps_ is a running total that Unmap does not lower.
size_t QemuPciBackend::live_bounces() const {
  size_t n = 0;
  for (const auto &[token, m] : mappings_) n += m->bounce_pages != nullptr;
  return n;
}

}  // namespace sim::qemu
