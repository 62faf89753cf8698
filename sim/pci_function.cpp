/*
 * Presents a PCI function as an EFI_PCI_IO_PROTOCOL table and carries its calls to a PciBackend.
 * The constructor fills the table and registers its address; a call then enters through a thunk,
 * Guard turns the protocol pointer back into its PciFunction, and the member does its checks and
 * calls the backend. BAR and configuration accesses share one routine, Access. The object
 * remembers buffers, mappings and attributes between calls: Map accepts a common buffer only
 * inside memory that AllocateBuffer returned and FreeBuffer has not taken back. Polling, I/O port,
 * copy and BAR attribute members answer EFI_UNSUPPORTED.
 */
#include "sim/pci_function.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "sim/pci_config_header.h"

namespace sim {
namespace {

// Written by the constructor, cleared by the destructor and compared in FromProtocol once the
// registry lookup has succeeded.
constexpr uint64_t kInterfaceSignature = 0x4E4F4954434E5546ULL;  // "FUNCTION"

// Every live instance. A pointer is looked up here before anything behind
// it is read, so a foreign or stale protocol pointer is refused without
// touching memory that is not ours.
std::mutex &RegistryLock() {
  // A local static is built on first use, and thread-safely, so a PciFunction created during
  // static initialisation elsewhere still finds the lock and the set ready.
  static std::mutex m;
  return m;
}
std::set<const EFI_PCI_IO_PROTOCOL *> &Registry() {
  static std::set<const EFI_PCI_IO_PROTOCOL *> r;
  return r;
}
constexpr uint32_t kConfigSpaceBytes = 256;

// The reverse of the bit mapping in ApplyAttributes. A command value of 0x0006 gives MEMORY and
// BUS_MASTER; command bits other than these three have no attribute here and are dropped.
uint64_t CommandToAttributes(uint16_t command) {
  uint64_t a = 0;
  if (command & kPciCommandIo) a |= EFI_PCI_IO_ATTRIBUTE_IO;
  if (command & kPciCommandMemory) a |= EFI_PCI_IO_ATTRIBUTE_MEMORY;
  if (command & kPciCommandBusMaster) a |= EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  return a;
}

// Runs a member, turning an allocation failure inside the host code into a
// status instead of letting it cross the EFIAPI boundary.
template <typename F>
EFI_STATUS Guard(EFI_PCI_IO_PROTOCOL *self, const char *member, F &&f) noexcept {
  // The registry lock is released again before f runs, so the PciFunction must outlive the call.
  PciFunction *fn = PciFunction::FromProtocol(self);
  if (fn == nullptr) return EFI_INVALID_PARAMETER;
  try {
    // This gate comes before the member's own parameter checks, so a call that is not admitted
    // returns EFI_UNSUPPORTED even if its arguments are invalid too.
    if (!fn->CallAdmitted(member)) return EFI_UNSUPPORTED;
    return f(*fn);
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

// One thunk serves both PollMem and PollIo, which have the same signature. Like the other
// unsupported members it does not go through Guard, so the answer is the same for any protocol
// pointer and CallAdmitted is not asked.
EFI_STATUS EFIAPI ThunkPoll(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                            UINT64 *) noexcept {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkIo(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) noexcept {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkCopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                               UINTN) noexcept {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkGetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) noexcept {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkSetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) noexcept {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ThunkMemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                               UINT64 Offset, UINTN Count, VOID *Buffer) noexcept {
  // Capturing the parameters by reference works because Guard runs the lambda before it returns;
  // it must not be stored for later.
  return Guard(This, "PciIo.Mem.Read",
               [&](PciFunction &f) { return f.MemRead(Width, BarIndex, Offset, Count, Buffer); });
}
EFI_STATUS EFIAPI ThunkMemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                UINT64 Offset, UINTN Count, VOID *Buffer) noexcept {
  return Guard(This, "PciIo.Mem.Write",
               [&](PciFunction &f) { return f.MemWrite(Width, BarIndex, Offset, Count, Buffer); });
}
EFI_STATUS EFIAPI ThunkPciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                               UINTN Count, VOID *Buffer) noexcept {
  return Guard(This, "PciIo.Pci.Read", [&](PciFunction &f) { return f.PciRead(Width, Offset, Count, Buffer); });
}
EFI_STATUS EFIAPI ThunkPciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                UINTN Count, VOID *Buffer) noexcept {
  return Guard(This, "PciIo.Pci.Write", [&](PciFunction &f) { return f.PciWrite(Width, Offset, Count, Buffer); });
}
EFI_STATUS EFIAPI ThunkMap(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                           UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) noexcept {
  return Guard(This, "PciIo.Map",
               [&](PciFunction &f) { return f.Map(Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping); });
}
EFI_STATUS EFIAPI ThunkUnmap(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping) noexcept {
  return Guard(This, "PciIo.Unmap", [&](PciFunction &f) { return f.Unmap(Mapping); });
}
EFI_STATUS EFIAPI ThunkAllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                      UINTN Pages, VOID **HostAddress, UINT64 Attributes) noexcept {
  return Guard(This, "PciIo.AllocateBuffer",
               [&](PciFunction &f) { return f.AllocateBuffer(Type, MemoryType, Pages, HostAddress, Attributes); });
}
EFI_STATUS EFIAPI ThunkFreeBuffer(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) noexcept {
  return Guard(This, "PciIo.FreeBuffer", [&](PciFunction &f) { return f.FreeBuffer(Pages, HostAddress); });
}
EFI_STATUS EFIAPI ThunkFlush(EFI_PCI_IO_PROTOCOL *This) noexcept {
  return Guard(This, "PciIo.Flush", [&](PciFunction &f) { return f.Flush(); });
}
EFI_STATUS EFIAPI ThunkGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                   UINTN *Function) noexcept {
  return Guard(This, "PciIo.GetLocation",
               [&](PciFunction &f) { return f.GetLocation(Segment, Bus, Device, Function); });
}
EFI_STATUS EFIAPI ThunkAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                  UINT64 Attributes, UINT64 *Result) noexcept {
  return Guard(This, "PciIo.Attributes", [&](PciFunction &f) { return f.Attributes(Operation, Attributes, Result); });
}

}  // namespace

