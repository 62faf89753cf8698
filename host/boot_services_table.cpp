// The boot services table: one EFIAPI noexcept thunk per slot.
#include <cstring>
#include <span>

#include "host/crc32.h"
#include "host/service_tables.h"
#include "host/service_thunk.h"

namespace host {

namespace {

using thunk::Env;
using thunk::Serve;
using thunk::ServeMapChanging;
using thunk::ServeVoid;

// Longest (protocol, interface) list the multiple install services read
// before deciding the list has no terminator.
constexpr size_t kMaxProtocolPairs = 256;

// ---- Task priority --------------------------------------------------------

EFI_TPL EFIAPI RaiseTpl(EFI_TPL new_tpl) noexcept {
  // Fetched before the try so that the handler can use it as well. The service returns a task
  // level rather than a status, so it is written out by hand instead of going through Serve as
  // most of the table does.
  FirmwareEnvironment &env = Env();
  try {
    return env.events().RaiseTpl(new_tpl);
  } catch (...) {
    // An exception leaving a noexcept function would end the process, so it is turned into a
    // recorded fault here. RaiseTPL has no error value to return; the caller gets the current
    // level, a valid argument for the RestoreTPL call that normally follows.
    thunk::RecordFault(env, "RaiseTPL", "host exception");
    return env.events().current_tpl();
  }
}

// The closing false is passed only here; CopyMem and SetMem, the other ServeVoid services, leave
// that argument at its default. Of the three this is the one whose work changes the task level
// itself, so keep the argument when editing.
VOID EFIAPI RestoreTpl(EFI_TPL old_tpl) noexcept {
  ServeVoid("RestoreTPL", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &env) { env.events().RestoreTpl(old_tpl); }, false);
}

// ---- Memory ---------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) noexcept {
  // The return address has to be taken in the thunk itself. Inside the lambda the builtin would
  // give an address in the serving code instead of the place that called the service. The same
  // holds for the other thunks that pass a caller on.
  const void *caller = __builtin_return_address(0);
  // UEFI allows the memory services up to TPL_NOTIFY, the level given here. Handing out pages
  // changes the memory map, and with it the key that ExitBootServices is given, hence
  // ServeMapChanging rather than Serve.
  return ServeMapChanging("AllocatePages", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.memory().AllocatePages(type, memory_type, pages, memory, caller);
  });
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) noexcept {
  const void *caller = __builtin_return_address(0);
  // A free changes the map just as an allocation does, so a map key obtained before it is out of
  // date.
  return ServeMapChanging("FreePages", TPL_NOTIFY,
                          [&](FirmwareEnvironment &env) { return env.memory().FreePages(memory, pages, caller); });
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *descriptor_size,
                               UINT32 *descriptor_version) noexcept {
  // Plain Serve, unlike the allocation services around it: reading the map leaves it as it was. If
  // the call counted as a change, the key it hands out would be stale at once and ExitBootServices
  // could not accept it.
  return Serve("GetMemoryMap", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.GetMemoryMap(map_size, map, map_key, descriptor_size, descriptor_version);
  });
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) noexcept {
  const void *caller = __builtin_return_address(0);
  return ServeMapChanging("AllocatePool", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.memory().AllocatePool(type, size, buffer, caller);
  });
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) noexcept {
  const void *caller = __builtin_return_address(0);
  return ServeMapChanging("FreePool", TPL_NOTIFY,
                          [&](FirmwareEnvironment &env) { return env.memory().FreePool(buffer, caller); });
}

// ---- Events ---------------------------------------------------------------

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                              EFI_EVENT *event) noexcept {
  return ServeMapChanging("CreateEvent", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    // Shares Create with CreateEventEx; the null in fifth place is the event group, so an event
    // made here belongs to none unless its type implies one.
    return env.events().Create(type, notify_tpl, notify, context, nullptr, event);
  });
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                const EFI_GUID *group, EFI_EVENT *event) noexcept {
  return ServeMapChanging("CreateEventEx", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.events().Create(type, notify_tpl, notify, context, group, event);
  });
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) noexcept {
  return Serve("SetTimer", TPL_HIGH_LEVEL,
               [&](FirmwareEnvironment &env) { return env.events().SetTimer(event, type, trigger_time); });
}

EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) noexcept {
  return Serve("WaitForEvent", TPL_HIGH_LEVEL,
               [&](FirmwareEnvironment &env) { return env.events().Wait(count, events, index); });
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) noexcept {
  // Signalling is accepted up to the highest level because UEFI lets notification functions and
  // interrupt-level code signal events, whereas creating and closing them stops at TPL_NOTIFY.
  return Serve("SignalEvent", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &env) { return env.events().Signal(event); });
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) noexcept {
  return ServeMapChanging("CloseEvent", TPL_NOTIFY,
                          [&](FirmwareEnvironment &env) { return env.events().Close(event); });
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) noexcept {
  // UEFI requires CheckEvent to be called below TPL_HIGH_LEVEL, so the limit is one less: 31 - 1 =
  // 30. SignalEvent and SetTimer take the full 31.
  return Serve("CheckEvent", TPL_HIGH_LEVEL - 1, [&](FirmwareEnvironment &env) { return env.events().Check(event); });
}

// ---- Protocol handler services -------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                           VOID *interface) noexcept {
  // In UEFI, handle points to a variable: a null value in it asks for a new handle, which is
  // written back through the pointer. That is why this service takes a pointer to the handle while
  // reinstall and uninstall take the handle itself.
  return ServeMapChanging("InstallProtocolInterface", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().InstallProtocolInterface(handle, protocol, type, interface);
  });
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *old_interface,
                                             VOID *new_interface) noexcept {
  return ServeMapChanging("ReinstallProtocolInterface", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().ReinstallProtocolInterface(handle, protocol, old_interface, new_interface);
  });
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) noexcept {
  return ServeMapChanging("UninstallProtocolInterface", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().UninstallProtocolInterface(handle, protocol, interface);
  });
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) noexcept {
  return Serve("HandleProtocol", TPL_NOTIFY,
               [&](FirmwareEnvironment &env) { return env.handles().HandleProtocol(handle, protocol, interface); });
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) noexcept {
  // The registration value written here is the one a driver later passes as search_key to
  // LocateHandle or as registration to LocateProtocol to find newly installed interfaces.
  return ServeMapChanging("RegisterProtocolNotify", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().RegisterProtocolNotify(protocol, event, registration);
  });
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *search_key,
                               UINTN *buffer_size, EFI_HANDLE *buffer) noexcept {
  // The caller supplies the buffer, so nothing is allocated on its behalf and Serve is enough.
  // LocateHandleBuffer answers the same search with a buffer it allocates, and therefore uses
  // ServeMapChanging.
  return Serve("LocateHandle", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().LocateHandle(type, protocol, search_key, buffer_size, buffer);
  });
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                   EFI_HANDLE *device) noexcept {
  return Serve("LocateDevicePath", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().LocateDevicePath(protocol, device_path, device);
  });
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) noexcept {
  // In UEFI a null table removes the entry for guid, so null is passed through and not refused
  // here.
  return ServeMapChanging("InstallConfigurationTable", TPL_NOTIFY,
                          [&](FirmwareEnvironment &env) { return env.InstallConfigurationTable(guid, table); });
}

// ---- Images -----------------------------------------------------------------

EFI_STATUS EFIAPI LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                            VOID *source, UINTN source_size, EFI_HANDLE *image_handle) noexcept {
  return Serve("LoadImage", TPL_CALLBACK, [&](FirmwareEnvironment &env) {
    return env.LoadImageService(boot_policy, parent, path, source, source_size, image_handle);
  });
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data) noexcept {
  // The image's entry point runs inside this call, and its own service calls come back in through
  // this table. Plain Serve is enough even though the image may allocate, because AllocatePages
  // and AllocatePool go through ServeMapChanging themselves.
  return Serve("StartImage", TPL_CALLBACK, [&](FirmwareEnvironment &env) {
    return env.StartImageService(image_handle, exit_data_size, exit_data);
  });
}

