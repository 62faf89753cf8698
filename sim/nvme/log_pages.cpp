// Get Log Page: error information, SMART / health, firmware slot, device
// self-test and sanitize status.
#include <cstring>

#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/status_values.h"

namespace sim::nvme {
namespace {

// The log's counters are 16 bytes wide, little-endian, while the controller counts in 64 bits, so
// the upper half is zero.
void Put128(uint8_t *d, size_t at, uint64_t v) {
  NvmeWrite64(d, at, v);
  NvmeWrite64(d, at + 8, 0);
}

}  // namespace

// Builds the whole page first, then sends the window the host asked for. An empty page after the
// switch means the log is not supported, so a case rejects its log by leaving before it assigns
// the page.
Controller::Result Controller::GetLogPage(Command &cmd) {
  Result r;
  const uint8_t lid = static_cast<uint8_t>(cmd.sqe.Cdw10);
  // The dword count is zero-based and split over two registers. CDW10 = 0x007F0002 with CDW11 = 0
  // asks for 0x7F + 1 = 128 dwords, 512 bytes, of log 2. The 64-bit sum keeps a count of
  // 0xFFFFFFFF from wrapping to 0.
  const uint64_t numd = ((uint64_t{cmd.sqe.Cdw11 & 0xFFFF} << 16) | (cmd.sqe.Cdw10 >> 16)) + 1;
  const uint64_t length = numd * 4;
  const uint64_t offset = (uint64_t{cmd.sqe.Cdw13} << 32) | cmd.sqe.Cdw12;
  std::vector<uint8_t> page;
  switch (lid) {
    case NVME_LOG_ERROR_INFORMATION: {
      // elpe is zero-based, so 63 gives 64 entries of 64 bytes. The loop writes one entry for each
      // element of errors_, which must therefore hold at most elpe + 1.
      page.assign((size_t{config_.elpe} + 1) * 64, 0);
      size_t i = 0;
      for (const ErrorEntry &e : errors_) {
        uint8_t *d = page.data() + 64 * i++;
        NvmeWrite64(d, 0, e.count);
        NvmeWrite16(d, 8, e.sqid);
        NvmeWrite16(d, 10, e.cid);
        NvmeWrite16(d, 12, static_cast<uint16_t>(NvmeStatusWithoutPhase(e.status)));
        NvmeWrite16(d, 14, 0xFFFF);  // parameter error location: not given
        NvmeWrite64(d, 16, e.lba);
        NvmeWrite32(d, 24, e.nsid);
      }
      break;
    }
    case NVME_LOG_SMART_HEALTH: {
      page.assign(512, 0);
      uint8_t *d = page.data();
      d[0] = 0;                         // critical warning
      NvmeWrite16(d, 1, 310);           // composite temperature, kelvin
      d[3] = 100;                       // available spare
      d[4] = 10;                        // available spare threshold
      d[5] = 0;                         // percentage used
      // Data units are thousands of 512-byte units.
      Put128(d, 32, (blocks_read_ + 999) / 1000);
      // Rounded up, so any activity shows: 1 unit gives 1, 1000 gives 1 and 1001 gives 2.
      // ReadWrite already counts in 512-byte units.
      Put128(d, 48, (blocks_written_ + 999) / 1000);
      Put128(d, 64, read_commands_);
      Put128(d, 80, write_commands_);
      Put128(d, 112, 1);                // power cycles
      Put128(d, 144, unsafe_shutdowns_);
      Put128(d, 176, error_count_);     // error information log entries
      break;
    }
    case NVME_LOG_FIRMWARE_SLOT: {
      page.assign(512, 0);
      // The active slot sits in bits 0 to 2 and the next one in bits 4 to 6: active 1 and next 2
      // give 0x21.
      page[0] = static_cast<uint8_t>((active_slot_ & 7u) | ((next_slot_ & 7u) << 4));
      // Slot s lies at byte 8 * s, and index 0 is skipped because those bytes hold the slot
      // numbers above. An empty slot stays zero, while a short revision is padded with spaces.
      for (size_t s = 1; s < firmware_revisions_.size() && s <= 7; ++s) {
        const std::string &rev = firmware_revisions_[s];
        for (size_t i = 0; i < 8; ++i) page[8 * s + i] = i < rev.size() ? static_cast<uint8_t>(rev[i]) : (rev.empty() ? 0 : ' ');
      }
      break;
    }
    case NVME_LOG_DEVICE_SELF_TEST: {
      if (!(config_.oacs & NVME_OACS_SELF_TEST)) break;
      // The size is a 4-byte header plus 20 results of 28 bytes, so self_test_results_ must not
      // exceed 20 elements.
      page.assign(564, 0);
      for (size_t i = 0; i < self_test_results_.size(); ++i) {
        std::memcpy(page.data() + 4 + 28 * i, self_test_results_[i].data(), 28);
      }
      break;
    }
    case NVME_LOG_SANITIZE_STATUS: {
      if (config_.sanicap == 0) break;
      page.assign(512, 0);
      NvmeWrite16(page.data(), 0, 0xFFFF);  // progress: done
      NvmeWrite16(page.data(), 2, sanitize_status_ != 0 ? 1 : 0);  // most recent sanitize completed
      NvmeWrite32(page.data(), 4, sanitize_status_);
      break;
    }
    default: break;
  }
  if (page.empty()) {
    r.status = SpecificStatus(NVME_SC_INVALID_LOG_PAGE);
    return r;
  }
  // Keeping the offset below the page size also keeps the subtraction for avail from wrapping.
  if ((offset & 3) != 0 || offset >= page.size()) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  if (!CheckMdts(cmd, length, &r)) return r;
  // Starts as zeros, so a request past the end of the page is padded: 512 bytes from offset 256 of
  // a 512-byte page return 256 page bytes and 256 zeros.
  std::vector<uint8_t> out(length, 0);
  const uint64_t avail = page.size() - offset;
  std::memcpy(out.data(), page.data() + offset, length < avail ? length : avail);
  ToHost(cmd, out.data(), length, &r);
  return r;
}

}  // namespace sim::nvme
