/*
 * Binds the shared driver options of a subcommand to the fields of one raw structure. CLI11 fills
 * those fields during parsing, so `raw` must outlive the parse.
 */
#include "tools/nvmebus/platform/driver_choice.h"

#include <CLI/CLI.hpp>

namespace nvmebus {
namespace {

std::string WithExample(const std::string &help, const std::string &example) {
  return example.empty() ? help : help + ", e.g. " + example;
}

}  // namespace

void AddDriverChoiceOptions(CLI::App *app, RawDriverChoice *raw, const std::string &image_example,
                            const std::string &qemu_example) {
  app->add_option("--image", raw->image,
                  WithExample("Driver image to load (default: the NvmeBusDxe.efi of this build)", image_example))
      ->check(CLI::ExistingFile);
  // CLI11's get_option throws for a name that is not registered, so --image has to be added before
  // this flag.
  app->add_flag("--linked", raw->linked, "Run the driver linked into the tool instead of loading the image")
      ->excludes(app->get_option("--image"));
  app->add_flag("--qemu", raw->qemu, WithExample("Use QEMU's NVMe controller instead of the model", qemu_example));
  app->add_option("--qemu-binary", raw->qemu_binary, "QEMU program to run with --qemu (default qemu-system-x86_64)");
}

}  // namespace nvmebus