// Leaves the image's entry point from wherever it is, back to StartImage.
// The jump starts in this outermost frame, which holds nothing to release.
EFI_STATUS EFIAPI Exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                       CHAR16 *exit_data) noexcept {
  const EFI_STATUS status = Serve("Exit", TPL_CALLBACK, [&](FirmwareEnvironment &env) {
    return env.ExitService(image_handle, exit_status, exit_data_size, exit_data);
  });
  // Only a successful ExitService leads to the jump. It is made after Serve has returned, since
  // jumping from inside the lambda would skip whatever Serve still has to do on its way out. A
  // refusal goes back to the calling image as an ordinary status.
  if (status == EFI_SUCCESS) Env().LeaveImage();
  return status;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image_handle) noexcept {
  return Serve("UnloadImage", TPL_CALLBACK,
               [&](FirmwareEnvironment &env) { return env.UnloadImageService(image_handle); });
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image_handle, UINTN map_key) noexcept {
  // The one service limited to TPL_APPLICATION, the lowest level. The key must come from the
  // latest GetMemoryMap: an allocation made in between outdates it, and the caller then has to
  // fetch the map again and retry.
  return Serve("ExitBootServices", TPL_APPLICATION,
               [&](FirmwareEnvironment &env) { return env.ExitBootServices(image_handle, map_key); });
}

// ---- Miscellaneous ----------------------------------------------------------

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) noexcept {
  return Serve("GetNextMonotonicCount", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &env) {
    // Tested before the counter is asked for its next value, so a refused call does not use up a
    // number.
    if (count == nullptr) return EFI_INVALID_PARAMETER;
    *count = env.NextMonotonicCount();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) noexcept {
  return Serve("Stall", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &env) {
    // The order matters: timers are processed after the stall, so that those falling due during it
    // are dealt with before the service returns and not left for a later call.
    env.cpu().Stall(microseconds);
    env.events().ProcessTimers();
    return EFI_SUCCESS;
  });
}

// There is no watchdog to arm; the call is accepted.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN data_size, CHAR16 *data) noexcept {
  return Serve("SetWatchdogTimer", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    // A size without data is refused, while null data with size 0 passes. The timeout and the code
    // are unnamed because nothing uses them.
    if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  });
}

// ---- Driver support ---------------------------------------------------------

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver_image_handles,
                                    EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) noexcept {
  // Drivers' binding functions run inside this call and use the table themselves, so any
  // allocation they make is served by its own thunk. The limit of TPL_CALLBACK leaves them room to
  // call services limited to TPL_NOTIFY.
  return Serve("ConnectController", TPL_CALLBACK, [&](FirmwareEnvironment &env) {
    return env.driver_model().ConnectController(controller, driver_image_handles, remaining, recursive);
  });
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver_image_handle,
                                       EFI_HANDLE child) noexcept {
  return Serve("DisconnectController", TPL_CALLBACK, [&](FirmwareEnvironment &env) {
    return env.driver_model().DisconnectController(controller, driver_image_handle, child);
  });
}

// ---- Open and close ---------------------------------------------------------

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                               EFI_HANDLE controller, UINT32 attributes) noexcept {
  return Serve("OpenProtocol", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().OpenProtocol(handle, protocol, interface, agent, controller, attributes);
  });
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                EFI_HANDLE controller) noexcept {
  return Serve("CloseProtocol", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().CloseProtocol(handle, protocol, agent, controller);
  });
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) noexcept {
  // UEFI has this service return its entries in a pool buffer that the caller frees with FreePool.
  // It therefore counts as changing the map and passes the caller's address, as AllocatePool does.
  const void *caller = __builtin_return_address(0);
  return ServeMapChanging("OpenProtocolInformation", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().OpenProtocolInformation(handle, protocol, entries, count, caller);
  });
}

