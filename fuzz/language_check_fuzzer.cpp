// The component-name language check, through GetDriverName: only the exact
// string "en-US" (compared up to its NUL) is offered, so any other
// NUL-terminated string, a prefix, a longer string, another case or a list,
// is EFI_UNSUPPORTED and leaves the name untouched; "en-US" gives
// EFI_SUCCESS with a NUL-terminated name. The input's bytes, with a NUL
// after them, are the language.
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/driver.h"
#include "fuzz/fuzz_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> language(new char[size + 1]);
  std::memcpy(language.get(), data, size);
  language[size] = '\0';
  const bool english = std::strcmp(language.get(), "en-US") == 0;

  CHAR16 untouched = 0;
  CHAR16 *name = &untouched;
  const EFI_STATUS status = NvmeGetDriverName(nullptr, language.get(), &name);
  if (english) {
    fuzzrig::Require(status == EFI_SUCCESS, "en-US refused");
    fuzzrig::CheckedString(name, 256, "driver name");
  } else {
    fuzzrig::Require(status == EFI_UNSUPPORTED, "a language other than en-US accepted or wrongly refused");
    fuzzrig::Require(name == &untouched, "the name was written for a refused language");
  }
  return 0;
}