PciFunction::PciFunction(std::unique_ptr<PciBackend> backend) : backend_(std::move(backend)) {
  // Starts the table from zero, so a protocol member not assigned below would be a null pointer.
  std::memset(&interface_, 0, sizeof interface_);
  EFI_PCI_IO_PROTOCOL &p = interface_.protocol;
  p.PollMem = ThunkPoll;
  p.PollIo = ThunkPoll;
  p.Mem.Read = ThunkMemRead;
  p.Mem.Write = ThunkMemWrite;
  p.Io.Read = ThunkIo;
  p.Io.Write = ThunkIo;
  p.Pci.Read = ThunkPciRead;
  p.Pci.Write = ThunkPciWrite;
  p.CopyMem = ThunkCopyMem;
  p.Map = ThunkMap;
  p.Unmap = ThunkUnmap;
  p.AllocateBuffer = ThunkAllocateBuffer;
  p.FreeBuffer = ThunkFreeBuffer;
  p.Flush = ThunkFlush;
  p.GetLocation = ThunkGetLocation;
  p.Attributes = ThunkAttributes;
  p.GetBarAttributes = ThunkGetBarAttributes;
  p.SetBarAttributes = ThunkSetBarAttributes;
  p.RomSize = 0;
  p.RomImage = nullptr;
  interface_.signature = kInterfaceSignature;
  interface_.owner = this;
  {
    // Registration comes after the table, signature and owner are set, so a lookup that finds the
    // pointer also finds a filled interface.
    std::lock_guard<std::mutex> lock(RegistryLock());
    Registry().insert(&interface_.protocol);
  }

  // Attributes start from what the command register already enables. If the read fails,
  // construction still succeeds and attributes_ keeps its initial value.
  uint32_t command = 0;
  if (!EFI_ERROR(backend_->ConfigRead(kPciCommand, 2, &command)))
    attributes_ = CommandToAttributes(static_cast<uint16_t>(command));
}

PciFunction::~PciFunction() {
  // The entry goes before the data members are destroyed, so later lookups of this pointer fail in
  // FromProtocol without reading the object.
  std::lock_guard<std::mutex> lock(RegistryLock());
  Registry().erase(&interface_.protocol);
  interface_.signature = 0;
}

PciFunction *PciFunction::FromProtocol(EFI_PCI_IO_PROTOCOL *protocol) {
  // The cast below reads the protocol pointer as a pointer to the enclosing Interface, which holds
  // only while protocol is its first member.
  static_assert(offsetof(Interface, protocol) == 0);
  if (protocol == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    // Compares addresses only; the pointer is not dereferenced until it is known to belong to a
    // live instance.
    if (Registry().count(protocol) == 0) return nullptr;
  }
  auto *i = reinterpret_cast<Interface *>(protocol);
  if (i->signature != kInterfaceSignature) return nullptr;
  return i->owner;
}

