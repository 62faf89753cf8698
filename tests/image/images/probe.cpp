// A small driver image for the loader tests. Its entry point finds the
// test's ProbeRecord through the system table and reports what it sees:
// the arguments, its own globals, relocated pointers, a call back into the
// host, and the results of memory operations run with the image's own
// memory routines.
#include <stddef.h>

#include "tests/image/probe_record.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern "C" void *memcpy(void *, const void *, size_t);
extern "C" void *memmove(void *, const void *, size_t);
extern "C" void *memset(void *, int, size_t);
extern "C" int memcmp(const void *, const void *, size_t);

namespace {

constinit UINT64 gCalls = 0;
// Initialised data holding addresses: the linker emits DIR64 relocations
// for both, so they are right only if the loader applied them.
constinit UINT64 *volatile gCounterPointer = &gCalls;
constinit EFI_IMAGE_ENTRY_POINT volatile gEntryPointer = &_ModuleEntryPoint;

ProbeRecord *FindRecord(EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i)
    if (SystemTable->ConfigurationTable[i].VendorGuid == kProbeGuid)
      return static_cast<ProbeRecord *>(SystemTable->ConfigurationTable[i].VendorTable);
  return nullptr;
}

void RunOps(ProbeRecord *r) {
  for (UINT32 i = 0; i < r->OpCount && i < kProbeMaxOps; ++i) {
    const ProbeOp &op = r->Ops[i];
    UINT8 *dst = r->Buffer + op.Destination;
    const UINT8 *src = r->Buffer + op.Source;
    switch (op.Kind) {
      case kProbeCopy: memcpy(dst, src, op.Length); break;
      case kProbeMove: memmove(dst, src, op.Length); break;
      case kProbeFill: memset(dst, static_cast<int>(op.Value), op.Length); break;
      case kProbeCompare: r->CompareResults[i] = memcmp(dst, src, op.Length); break;
      default: break;
    }
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ++gCalls;
  ProbeRecord *r = FindRecord(SystemTable);
  if (r == nullptr) return EFI_NOT_FOUND;
  r->ImageHandle = ImageHandle;
  r->SystemTable = SystemTable;
  r->Calls = gCalls;
  r->CounterAddress = reinterpret_cast<UINT64>(&gCalls);
  r->CounterPointer = reinterpret_cast<UINT64>(gCounterPointer);
  r->EntryAddress = reinterpret_cast<UINT64>(&_ModuleEntryPoint);
  r->EntryPointer = reinterpret_cast<UINT64>(gEntryPointer);
  if (r->Callback != nullptr) r->CallbackResult = r->Callback(gCalls);
  RunOps(r);
  return EFI_SUCCESS;
}
