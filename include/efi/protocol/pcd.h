// Platform configuration database (PCD) protocols: the platform's settings,
// read by token number.
//
// PCD_PROTOCOL addresses the platform's own token space by token number
// alone (this is what the driver uses: GetBool of one token), with "Ex"
// members for other token spaces. EFI_PCD_PROTOCOL is the platform
// initialisation form, which always names the token space. In both tables
// GetBool is the seventh member (offset 48).
#pragma once

#include "efi/types.h"

// ---- PCD_PROTOCOL -----------------------------------------------------------
inline constexpr EFI_GUID PCD_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// Selects the SKU whose values later accesses use. There is no status to check.
typedef VOID(EFIAPI *PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The getters return the value itself, with no status beside it, so a result of 0 does not reveal
// whether the lookup worked. The function chosen has to match the size the token was declared
// with. There is also no This argument: the table fronts one database, not one object per handle.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
// The pointer carries no length; ask GetSize for the same token before reading through it. The
// data belongs to the database, so the caller does not free it.
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
// The size is in bytes.
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);

// The Ex getters put the token space GUID before the token number. A token number is unique only
// within its space, so the same number under two GUIDs names two different settings.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_EX_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);

// Unlike the getters, the setters report a status, which must be checked because a token may be
// missing or have a different size from the one implied by the call.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is a pointer because it is also an output: on entry it holds the bytes supplied in
// Buffer, and if that exceeds the token's maximum, the maximum is written back and the call fails.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                        UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);

// Invoked when a watched token is set. GUID and token number are passed in, so one function can
// serve several registrations. It returns nothing and so has no status with which to refuse the
// change.
typedef VOID(EFIAPI *PCD_PROTOCOL_CALLBACK)(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData,
                                            UINTN TokenDataSize);
// Registers a callback for one token in one space. The function must remain loaded while
// registered, so a driver that can be unloaded has to cancel first.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CALLBACK_ONSET)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                        PCD_PROTOCOL_CALLBACK CallBackFunction);
// The registration is identified by GUID, token number and function together; pass the same three
// values that were used to register it.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is updated in place. Start from 0 to get the first token of the space and feed each
// result back in; a returned 0 marks the end.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
// Walks the token spaces in the same style: begin with a null *Guid and stop when it comes back
// null. The double pointer lets the function replace the caller's pointer, not the GUID it points
// to.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKENSPACE)(const EFI_GUID **Guid);

// Calls are made by slot position, so members must not be reordered, removed or inserted. The
// plain members come before their Ex counterparts within both the getters and the setters.
struct PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;

  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  // Takes the token number as its first argument, whereas the slot at the same offset in
  // EFI_PCD_PROTOCOL expects a GUID pointer there. Reading one table through the other's type
  // would make the token number be treated as an address.
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;

  // Repeats the seven getters in the same order, so each Ex getter lies 7 * 8 = 56 bytes after its
  // plain form: Get8 at 8 and Get8Ex at 64.
  PCD_PROTOCOL_GET_EX_8 Get8Ex;
  PCD_PROTOCOL_GET_EX_16 Get16Ex;
  PCD_PROTOCOL_GET_EX_32 Get32Ex;
  PCD_PROTOCOL_GET_EX_64 Get64Ex;
  PCD_PROTOCOL_GET_EX_POINTER GetPtrEx;
  PCD_PROTOCOL_GET_EX_BOOLEAN GetBoolEx;
  PCD_PROTOCOL_GET_EX_SIZE GetSizeEx;

  // The setters have six entries, not seven, because a size can be read but has no setter of its
  // own.
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  PCD_PROTOCOL_SET_POINTER SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;

  // Each Ex setter lies 6 * 8 = 48 bytes after its plain form: SetBool at 160 and SetBoolEx at
  // 208.
  PCD_PROTOCOL_SET_EX_8 Set8Ex;
  PCD_PROTOCOL_SET_EX_16 Set16Ex;
  PCD_PROTOCOL_SET_EX_32 Set32Ex;
  PCD_PROTOCOL_SET_EX_64 Set64Ex;
  PCD_PROTOCOL_SET_EX_POINTER SetPtrEx;
  PCD_PROTOCOL_SET_EX_BOOLEAN SetBoolEx;

  // These last members have no plain and Ex pair; the first three take the GUID as an argument and
  // the last one yields it.
  PCD_PROTOCOL_CALLBACK_ONSET CallbackOnSet;
  PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  PCD_PROTOCOL_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
