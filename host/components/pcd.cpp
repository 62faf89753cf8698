/*
 * Backs a table of plain C function pointers that carry no object argument, so each function
 * reaches its component through the static active pointer. Installing a component sets that
 * pointer, and uninstalling or destroying it clears it; calls outside that span still get an
 * answer but leave no record. A call is logged first and answered second, which lets a test set
 * booleans beforehand, run the driver and then count the lookups. The log and the boolean map
 * belong to the component, so they outlast an uninstall.
 */
#include "host/components/pcd.h"

#include <algorithm>

namespace host {

// A separate struct that PcdComponent names as a friend, which gives these static functions access
// to calls_ and bools_ without listing them all in the class.
struct PcdThunks {
  // Does nothing when no component is active, so a driver that kept the protocol pointer after an
  // uninstall can still call it. The callers are noexcept: an allocation failure in push_back ends
  // the program instead of unwinding into driver code.
  static void Note(const char *member, UINTN token) {
    if (PcdComponent *pcd = PcdComponent::Active()) pcd->calls_.push_back(PcdCall{member, token});
  }

  // The argument is dropped and the call is logged with token 0, because it is no token number.
  static VOID EFIAPI SetSku(UINTN) noexcept { Note("SetSku", 0); }
  // The comma operator runs Note first and then yields the value after it; the functions below use
  // the same form.
  static UINT8 EFIAPI Get8(UINTN t) noexcept { return Note("Get8", t), 0; }
  static UINT16 EFIAPI Get16(UINTN t) noexcept { return Note("Get16", t), 0; }
  static UINT32 EFIAPI Get32(UINTN t) noexcept { return Note("Get32", t), 0; }
  static UINT64 EFIAPI Get64(UINTN t) noexcept { return Note("Get64", t), 0; }
  static VOID *EFIAPI GetPtr(UINTN t) noexcept { return Note("GetPtr", t), nullptr; }
  static BOOLEAN EFIAPI GetBool(UINTN t) noexcept {
    Note("GetBool", t);
    PcdComponent *pcd = PcdComponent::Active();
    if (pcd == nullptr) return FALSE;
    // Uses find rather than operator[], so that asking for an unset token does not add it to the
    // map. After SetBool(7, true), token 7 gives TRUE and token 8 gives FALSE.
    auto it = pcd->bools_.find(t);
    return it != pcd->bools_.end() && it->second ? TRUE : FALSE;
  }
  static UINTN EFIAPI GetSize(UINTN t) noexcept { return Note("GetSize", t), 0; }

  // The Ex variants ignore the token space GUID and do not log it, so token 5 of two different
  // spaces leaves two identical records.
  static UINT8 EFIAPI Get8Ex(const EFI_GUID *, UINTN t) noexcept { return Note("Get8Ex", t), 0; }
  static UINT16 EFIAPI Get16Ex(const EFI_GUID *, UINTN t) noexcept { return Note("Get16Ex", t), 0; }
  static UINT32 EFIAPI Get32Ex(const EFI_GUID *, UINTN t) noexcept { return Note("Get32Ex", t), 0; }
  static UINT64 EFIAPI Get64Ex(const EFI_GUID *, UINTN t) noexcept { return Note("Get64Ex", t), 0; }
  static VOID *EFIAPI GetPtrEx(const EFI_GUID *, UINTN t) noexcept { return Note("GetPtrEx", t), nullptr; }
  // Does not look at bools_: a value set with SetBool reaches the driver through GetBool only.
  static BOOLEAN EFIAPI GetBoolEx(const EFI_GUID *, UINTN t) noexcept { return Note("GetBoolEx", t), FALSE; }
  static UINTN EFIAPI GetSizeEx(const EFI_GUID *, UINTN t) noexcept { return Note("GetSizeEx", t), 0; }