// ---- Library ------------------------------------------------------------------

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) noexcept {
  const void *caller = __builtin_return_address(0);
  return ServeMapChanging("ProtocolsPerHandle", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().ProtocolsPerHandle(handle, protocols, count, caller);
  });
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *search_key,
                                     UINTN *count, EFI_HANDLE **buffer) noexcept {
  const void *caller = __builtin_return_address(0);
  return ServeMapChanging("LocateHandleBuffer", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().LocateHandleBuffer(type, protocol, search_key, count, buffer, caller);
  });
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) noexcept {
  return Serve("LocateProtocol", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    return env.handles().LocateProtocol(protocol, registration, interface);
  });
}

// The pairs of a multiple install or uninstall, read by the variadic thunk
// itself (the variable argument builtins work only in the ms_abi function).
struct PairList {
  // A fixed array, so reading the arguments allocates nothing and cannot throw. That matters
  // because the reading happens in the noexcept thunk before ServeMapChanging is entered.
  ProtocolPair pairs[kMaxProtocolPairs];
  // Only the first count entries are filled; the rest must not be read.
  size_t count = 0;
  bool terminated = false;  // a null protocol pointer ended the list
};

// The protocol is read first and tested before its interface, because the terminator is a lone
// null with no interface after it. Arguments A, a, B, b, null give count 2 and terminated true.
// The capacity test comes after the null test, so exactly 256 pairs plus a null are accepted,
// while a 257th protocol stops the loop with count 256 and terminated false. The do/while (0)
// makes the macro a single statement.
#define NVME_READ_PROTOCOL_PAIRS(last_named, list)                            \
  do {                                                                        \
    __builtin_ms_va_list args;                                                \
    __builtin_ms_va_start(args, last_named);                                  \
    for (;;) {                                                                \
      const EFI_GUID *protocol = __builtin_va_arg(args, const EFI_GUID *);    \
      if (protocol == nullptr) {                                              \
        (list).terminated = true;                                             \
        break;                                                                \
      }                                                                       \
      if ((list).count == kMaxProtocolPairs) break;                           \
      void *interface = __builtin_va_arg(args, void *);                       \
      (list).pairs[(list).count++] = ProtocolPair{protocol, interface};       \
    }                                                                         \
    __builtin_ms_va_end(args);                                                \
  } while (0)

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) noexcept {
  PairList list;
  // va_start needs the last named parameter, here handle. The list must be read before the lambda,
  // whose body is a separate function without these variable arguments.
  NVME_READ_PROTOCOL_PAIRS(handle, list);
  return ServeMapChanging("InstallMultipleProtocolInterfaces", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    // A list that filled up without a terminator is refused whole: a fault is recorded and the
    // handle database is not called, so not even the pairs already read are installed.
    if (!list.terminated) {
      thunk::RecordFault(env, "InstallMultipleProtocolInterfaces", "no null terminator after the pairs");
      return EFI_INVALID_PARAMETER;
    }
    // The span ends at count, which keeps the unfilled tail of the array out. A list that starts
    // with the terminator arrives as an empty span.
    return env.handles().InstallMultipleProtocolInterfaces(handle, std::span(list.pairs, list.count));
  });
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) noexcept {
  PairList list;
  NVME_READ_PROTOCOL_PAIRS(handle, list);
  return ServeMapChanging("UninstallMultipleProtocolInterfaces", TPL_NOTIFY, [&](FirmwareEnvironment &env) {
    // As for the install, the check comes before any work, so an unterminated list leaves the
    // installed interfaces as they were.
    if (!list.terminated) {
      thunk::RecordFault(env, "UninstallMultipleProtocolInterfaces", "no null terminator after the pairs");
      return EFI_INVALID_PARAMETER;
    }
    return env.handles().UninstallMultipleProtocolInterfaces(handle, std::span(list.pairs, list.count));
  });
}

