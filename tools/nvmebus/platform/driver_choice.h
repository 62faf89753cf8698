// The options every subcommand of the tool shares: which form of the driver
// runs (the image, or the driver linked into the tool) and which controller
// it drives (the model, or QEMU's).
#pragma once

#include <string>

#include "tools/nvmebus/platform/boot_options.h"

namespace CLI {
class App;
}

namespace nvmebus {

struct RawDriverChoice {
  std::string image;
  bool linked = false;
  bool qemu = false;
  std::string qemu_binary = "qemu-system-x86_64";
};

// Adds --image, --linked, --qemu and --qemu-binary to `app`. A non-empty
// example is added to the help of --image or --qemu ("..., e.g. EXAMPLE").
void AddDriverChoiceOptions(CLI::App *app, RawDriverChoice *raw, const std::string &image_example = {},
                            const std::string &qemu_example = {});

// The choice into a subcommand's options (their driver, image_path,
// backend and qemu_executable fields).
template <typename Options>
void ApplyDriverChoice(const RawDriverChoice &raw, Options *o) {
  o->driver = raw.linked ? DriverSource::kLinked : DriverSource::kImage;
  o->image_path = raw.image;
  o->backend = raw.qemu ? BackendKind::kQemu : BackendKind::kModel;
  o->qemu_executable = raw.qemu_binary;
}

}  // namespace nvmebus
