// Everything a test or the tool chooses about one simulated NVMe controller:
// its PCI identity, capability registers, timing, Identify Controller fields,
// namespaces and security state. The defaults give a small, well-behaved
// controller with one 512-byte namespace; every field can be changed before
// the controller is built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nvme/identify.h"
#include "nvme/queue_entries.h"
#include "nvme/registers.h"
#include "sim/pci_config_header.h"

namespace sim::nvme {

// One entry of a namespace's LBA format table.
struct LbaFormat {
  uint32_t data_bytes = 512;    // a power of two, 512 or more
  uint16_t metadata_bytes = 0;  // 0, 8, 16, 64, ...
  uint8_t relative_performance = 0;
};

// The eight formats {512, 4096} data bytes x {0, 8, 16, 64} metadata bytes,
// in that order (index 0 is 512/0, index 4 is 4096/0).
std::vector<LbaFormat> StandardLbaFormats();

struct NamespaceConfig {
  uint32_t nsid = 1;
  // NSZE in blocks. With an image file, 0 means "the file's size in blocks".
  uint64_t blocks = 2048;
  uint64_t capacity = 0;  // NCAP; 0 means equal to blocks
  uint64_t used = 0;      // NUSE; 0 means equal to blocks
  uint64_t eui64 = 0;     // 0: no EUI64 reported
  std::vector<LbaFormat> formats = {LbaFormat{}};  // 1 to 64 entries
  uint8_t format_index = 0;  // FLBAS bits 3:0, and bits 6:5 for tables of more than 16 formats
  bool extended = false;     // FLBAS bit 4: metadata follows each block in the data buffer
  uint8_t pi_type = 0;       // DPS bits 2:0: 0 none, 1 to 3
  bool pi_first = false;     // DPS bit 3: protection information in the first 8 metadata bytes
  uint8_t metadata_capabilities = NVME_MC_EXTENDED | NVME_MC_SEPARATE;  // MC
  uint8_t protection_capabilities = NVME_DPC_TYPE1 | NVME_DPC_TYPE2 | NVME_DPC_TYPE3 |
                                    NVME_DPC_FIRST_BYTES | NVME_DPC_LAST_BYTES;  // DPC
  // Allocated and attached. An allocated namespace that is not attached is
  // inactive: Identify Namespace returns zeros and I/O is refused.
  bool attached = true;
  // Blocks live in this raw file (data only, block after block) instead of
  // RAM; metadata stays in RAM.
  std::string image_path;
  bool image_read_only = false;
  // Identify Namespace NLBAF and FLBAS reported as these values instead of
  // as the table and the format say (-1: as configured), for tests of data
  // a controller should never report. I/O keeps the configured format.
  int reported_nlbaf = -1;
  int reported_flbas = -1;
};

// Security state a test sets and the responder reports and changes.
struct SecurityState {
  // Protocols listed by security protocol 00h, in this order.
  std::vector<uint8_t> protocols = {0x00, 0x01, 0x02, 0xEF};
  // TCG Level 0 discovery features.
  bool locking_feature = true;
  uint8_t locking_flags = 0x01;  // bit 0 supported, 1 enabled, 2 locked, 3 encryption, 4 MBR enabled, 5 MBR done
  bool block_sid_feature = true;
  bool sid_value_state = false;        // SID PIN differs from MSID
  bool sid_blocked = false;            // SID authentication blocked
  bool hardware_reset = false;         // Block SID cleared on hardware reset
  // The drive counts a controller reset as the hardware reset that clears
  // a Block SID sent with the hardware-reset flag.
  bool controller_reset_clears_block_sid = false;
  // A TPer reset locks the ranges when locking is enabled (their
  // LockOnReset includes a programmatic reset); false: it only ends sessions.
  bool lock_on_tper_reset = true;
  // When not empty, the Level 0 discovery reply as is, whatever the state
  // says: for replies a drive should never give (lengths past the buffer,
  // zero-length descriptors).
  std::vector<uint8_t> level0_reply;
  // ATA device server password security.
  bool ata_supported = true;
  bool ata_enabled = false;
  bool ata_locked = false;
  bool ata_frozen = false;
  // Counters of the commands that change this state.
  uint32_t tper_resets = 0;
  uint32_t block_sid_commands = 0;
  uint32_t freeze_locks = 0;
};

// What a controller does when CC.EN is set with an invalid configuration
// (entry sizes, page size, command set, admin queue registers).
enum class EnableFailure : uint8_t {
  kFatalStatus,   // CSTS.CFS is set and RDY stays 0
  kStayNotReady,  // RDY stays 0, no CFS
};

struct ControllerConfig {
  PciIdentity pci;

  // CAP.
  uint16_t mqes = 1023;  // zero-based maximum queue entries
  bool cqr = true;       // contiguous queues required
  uint8_t ams = 0;       // arbitration mechanisms beyond round robin
  uint8_t to = 20;       // ready timeout, 500 ms units
  uint8_t dstrd = 0;     // doorbell stride 4 << dstrd
  bool nssrs = false;    // NVM subsystem reset supported
  uint8_t css = NVME_CAP_CSS_NVM;
  uint8_t mpsmin = 0;
  uint8_t mpsmax = 4;
  uint32_t version = NVME_VERSION_1_4_0;