#undef NVME_READ_PROTOCOL_PAIRS

// ---- CRC and memory helpers -------------------------------------------------

EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN size, UINT32 *crc) noexcept {
  return Serve("CalculateCrc32", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &) {
    // Zero size is an error here, unlike in CopyMem and SetMem, where it means there is nothing to
    // do.
    if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
    *crc = Crc32(data, size);
    return EFI_SUCCESS;
  });
}

VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) noexcept {
  ServeVoid("CopyMem", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &) {
    // A zero length returns before the pointers are looked at, so null pointers are harmless in
    // that case.
    if (length != 0) Memory::CopyMem(destination, source, length);
  });
}

VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) noexcept {
  // The size comes before the value, the reverse of C's memset; swapping them would still compile,
  // since both are integers.
  ServeVoid("SetMem", TPL_HIGH_LEVEL, [&](FirmwareEnvironment &) {
    if (size != 0) Memory::SetMem(buffer, size, value);
  });
}

}  // namespace

// Rewrites the whole table, so anything a caller stored in it earlier is lost. Hdr.CRC32 is left
// at zero: the checksum covers the slots, so it can be computed only once they have their final
// values.
void FillBootServices(EFI_BOOT_SERVICES *t) {
  *t = EFI_BOOT_SERVICES{};
  t->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  t->Hdr.Revision = EFI_BOOT_SERVICES_REVISION;
  // The size of the whole table, not of the header alone; UEFI takes it as the number of bytes the
  // header's CRC covers.
  t->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  t->RaiseTPL = RaiseTpl;
  t->RestoreTPL = RestoreTpl;
  t->AllocatePages = AllocatePages;
  t->FreePages = FreePages;
  t->GetMemoryMap = GetMemoryMap;
  t->AllocatePool = AllocatePool;
  t->FreePool = FreePool;
  t->CreateEvent = CreateEvent;
  t->SetTimer = SetTimer;
  t->WaitForEvent = WaitForEvent;
  // The compiler checks each thunk against its slot's signature, but SignalEvent, CloseEvent and
  // CheckEvent share one, so a mix-up among these three would go unnoticed.
  t->SignalEvent = SignalEvent;
  t->CloseEvent = CloseEvent;
  t->CheckEvent = CheckEvent;
  t->InstallProtocolInterface = InstallProtocolInterface;
  t->ReinstallProtocolInterface = ReinstallProtocolInterface;
  t->UninstallProtocolInterface = UninstallProtocolInterface;
  t->HandleProtocol = HandleProtocol;
  t->Reserved = nullptr;
  t->RegisterProtocolNotify = RegisterProtocolNotify;
  t->LocateHandle = LocateHandle;
  t->LocateDevicePath = LocateDevicePath;
  t->InstallConfigurationTable = InstallConfigurationTable;
  t->LoadImage = LoadImage;
  t->StartImage = StartImage;
  t->Exit = Exit;
  t->UnloadImage = UnloadImage;
  t->ExitBootServices = ExitBootServices;
  t->GetNextMonotonicCount = GetNextMonotonicCount;
  t->Stall = Stall;
  t->SetWatchdogTimer = SetWatchdogTimer;
  t->ConnectController = ConnectController;
  t->DisconnectController = DisconnectController;
  t->OpenProtocol = OpenProtocol;
  t->CloseProtocol = CloseProtocol;
  t->OpenProtocolInformation = OpenProtocolInformation;
  t->ProtocolsPerHandle = ProtocolsPerHandle;
  t->LocateHandleBuffer = LocateHandleBuffer;
  t->LocateProtocol = LocateProtocol;
  t->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  t->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  t->CalculateCrc32 = CalculateCrc32;
  t->CopyMem = CopyMem;
  t->SetMem = SetMem;
  // Assigned last because UEFI places this slot at the end of the table, apart from CreateEvent.
  // The slots are set by name, so the order of these lines has no effect on the layout.
  t->CreateEventEx = CreateEventEx;
}

}  // namespace host
