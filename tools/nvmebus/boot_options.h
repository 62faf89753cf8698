// What `nvmebus boot` is asked to build and run: the driver to load, the
// controllers on the PCI bus with their namespaces, disks, capabilities and
// faults, and how the boot is walked. Filled in by the command line (or by a
// test) and consumed by RunBoot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvmebus {

// A namespace's LBA format as the command line names it: "512", "4096+8",
// "512+8:extended", "4096+64:separate", "512+8:pi1", "512+8:pi3:first".
struct NamespaceFormat {
  uint32_t data_bytes = 512;
  uint16_t metadata_bytes = 0;
  bool extended = false;  // metadata interleaved with the data of each block
  uint8_t pi_type = 0;    // protection information type 0 to 3
  bool pi_first = false;  // protection information in the first metadata bytes
};

struct NamespaceOptions {
  NamespaceFormat format;
  // A raw disk image to serve (data blocks only); empty: a generated disk.
  std::string disk_path;
};

// Faults a model controller can be told to show.
enum class ControllerFault : uint8_t {
  kNeverReady,      // CSTS.RDY never follows CC.EN
  kReadyLate,       // CSTS.RDY comes 3 s after CC.EN
  kFatalIdentify,   // CSTS.CFS raised when Identify is fetched
  kDropIdentify,    // the first Identify is never completed
  kFailRead,        // every read completes with an unrecovered read error
  kSlowShutdown,    // shutdown takes 2 s to complete
  kCorruptRead,     // every read delivers one data byte flipped, with success
  kCorruptWrite,    // every write stores one data byte flipped, with success
};

struct ControllerOptions {
  std::vector<NamespaceOptions> namespaces;  // NSIDs 1, 2, ... in this order
  uint64_t generated_bytes = 16ull << 20;    // size of each generated disk
  bool generate_mbr = false;                 // generated disks get an MBR instead of a GPT
  std::string serial;                        // empty: one per controller
  std::string model = "Virtual NVMe Controller";
  std::string firmware = "1.0";
  std::optional<uint8_t> mdts;
  // A device that works on this many I/O commands at once (80 us from
  // fetch, a shared link of 3200 bytes per us); unset: no device timing.
  std::optional<uint32_t> parallel_commands;
  std::optional<uint32_t> version;  // VS register value
  std::optional<uint16_t> mqes;
  std::optional<uint8_t> dstrd;
  std::optional<uint8_t> timeout;   // CAP.TO, 500 ms units
  std::optional<uint8_t> mpsmin;
  std::optional<uint32_t> hmb_pages;  // HMPRE (and HMMIN) in 4 KiB pages
  std::optional<uint32_t> hmb_min_pages;  // HMMIN on its own, in 4 KiB pages
  std::optional<uint32_t> rtd3e;          // RTD3 entry latency, microseconds
  std::optional<uint32_t> shutdown_delay_ms;  // CC.SHN until CSTS.SHST = 10b
  bool marker_saveable = true;            // the progress marker can be saved
  bool nssrs = false;
  bool security = true;  // Security Send / Receive offered
  // A drive personality of the security responder (sim/nvme/
  // security_personality.h), e.g. "opal-enabled"; empty: the model's own.
  std::string security_personality;
  std::vector<ControllerFault> faults;
};

// A PCI function that arrives after the driver loaded: an NVMe controller
// model (one RAM namespace, not connected by the walk) or a generic
// function with a class code.
struct ArrivalOptions {
  bool nvme_model = true;
  uint32_t class_code = 0x010802;  // base class << 16 | sub-class << 8 | programming interface
};

enum class DriverSource : uint8_t { kImage, kLinked };
enum class BackendKind : uint8_t { kModel, kQemu };

struct BootOptions {
  DriverSource driver = DriverSource::kImage;
  std::string image_path;  // empty: the image of this build
  BackendKind backend = BackendKind::kModel;
  std::vector<ControllerOptions> controllers;
  bool legacy_boot = false;  // walk a legacy boot instead of ExitBootServices
  std::vector<ArrivalOptions> arrivals;  // installed together right after the load
  bool pci_hook = false;                 // every arriving function carries the PCI device hook
  bool reset_before_exit = false;  // the boot ends in a reset before ExitBootServices
  bool trace = false;        // keep (and report) every NVMe command
  // "MemoryOverwriteRequestControl" set to 1 before the driver loads.
  bool memory_overwrite = false;
  std::string qemu_executable = "qemu-system-x86_64";
  // An EFI application (a boot loader) started as the boot option after
  // ready to boot, from the first partition of the first namespace (or the
  // namespace itself) as \EFI\BOOT\BOOTX64.EFI; empty: none.
  std::string app_path;
  std::string app_keys;  // keys it finds waiting, as ParseScriptedKeys reads them
  // The application is stopped when it makes no Block I/O request and reads
  // no key for this long (wall time): found when it asks for a key with
  // none left, or when it spins in its own code.
  unsigned app_idle_limit_seconds = 20;
};

// The platform `./demo.sh` and a bare `nvmebus boot` run: one model
// controller with two namespaces of different formats on generated disks.
ControllerOptions DefaultController();

}  // namespace nvmebus