  // Timing, in virtual time.
  uint32_t ready_delay_ms = 0;     // CC.EN 0 -> 1 until CSTS.RDY = 1
  bool never_ready = false;        // CSTS.RDY never becomes 1
  uint32_t disable_delay_ms = 0;   // CC.EN 1 -> 0 until CSTS.RDY = 0
  uint32_t shutdown_delay_ms = 0;  // CC.SHN set until CSTS.SHST = 10b
  bool shutdown_never_completes = false;  // CSTS.SHST stays 01b after CC.SHN
  uint32_t admin_latency_us = 0;   // fetch to completion of an admin command
  uint32_t io_latency_us = 0;      // fetch to completion of an I/O command
  // Data transfer rate: a command moving N bytes through its data pointer
  // completes N / bytes_per_us microseconds after its latency. 0: instant.
  uint32_t bytes_per_us = 0;
  // A device that works on several I/O commands at once: up to this many,
  // each paying io_latency_us from its fetch (or from when one of the
  // places frees up), their data sharing one link of bytes_per_us, one
  // transfer after the other. 0: every command is timed on its own, as
  // above.
  uint32_t parallel_commands = 0;
  // Virtual time one BAR register read takes (the link's round trip). 0: free.
  uint32_t register_read_ns = 0;
  EnableFailure enable_failure = EnableFailure::kFatalStatus;

  // Identify Controller.
  std::string model = "Virtual NVMe Controller";
  std::string serial = "VNC0000000000001";
  std::string firmware = "1.0";
  uint16_t cntlid = 1;
  uint8_t mdts = 5;        // 2^mdts minimum pages per command; 0 = no limit
  uint32_t nn = 0;         // 0: the largest configured NSID (at least 1)
  uint16_t oacs = NVME_OACS_SECURITY | NVME_OACS_FORMAT | NVME_OACS_FIRMWARE;
  uint16_t oncs = NVME_ONCS_COMPARE | NVME_ONCS_WRITE_UNCORRECTABLE | NVME_ONCS_DATASET_MANAGEMENT |
                  NVME_ONCS_WRITE_ZEROES | NVME_ONCS_SAVE_SELECT | NVME_ONCS_VERIFY;
  uint8_t avscc = NVME_NVSCC_STANDARD_FORMAT;  // admin vendor command format
  uint8_t nvscc = NVME_NVSCC_STANDARD_FORMAT;  // I/O vendor command format
  uint8_t fna = 0;  // format NVM attributes; NVME_FNA_FORMAT_ALL: Format NVM of one namespace formats all
  uint32_t sanicap = 0;
  uint32_t hmpre = 0;    // host memory buffer preferred size, 4 KiB units
  uint32_t hmmin = 0;    // host memory buffer minimum size, 4 KiB units
  uint32_t hmminds = 0;  // minimum descriptor entry size, 4 KiB units
  uint16_t hmmaxd = 0;   // maximum descriptor entries; 0 = no limit
  uint32_t rtd3e = 0;    // RTD3 entry latency, microseconds
  uint32_t rtd3r = 0;
  uint16_t kas = 100;    // keep alive support granularity (100 ms units); 0 = no Keep Alive
  uint8_t aerl = 3;      // zero-based outstanding asynchronous event requests
  uint8_t acl = 3;       // zero-based outstanding aborts
  uint8_t elpe = 15;     // zero-based error log entries
  uint8_t frmw = 0x02;   // bits 3:1 slots (here 1), bit 0 slot 1 read-only
  uint8_t vwc = 0;       // volatile write cache present
  uint16_t max_io_queues = 16;  // I/O SQs and CQs the controller can grant

  // Vendor specific commands (admin C0h-FFh, I/O 80h-FFh) accepted; without
  // them they are refused with Invalid Command Opcode.
  bool vendor_admin_commands = false;
  bool vendor_io_commands = false;

  // The host metadata features (7Dh-7Fh): Get returns and Set takes a
  // 4096-byte structure through the data pointer; refused without.
  bool host_metadata_features = false;

  // Software progress marker feature (80h).
  bool spm_supported = true;
  bool spm_saveable = true;
  uint8_t spm_saved_count = 0;  // the value saved across resets

  std::vector<NamespaceConfig> namespaces = {NamespaceConfig{}};
  // When not empty, the active namespace list (Identify CNS 02h) reports
  // exactly these identifiers, in this order, whatever the namespaces are:
  // for tests of lists a controller should never report.
  std::vector<uint32_t> reported_active_namespaces;
  SecurityState security;

  // Hooks for tests of a controller that lies (the fuzz harnesses), applied
  // to what the host sees only: the model itself goes on with the settings
  // above. identify_patch rewrites every Identify data buffer (CNS, NSID,
  // the 4096 bytes) before it is sent; completion_patch rewrites every
  // completion entry, phase tag included, before it is posted; CAP reads
  // return the register with the bits of cap_xor inverted.
  std::function<void(uint8_t cns, uint32_t nsid, uint8_t *data)> identify_patch;
  std::function<void(NVME_CQ_ENTRY *entry)> completion_patch;
  uint64_t cap_xor = 0;
  // Security Receive replies: called with the protocol, its specific field
  // and the reply the responder made (empty when it refused the command);
  // the reply may be rewritten or replaced, and a false result fails the
  // command with Invalid Field in Command. The controller then sends the
  // reply cut or zero-padded to the allocation length, as a drive does.
  std::function<bool(uint8_t protocol, uint16_t specific, std::vector<uint8_t> *reply)> security_reply_patch;
};

}  // namespace sim::nvme