// 1 SKU selector, 7 + 7 getters, 6 + 6 setters and 4 notification and enumeration members make 31
// pointers, 248 bytes.
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
static_assert(offsetof(PCD_PROTOCOL, SetSku) == 0);
static_assert(offsetof(PCD_PROTOCOL, Get8) == 8);
static_assert(offsetof(PCD_PROTOCOL, Get16) == 16);
static_assert(offsetof(PCD_PROTOCOL, Get32) == 24);
static_assert(offsetof(PCD_PROTOCOL, Get64) == 32);
static_assert(offsetof(PCD_PROTOCOL, GetPtr) == 40);
static_assert(offsetof(PCD_PROTOCOL, GetBool) == 48);
static_assert(offsetof(PCD_PROTOCOL, GetSize) == 56);
static_assert(offsetof(PCD_PROTOCOL, Get8Ex) == 64);
// From here the asserts pin the edges of each group. The order of the members in between rests on
// the declaration alone: exchanging Get16Ex and Get32Ex would still compile.
static_assert(offsetof(PCD_PROTOCOL, GetBoolEx) == 104);
static_assert(offsetof(PCD_PROTOCOL, GetSizeEx) == 112);
static_assert(offsetof(PCD_PROTOCOL, Set8) == 120);
static_assert(offsetof(PCD_PROTOCOL, SetBool) == 160);
static_assert(offsetof(PCD_PROTOCOL, Set8Ex) == 168);
static_assert(offsetof(PCD_PROTOCOL, SetBoolEx) == 208);
static_assert(offsetof(PCD_PROTOCOL, CallbackOnSet) == 216);
static_assert(offsetof(PCD_PROTOCOL, CancelCallback) == 224);
static_assert(offsetof(PCD_PROTOCOL, GetNextToken) == 232);
static_assert(offsetof(PCD_PROTOCOL, GetNextTokenSpace) == 240);

// ---- EFI_PCD_PROTOCOL (every access names its token space) ------------------
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// The signatures match the Ex getters above, but they are separate types belonging to a different
// table, located by a different GUID.
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// The size argument is in and out here too: an oversized request fails and leaves the largest
// accepted size in *SizeOfValue.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         UINTN *SizeOfValue, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);
// Cancelling needs the same GUID, token number and function that are given here.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// As in the other table, 0 starts the walk and 0 ends it.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

// With a GUID in every value access there is no need for Ex variants, which makes this table
// shorter: 1 + 7 + 6 + 4 = 18 pointers.
struct EFI_PCD_PROTOCOL {
  EFI_PCD_PROTOCOL_SET_SKU SetSku;
  EFI_PCD_PROTOCOL_GET_8 Get8;
  EFI_PCD_PROTOCOL_GET_16 Get16;
  EFI_PCD_PROTOCOL_GET_32 Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;
  // The two tables part here: offset 64 is a setter in this one and the getter Get8Ex in
  // PCD_PROTOCOL. The GUID used to locate the interface must therefore match the struct type used
  // to call it.
  EFI_PCD_PROTOCOL_SET_8 Set8;
  EFI_PCD_PROTOCOL_SET_16 Set16;
  EFI_PCD_PROTOCOL_SET_32 Set32;
  EFI_PCD_PROTOCOL_SET_64 Set64;
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, SetSku) == 0);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetBool) == 48);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetSize) == 56);
static_assert(offsetof(EFI_PCD_PROTOCOL, Set8) == 64);
static_assert(offsetof(EFI_PCD_PROTOCOL, SetBool) == 104);
static_assert(offsetof(EFI_PCD_PROTOCOL, CallbackOnSet) == 112);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 136);
