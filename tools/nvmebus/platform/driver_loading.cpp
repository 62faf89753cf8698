/*
 * Settles which driver a run uses and starts it. DriverImagePath checks the path before any
 * firmware work begins, and LoadDriver then takes either that path or the linked entry point.
 */
#include "tools/nvmebus/platform/driver_loading.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "nvmebus/entry.h"
#include "nvmebus/globals.h"
#include "tools/nvmebus/platform/boot_error.h"

namespace nvmebus {

std::string BuiltImagePath() {
#ifdef NVMEBUS_BUILT_IMAGE
  return NVMEBUS_BUILT_IMAGE;
#else
  return "";
#endif
}

// A linked driver needs no file, so any path given is ignored and nothing is checked.
std::string DriverImagePath(DriverSource driver, const std::string &image_path) {
  if (driver == DriverSource::kLinked) return "";
  const std::string path = image_path.empty() ? BuiltImagePath() : image_path;
  if (path.empty()) throw BootError("no driver image: this build has none; give --image PATH or use --linked");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BootError("cannot read driver image " + path + ": " + std::strerror(errno));
  struct stat st{};
  // Opening a directory for reading can succeed, so the stream check alone does not prove that
  // this is a file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw BootError("driver image " + path + " is not a regular file");
  return path;
}

EFI_STATUS LoadDriver(host::FirmwareEnvironment &env, DriverSource driver, const std::string &image,
                      EFI_HANDLE *image_handle, std::string *load_error) {
  if (driver == DriverSource::kLinked) {
    NvmeRestoreLoadTimeGlobals();
    return env.StartLinkedDriver(_ModuleEntryPoint, image_handle);
  }
  const EFI_STATUS status = env.LoadImageFile(image, image_handle);
  // In all other cases the caller's string keeps its old contents.
  if (status == EFI_LOAD_ERROR && load_error != nullptr) *load_error = env.last_load_error();
  return status;
}

}  // namespace nvmebus
