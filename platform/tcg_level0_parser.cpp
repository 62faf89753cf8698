// The TCG Level 0 discovery reply: a 48-byte header whose first four bytes
// give, big-endian, the length of what follows them, then feature
// descriptors (code, version, data length, data). The driver keeps the
// Locking feature's flags and the Block SID Authentication feature's state.
//
// The reply comes from the drive and may say anything: its length field
// may announce more than was received, a descriptor's length may run past
// the buffer, a length of 0 still moves the walk on by the 4-byte
// descriptor header. Every descriptor is read only when its first six
// bytes (header and the two data bytes used) lie inside the 512 bytes.
#include "platform/platform.h"

namespace {

constexpr UINTN kHeaderBytes = 48;
constexpr UINTN kDescriptorHeaderBytes = 4;
// Code, version, length and the two data bytes the driver reads.
constexpr UINTN kDescriptorBytesRead = 6;

UINT16 ReadBe16(const UINT8 *Bytes) { return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]); }

UINT32 ReadBe32(const UINT8 *Bytes) {
  return (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
         (static_cast<UINT32>(Bytes[2]) << 8) | Bytes[3];
}

VOID TakeDescriptor(TCG_DISCOVERY_RECORD *Record, const UINT8 *Descriptor) {
  const UINT16 Code = ReadBe16(Descriptor);
  if (Code == TCG_FEATURE_LOCKING) {
    Record->LockingFeature = Descriptor[4];
  } else if (Code == TCG_FEATURE_BLOCK_SID) {
    constexpr UINT8 kStateBits = TCG_SID_VALUE_STATE | TCG_SID_BLOCKED_STATE;
    Record->BlockSidFeatureCode = TCG_FEATURE_BLOCK_SID;
    Record->BlockSidState = static_cast<UINT8>((Record->BlockSidState & ~kStateBits) | (Descriptor[4] & kStateBits));
    Record->BlockSidHardwareReset = static_cast<UINT8>((Record->BlockSidHardwareReset & ~TCG_BLOCK_SID_HARDWARE_RESET) |
                                                       (Descriptor[5] & TCG_BLOCK_SID_HARDWARE_RESET));
  }
}

}  // namespace

VOID NvmeParseLevel0Discovery(TCG_DISCOVERY_RECORD *Record, const UINT8 *Reply) {
  if (Record == nullptr || Reply == nullptr) return;
  // 64-bit arithmetic: a length near 4 GiB does not wrap.
  const UINT64 End = UINT64{kDescriptorHeaderBytes} + ReadBe32(Reply);
  UINT64 Position = kHeaderBytes;
  // The first descriptor is read even when the length ends before it.
  do {
    if (Position + kDescriptorBytesRead > NVME_SECURITY_BUFFER_SIZE) return;
    const UINT8 *Descriptor = Reply + Position;
    TakeDescriptor(Record, Descriptor);
    Position += kDescriptorHeaderBytes + Descriptor[3];
  } while (Position < End);
}