// Common path of the four read and write members. It checks the whole range before the first
// backend call, then moves one element at a time. A backend error stops the loop and is returned,
// but elements already transferred stay transferred.
EFI_STATUS PciFunction::Access(bool bar_space, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar,
                               UINT64 offset, UINTN count, VOID *buffer) {
  if (static_cast<uint32_t>(width) >= EfiPciIoWidthMaximum || buffer == nullptr || count == 0)
    return EFI_INVALID_PARAMETER;
  // Widths come in groups of four (plain, FIFO, fill), each ordered 8, 16, 32, 64 bits, so the low
  // two bits give log2 of the size. EfiPciIoWidthFillUint16 is 9: 9 & 3 is 1, so 2 bytes.
  const unsigned size = 1u << (width & 3);
  const bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;  // device offset fixed
  const bool fill = width >= EfiPciIoWidthFillUint8;                                       // buffer fixed
  if (offset % size != 0) return EFI_INVALID_PARAMETER;
  uint64_t limit = kConfigSpaceBytes;
  if (bar_space) {
    // A length of 0 means no such memory BAR, which is reported as an invalid parameter, unlike a
    // range that runs past the end of an existing one.
    limit = backend_->BarSize(bar);
    if (limit == 0) return EFI_INVALID_PARAMETER;
  }
  // Bytes of device space the access covers; checked against overflow.
  const uint64_t elements = fifo ? 1 : count;
  // Dividing the limit instead of multiplying the count keeps a huge count from wrapping.
  // Configuration space allows at most 256 / 4 = 64 dwords.
  if (elements > limit / size) return EFI_UNSUPPORTED;
  const uint64_t span = elements * size;
  // Subtracting after offset <= limit is known avoids overflow in offset + span. Two dwords at
  // offset 252 need 8 bytes where 4 remain, so they are refused.
  if (offset > limit || span > limit - offset) return EFI_UNSUPPORTED;

  auto *bytes = static_cast<uint8_t *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // FIFO widths repeat the same device offset while the buffer advances; fill widths repeat the
    // same buffer element while the device offset advances. Plain widths advance both.
    const uint64_t at = offset + (fifo ? 0 : i * size);
    uint8_t *element = bytes + (fill ? 0 : i * size);
    EFI_STATUS status = EFI_SUCCESS;
    if (bar_space) {
      uint64_t value = 0;
      if (write) {
        // memcpy allows an unaligned caller buffer; with value zeroed first, the bytes above size
        // are 0 on a little-endian host.
        std::memcpy(&value, element, size);
        status = backend_->BarWrite(bar, at, size, value);
      } else {
        status = backend_->BarRead(bar, at, size, &value);
        if (!EFI_ERROR(status)) std::memcpy(element, &value, size);
      }
    } else {
      // Configuration space is reached in dwords at most.
      const unsigned piece = size > 4 ? 4 : size;
      // A 64-bit element becomes two dwords, lower offset first: offset 8 is accessed at 8 and
      // then 12. If the second read fails, the first four bytes are already in the buffer.
      for (unsigned done = 0; done < size && !EFI_ERROR(status); done += piece) {
        uint32_t value = 0;
        if (write) {
          std::memcpy(&value, element + done, piece);
          status = backend_->ConfigWrite(static_cast<uint32_t>(at + done), piece, value);
        } else {
          status = backend_->ConfigRead(static_cast<uint32_t>(at + done), piece, &value);
          if (!EFI_ERROR(status)) std::memcpy(element + done, &value, piece);
        }
      }
    }
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PciFunction::MemRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count,
                                VOID *buffer) {
  return Access(true, false, width, bar, offset, count, buffer);
}

EFI_STATUS PciFunction::MemWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count,
                                 VOID *buffer) {
  return Access(true, true, width, bar, offset, count, buffer);
}

EFI_STATUS PciFunction::PciRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer) {
  // The bar argument 0 is a placeholder; Access looks at it only for BAR space.
  return Access(false, false, width, 0, offset, count, buffer);
}

EFI_STATUS PciFunction::PciWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer) {
  return Access(false, true, width, 0, offset, count, buffer);
}