  // The setters store nothing; the value is ignored, and a later Get of the same token answers as
  // before.
  static EFI_STATUS EFIAPI Set8(UINTN t, UINT8) noexcept { return Note("Set8", t), EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Set16(UINTN t, UINT16) noexcept { return Note("Set16", t), EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Set32(UINTN t, UINT32) noexcept { return Note("Set32", t), EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Set64(UINTN t, UINT64) noexcept { return Note("Set64", t), EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetPtr(UINTN t, UINTN *, VOID *) noexcept { return Note("SetPtr", t), EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetBool(UINTN t, BOOLEAN) noexcept { return Note("SetBool", t), EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI Set8Ex(const EFI_GUID *, UINTN t, UINT8) noexcept {
    return Note("Set8Ex", t), EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Set16Ex(const EFI_GUID *, UINTN t, UINT16) noexcept {
    return Note("Set16Ex", t), EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Set32Ex(const EFI_GUID *, UINTN t, UINT32) noexcept {
    return Note("Set32Ex", t), EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Set64Ex(const EFI_GUID *, UINTN t, UINT64) noexcept {
    return Note("Set64Ex", t), EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID *, UINTN t, UINTN *, VOID *) noexcept {
    return Note("SetPtrEx", t), EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID *, UINTN t, BOOLEAN) noexcept {
    return Note("SetBoolEx", t), EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID *, UINTN t, PCD_PROTOCOL_CALLBACK) noexcept {
    return Note("CallbackOnSet", t), EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI CancelCallback(const EFI_GUID *, UINTN t, PCD_PROTOCOL_CALLBACK) noexcept {
    return Note("CancelCallback", t), EFI_UNSUPPORTED;
  }
  // Reports the end of the list at once and leaves the caller's token unchanged, so an enumeration
  // loop stops on its first step.
  static EFI_STATUS EFIAPI GetNextToken(const EFI_GUID *, UINTN *) noexcept {
    return Note("GetNextToken", 0), EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID **) noexcept {
    return Note("GetNextTokenSpace", 0), EFI_NOT_FOUND;
  }
};

// The base class receives the address of protocol_ before that member is initialised, so the table
// can only be filled in the body.
PcdComponent::PcdComponent() : PlatformComponent(PCD_PROTOCOL_GUID, &protocol_) {
  // The initialiser is positional and must follow the member order of PCD_PROTOCOL. The compiler
  // does not catch every swap: CallbackOnSet and CancelCallback, for example, have the same
  // signature.
  protocol_ = PCD_PROTOCOL{
      PcdThunks::SetSku,    PcdThunks::Get8,      PcdThunks::Get16,     PcdThunks::Get32,
      PcdThunks::Get64,     PcdThunks::GetPtr,    PcdThunks::GetBool,   PcdThunks::GetSize,
      PcdThunks::Get8Ex,    PcdThunks::Get16Ex,   PcdThunks::Get32Ex,   PcdThunks::Get64Ex,
      PcdThunks::GetPtrEx,  PcdThunks::GetBoolEx, PcdThunks::GetSizeEx, PcdThunks::Set8,
      PcdThunks::Set16,     PcdThunks::Set32,     PcdThunks::Set64,     PcdThunks::SetPtr,
      PcdThunks::SetBool,   PcdThunks::Set8Ex,    PcdThunks::Set16Ex,   PcdThunks::Set32Ex,
      PcdThunks::Set64Ex,   PcdThunks::SetPtrEx,  PcdThunks::SetBoolEx, PcdThunks::CallbackOnSet,
      PcdThunks::CancelCallback, PcdThunks::GetNextToken, PcdThunks::GetNextTokenSpace};
}

// The check after Retire() makes sure that the static functions cannot reach this object once it
// is gone.
PcdComponent::~PcdComponent() {
  Retire();
  if (active_ == this) active_ = nullptr;
}

// The comparison matters when two components overlap: if A is installed and then B, uninstalling A
// leaves B active. Uninstalling B leaves none active; it does not fall back to A.
void PcdComponent::OnUninstalled() {
  if (active_ == this) active_ = nullptr;
}

// Matches the logged name exactly, so GetBoolEx calls with the same token are not counted.
size_t PcdComponent::CountGetBool(UINTN token) const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const PcdCall &c) {
    return c.member == "GetBool" && c.token == token;
  }));
}

}  // namespace host
