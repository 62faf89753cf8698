// Device path helpers: validation of a whole path, its size, appending one
// node before the end node, and the NVMe namespace node: its one builder
// and the search for it in a child's path. Nodes are byte-packed and may
// sit at any address, so every field is read byte by byte.
#include "efi/boot_services.h"
#include "namespace/namespace.h"
#include "nvme/identify.h"
#include "nvmebus/globals.h"
#include "nvmebus/memory.h"

namespace {

// The largest SubType accepted for each node Type 1 to 5 (index = Type).
constexpr UINT8 kMaxSubType[] = {0, 6, 4, 32, 9, 1};
constexpr UINT8 kFirstType = HARDWARE_DEVICE_PATH;
constexpr UINT8 kLastType = BBS_DEVICE_PATH;
constexpr UINT64 kMaxTotalLength = ~UINT64{0} - END_DEVICE_PATH_LENGTH;  // room left for an end node

// The length is stored low byte first: bytes 10h 00h give 16. Reading it by bytes also avoids a
// 16-bit load from an odd address.
UINT16 NvmeNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (UINT16{Node->Length[1]} << 8));
}

// Steps by the node's own length, so a length of 0 would return the same node forever. Callers
// must have checked the length first.
const EFI_DEVICE_PATH_PROTOCOL *NvmeNextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                            NvmeNodeLength(Node));
}

bool NvmeIsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Type 1 to 5 with a SubType from 1 to the largest defined for the Type.
bool NvmeIsKnownNodeKind(UINT8 Type, UINT8 SubType) {
  // The range check has to come before the lookup: an end node's Type, 7Fh, would index far beyond
  // the six entries of kMaxSubType.
  if (Type < kFirstType || Type > kLastType) return false;
  return SubType != 0 && SubType <= kMaxSubType[Type];
}

}  // namespace

// Takes no buffer size: the walk stops only at the end node or at the first node that breaks a
// rule, so the caller must pass readable memory up to that point.
BOOLEAN NvmeIsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return FALSE;
  UINT64 Total = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;; Node = NvmeNextNode(Node)) {
    const UINT16 Length = NvmeNodeLength(Node);
    // A node shorter than its own 4-byte header could stall the walk; this check also keeps Length
    // - 2 below from going negative.
    if (Length < END_DEVICE_PATH_LENGTH) return FALSE;
    // Compared by subtraction so that the test itself cannot wrap.
    if (Total > kMaxTotalLength - Length) return FALSE;
    Total += Length;

    if (NvmeIsEndOfPath(Node)) return Length == END_DEVICE_PATH_LENGTH ? TRUE : FALSE;

    // A file path node must end in a 16-bit NUL. One with no text at all (Length 4) fails too,
    // since its last two bytes are then the length field, 04h 00h.
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
      if (Bytes[Length - 2] != 0 || Bytes[Length - 1] != 0) return FALSE;
    }
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      // An instance end is stepped over, so a path of several instances is checked through to its
      // final end node.
      if (Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE && Length == END_DEVICE_PATH_LENGTH) continue;
      return FALSE;
    }
    if (!NvmeIsKnownNodeKind(Node->Type, Node->SubType)) return FALSE;
  }
}

// The size counts all instances and the end node, so a valid path gives at least 4 and 0 can only
// mean an invalid one.
UINTN NvmeGetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!NvmeIsDevicePathValid(DevicePath)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!NvmeIsEndOfPath(Node)) Node = NvmeNextNode(Node);
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(DevicePath)) +
         NvmeNodeLength(Node);
}

// Returns a new pool buffer that the caller must free; both inputs stay unchanged. In a path of
// several instances the node joins the last one.
EFI_DEVICE_PATH_PROTOCOL *NvmeAppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINTN Size = NvmeGetDevicePathSize(DevicePath);
  if (Size == 0 || Node == nullptr) return nullptr;
  const UINT16 NodeLength = NvmeNodeLength(Node);
  if (NodeLength < END_DEVICE_PATH_LENGTH || Size > ~UINTN{0} - NodeLength) return nullptr;
  // This also refuses end nodes, which would cut the new path short.
  if (!NvmeIsKnownNodeKind(Node->Type, Node->SubType)) return nullptr;

  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size + NodeLength, &Buffer)) || Buffer == nullptr) {
    return nullptr;
  }
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  // Node overwrites the place of the old end node, and a new one follows it. A 30-byte path plus a
  // 16-byte node: body 26, node at 26, end at 42, 46 bytes in all.
  const UINTN Body = Size - END_DEVICE_PATH_LENGTH;
  NvmeCopyMem(Out, DevicePath, Body);
  NvmeCopyMem(Out + Body, Node, NodeLength);
  EFI_DEVICE_PATH_PROTOCOL *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out + Body + NodeLength);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = END_DEVICE_PATH_LENGTH;
  End->Length[1] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

VOID NvmeBuildNamespaceNode(UINT32 NamespaceId, const UINT8 *IdentifyNamespace, NVME_NAMESPACE_DEVICE_PATH *Node) {
  NvmeZeroMem(Node, sizeof(*Node));
  Node->Header.Type = MESSAGING_DEVICE_PATH;
  Node->Header.SubType = MSG_NVME_NAMESPACE_DP;
  Node->Header.Length[0] = static_cast<UINT8>(sizeof(NVME_NAMESPACE_DEVICE_PATH));
  Node->Header.Length[1] = static_cast<UINT8>(sizeof(NVME_NAMESPACE_DEVICE_PATH) >> 8);
  Node->NamespaceId = NamespaceId;
  NvmeCopyMem(reinterpret_cast<UINT8 *>(Node) + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid),
              IdentifyNamespace + NVME_IDNS_EUI64, sizeof(UINT64));
}

// Path must not be null. The result points into Path, so it lives only as long as Path does.
const NVME_NAMESPACE_DEVICE_PATH *NvmeFindNamespaceNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = NvmeNextNode(Node)) {
    if (NvmeIsEndOfPath(Node)) return nullptr;
    const UINT16 Length = NvmeNodeLength(Node);
    if (Length < END_DEVICE_PATH_LENGTH) return nullptr;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_NVME_NAMESPACE_DP) {
      // A longer node is accepted; a shorter one would let the caller read fields beyond its end.
      if (Length < sizeof(NVME_NAMESPACE_DEVICE_PATH)) return nullptr;
      return reinterpret_cast<const NVME_NAMESPACE_DEVICE_PATH *>(Node);
    }
  }
}