// Decides whether this Map call gets an injected failure, and counts it either way. fail_next is
// used up first, one per call; fail_call names a single call counted from 1, so 3 fails the third.
// If fail_next is still positive at that call, the one failure serves both settings.
bool PciFunction::MapShouldFail() {
  ++map_calls_;
  if (map_faults_.fail_next > 0) {
    --map_faults_.fail_next;
    return true;
  }
  return map_faults_.fail_call != 0 && map_faults_.fail_call == map_calls_;
}

EFI_STATUS PciFunction::Map(EFI_PCI_IO_PROTOCOL_OPERATION op, VOID *host, UINTN *bytes, EFI_PHYSICAL_ADDRESS *device,
                            VOID **mapping) {
  // Calls refused here or by Admit do not reach MapShouldFail, so they neither advance map_calls_
  // nor use up an injected failure.
  if (static_cast<uint32_t>(op) >= EfiPciIoOperationMaximum || host == nullptr || bytes == nullptr ||
      device == nullptr || mapping == nullptr || *bytes == 0)
    return EFI_INVALID_PARAMETER;
  if (!Admit("Map")) return EFI_UNSUPPORTED;
  if (MapShouldFail()) return map_faults_.fail_status;
  // The 64-bit operations are 3 to 5 in the same order as the 32-bit ones at 0 to 2, so the
  // remainder folds them: 4, a 64-bit bus master write, becomes 1.
  const auto direction = static_cast<DmaOperation>(static_cast<uint32_t>(op) % 3);
  // A common buffer must be memory this protocol allocated for the
  // device: on a platform with an IOMMU or bounce buffers nothing else can
  // be shared both ways at once.
  if (direction == DmaOperation::kCommonBuffer && !InAllocatedBuffer(host, *bytes)) {
    char text[128];
    std::snprintf(text, sizeof text, "Map of %zu bytes at %p as a common buffer, not memory from AllocateBuffer",
                  static_cast<size_t>(*bytes), host);
    refused_calls_.emplace_back(text);
    return EFI_UNSUPPORTED;
  }
  // The 64-bit operations, or the function's dual address cycle attribute,
  // let the mapping lie above 4 GiB.
  const bool dual_address_cycle =
      static_cast<uint32_t>(op) >= 3 || (attributes_ & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0;
  // The length may shrink here or in the backend, so the caller must read *bytes back and map the
  // rest separately. With cap_bytes 4096 a request for 16384 maps 4096. map_calls_ already
  // includes this call, so cap_from_call 1 caps from the first one, and cap_only limits the cap to
  // one direction.
  size_t length = *bytes;
  if (map_faults_.cap_bytes != 0 && length > map_faults_.cap_bytes && map_calls_ >= map_faults_.cap_from_call &&
      (!map_faults_.cap_only || *map_faults_.cap_only == direction))
    length = map_faults_.cap_bytes;
  // Results go into locals first, so the caller's outputs stay untouched when the backend fails.
  uint64_t bus = 0;
  void *token = nullptr;
  const EFI_STATUS status = backend_->Map(direction, host, &length, &bus, &token, dual_address_cycle);
  if (EFI_ERROR(status)) return status;
  // The token stays in the set until Unmap succeeds for it.
  mappings_.insert(token);
  *bytes = length;
  *device = bus;
  *mapping = token;
  return EFI_SUCCESS;
}

// True when the whole range lies inside one allocated buffer. For a two-page buffer at 0x10000,
// 4096 bytes at 0x11000 fit exactly and 4097 do not. A range running across two adjacent buffers
// is refused.
bool PciFunction::InAllocatedBuffer(const void *host, size_t bytes) const {
  const auto at = reinterpret_cast<uintptr_t>(host);
  // upper_bound gives the first buffer starting after host, so the one before it is the only
  // candidate; begin() means that no buffer starts at or below host.
  auto it = buffers_.upper_bound(const_cast<void *>(host));
  if (it == buffers_.begin()) return false;
  --it;
  const auto start = reinterpret_cast<uintptr_t>(it->first);
  const uintptr_t length = it->second * uintptr_t{4096};
  // The order matters: the first two tests keep both subtractions from wrapping below zero.
  return at >= start && at - start <= length && bytes <= length - (at - start);
}

EFI_STATUS PciFunction::Unmap(VOID *mapping) {
  if (!Admit("Unmap")) return EFI_UNSUPPORTED;
  // Counts attempts, including those the backend refuses.
  ++unmap_calls_;
  // The backend refuses (and records) a token it did not hand out.
  const EFI_STATUS status = backend_->Unmap(mapping);
  // After a refusal the set is left as it was, so a live mapping is not forgotten.
  if (!EFI_ERROR(status)) mappings_.erase(mapping);
  return status;
}

EFI_STATUS PciFunction::AllocateBuffer(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                       VOID **host, UINT64 attributes) {
  if (host == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  // The type is checked but not passed on: both accepted types allocate the same way, and the
  // incoming value of *host is not read as an address limit.
  if (type != AllocateAnyPages && type != AllocateMaxAddress) return EFI_INVALID_PARAMETER;
  if (memory_type != EfiBootServicesData && memory_type != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  // Unknown attribute bits give EFI_UNSUPPORTED, not EFI_INVALID_PARAMETER, and the backend
  // receives only the validated subset.
  if ((attributes & ~kAllocateBufferAttributes) != 0) return EFI_UNSUPPORTED;
  if (!Admit("AllocateBuffer")) return EFI_UNSUPPORTED;
  void *memory = nullptr;
  const EFI_STATUS status = backend_->AllocateBuffer(memory_type, pages, attributes, &memory);
  if (EFI_ERROR(status)) return status;
  // The page count recorded here is what FreeBuffer compares and what InAllocatedBuffer turns into
  // a byte length.
  buffers_[memory] = pages;
  *host = memory;
  return EFI_SUCCESS;
}

EFI_STATUS PciFunction::FreeBuffer(UINTN pages, VOID *host) {
  if (!Admit("FreeBuffer")) return EFI_UNSUPPORTED;
  auto it = buffers_.find(host);
  // Needs the exact start address and the original page count, so part of a buffer cannot be
  // freed. The backend is not called on a mismatch.
  if (host == nullptr || it == buffers_.end() || it->second != pages) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = backend_->FreeBuffer(pages, host);
  // On failure the buffer stays on record, so it can still be mapped or freed again.
  if (!EFI_ERROR(status)) buffers_.erase(it);
  return status;
}

EFI_STATUS PciFunction::Flush() { return backend_->Flush(); }

EFI_STATUS PciFunction::GetLocation(UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
  // Checked together before the first write, so a null pointer never leaves the location half
  // filled in.
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) return EFI_INVALID_PARAMETER;
  const PciLocation l = backend_->Location();
  *segment = l.segment;
  *bus = l.bus;
  *device = l.device;
  *function = l.function;
  return EFI_SUCCESS;
}

// Makes attributes the complete new set: writes the three enable bits to the command register,
// then records the set. Bits without a command bit, such as DUAL_ADDRESS_CYCLE, live only in
// attributes_, where Map reads them.
EFI_STATUS PciFunction::ApplyAttributes(uint64_t attributes) {
  uint32_t command = 0;
  EFI_STATUS status = backend_->ConfigRead(kPciCommand, 2, &command);
  if (EFI_ERROR(status)) return status;
  // Read, modify, write keeps the other command bits. With 0x0406 in the register and only MEMORY
  // requested, 0x0402 is written and interrupt disable survives.
  command &= ~uint32_t{kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster};
  if (attributes & EFI_PCI_IO_ATTRIBUTE_IO) command |= kPciCommandIo;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) command |= kPciCommandMemory;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) command |= kPciCommandBusMaster;
  status = backend_->ConfigWrite(kPciCommand, 2, command);
  if (EFI_ERROR(status)) return status;
  // Stored only after the write succeeded, so a failed change leaves the reported attributes as
  // they were.
  attributes_ = attributes;
  return EFI_SUCCESS;
}

// Get and Supported only report through result; the three changing operations ignore result and
// pass a complete new set to ApplyAttributes.
EFI_STATUS PciFunction::Attributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op, UINT64 attributes, UINT64 *result) {
  const uint64_t supported = backend_->SupportedAttributes();
  switch (op) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (result == nullptr) return EFI_INVALID_PARAMETER;
      *result = op == EfiPciIoAttributeOperationGet ? attributes_ : supported;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable: {
      // One unsupported bit refuses the whole request, for Disable as well, and nothing changes.
      if ((attributes & ~supported) != 0) return EFI_UNSUPPORTED;
      // Set replaces the current set, while Enable and Disable change only the named bits. From IO
      // and MEMORY, enabling BUS_MASTER gives all three; setting BUS_MASTER leaves it alone.
      uint64_t next = attributes;
      if (op == EfiPciIoAttributeOperationEnable) next = attributes_ | attributes;
      if (op == EfiPciIoAttributeOperationDisable) next = attributes_ & ~attributes;
      return ApplyAttributes(next);
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace sim
