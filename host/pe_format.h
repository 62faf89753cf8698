// On-disk layout of a PE32+ image, as far as the image loader reads it:
// the DOS stub header, the COFF file header, the PE32+ optional header, the
// section table and the base relocation blocks. Plain structs with their
// sizes and offsets fixed; the loader copies them out of the file bytes
// with memcpy, so alignment in the file does not matter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::pe {

inline constexpr uint16_t kDosMagic = 0x5A4D;          // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;

// COFF file header characteristics.
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;

// Optional header subsystems.
inline constexpr uint16_t kSubsystemEfiApplication = 10;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;

// Section characteristics.
inline constexpr uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionMemExecute = 0x20000000;
inline constexpr uint32_t kSectionMemRead = 0x40000000;
inline constexpr uint32_t kSectionMemWrite = 0x80000000;

// Data directory indexes.
enum DirectoryIndex : uint32_t {
  kDirExport = 0,
  kDirImport = 1,
  kDirResource = 2,
  kDirException = 3,
  kDirSecurity = 4,
  kDirBaseReloc = 5,
  kDirDebug = 6,
  kDirArchitecture = 7,
  kDirGlobalPtr = 8,
  kDirTls = 9,
  kDirLoadConfig = 10,
  kDirBoundImport = 11,
  kDirIat = 12,
  kDirDelayImport = 13,
  kDirClr = 14,
  kDirReserved = 15,
  kDirCount = 16,
};

// Base relocation types.
inline constexpr uint16_t kRelBasedAbsolute = 0;
inline constexpr uint16_t kRelBasedDir64 = 10;

struct DosHeader {
  uint16_t e_magic;
  uint16_t e_cblp;
  uint16_t e_cp;
  uint16_t e_crlc;
  uint16_t e_cparhdr;
  uint16_t e_minalloc;
  uint16_t e_maxalloc;
  uint16_t e_ss;
  uint16_t e_sp;
  uint16_t e_csum;
  uint16_t e_ip;
  uint16_t e_cs;
  uint16_t e_lfarlc;
  uint16_t e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid;
  uint16_t e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew;
};
static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, e_magic) == 0);
static_assert(offsetof(DosHeader, e_lfanew) == 60);

struct FileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(FileHeader) == 20);
static_assert(offsetof(FileHeader, Machine) == 0);
static_assert(offsetof(FileHeader, NumberOfSections) == 2);
static_assert(offsetof(FileHeader, SizeOfOptionalHeader) == 16);
static_assert(offsetof(FileHeader, Characteristics) == 18);

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8);

// The PE32+ optional header up to and including NumberOfRvaAndSizes; the
// data directories follow it and are read separately, as many as the
// header announces.
struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, Magic) == 0);
static_assert(offsetof(OptionalHeader64, AddressOfEntryPoint) == 16);
static_assert(offsetof(OptionalHeader64, ImageBase) == 24);
static_assert(offsetof(OptionalHeader64, SectionAlignment) == 32);
static_assert(offsetof(OptionalHeader64, FileAlignment) == 36);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, SizeOfHeaders) == 60);
static_assert(offsetof(OptionalHeader64, Subsystem) == 68);
static_assert(offsetof(OptionalHeader64, DllCharacteristics) == 70);
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108);

struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, VirtualSize) == 8);
static_assert(offsetof(SectionHeader, VirtualAddress) == 12);
static_assert(offsetof(SectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(SectionHeader, PointerToRawData) == 20);
static_assert(offsetof(SectionHeader, Characteristics) == 36);

// A base relocation block: the page it patches and its total size in bytes
// including this header; 16-bit entries (type in the top four bits, offset
// in the page in the low twelve) follow it.
struct BaseRelocationBlock {
  uint32_t PageRva;
  uint32_t BlockSize;
};
static_assert(sizeof(BaseRelocationBlock) == 8);

// Offset of the optional header from the start of the PE signature.
inline constexpr size_t kOptionalHeaderOffset = 4 + sizeof(FileHeader);

}  // namespace host::pe
