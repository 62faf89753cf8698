// The Identify Controller data built from the configuration.
#include <cstring>

#include "nvme/identify.h"
#include "sim/nvme/controller.h"

namespace sim::nvme {
namespace {

// Fields this model fills that the shared offset list does not name.
constexpr size_t kIdctrlKas = 320;
// Byte offsets into the 4096-byte Identify Controller data, used like the NVME_IDCTRL_ offsets.
constexpr size_t kIdctrlHmminds = 332;
constexpr size_t kIdctrlHmmaxd = 336;
constexpr size_t kIdctrlPowerState0 = 2048;

// Copies at most width characters and fills the rest with spaces, without a terminating zero. With
// width 8, "1.0" becomes those three characters and five spaces; a longer string is cut.
void PutString(uint8_t *d, size_t at, size_t width, const std::string &s) {
  for (size_t i = 0; i < width; ++i) d[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

}  // namespace

void Controller::FillIdentifyController(uint8_t *d) const {
  // Zeroing first makes every field not written below read as zero, so d must have room for
  // NVME_IDENTIFY_DATA_SIZE bytes.
  std::memset(d, 0, NVME_IDENTIFY_DATA_SIZE);
  NvmeWrite16(d, NVME_IDCTRL_VID, config_.pci.vendor_id);
  NvmeWrite16(d, NVME_IDCTRL_SSVID, config_.pci.subsystem_vendor_id);
  PutString(d, NVME_IDCTRL_SN, NVME_IDCTRL_SN_LENGTH, config_.serial);
  PutString(d, NVME_IDCTRL_MN, NVME_IDCTRL_MN_LENGTH, config_.model);
  // Follows the active slot, so the reported revision changes with active_slot_, which must index
  // firmware_revisions_.
  PutString(d, NVME_IDCTRL_FR, NVME_IDCTRL_FR_LENGTH, firmware_revisions_[active_slot_]);
  NvmeWrite8(d, NVME_IDCTRL_MDTS, config_.mdts);
  NvmeWrite16(d, NVME_IDCTRL_CNTLID, config_.cntlid);
  // VER exists from 1.2 on; older controllers leave it zero.
  NvmeWrite32(d, NVME_IDCTRL_VER, config_.version >= NVME_VERSION_1_2_0 ? config_.version : 0);
  NvmeWrite32(d, NVME_IDCTRL_RTD3R, config_.rtd3r);
  NvmeWrite32(d, NVME_IDCTRL_RTD3E, config_.rtd3e);
  NvmeWrite16(d, NVME_IDCTRL_OACS, config_.oacs);
  NvmeWrite8(d, NVME_IDCTRL_ACL, config_.acl);
  NvmeWrite8(d, NVME_IDCTRL_AERL, config_.aerl);
  NvmeWrite8(d, NVME_IDCTRL_FRMW, config_.frmw);
  NvmeWrite8(d, NVME_IDCTRL_LPA, 0);
  NvmeWrite8(d, NVME_IDCTRL_ELPE, config_.elpe);
  // NPSS is zero-based: 0 means one power state, the one filled in at the end.
  NvmeWrite8(d, NVME_IDCTRL_NPSS, 0);
  NvmeWrite8(d, NVME_IDCTRL_AVSCC, config_.avscc);
  // Both thresholds are in kelvin: 0x0157 is 343 K (about 70 °C) and 0x0175 is 373 K (about 100
  // °C).
  NvmeWrite16(d, NVME_IDCTRL_WCTEMP, 0x0157);
  NvmeWrite16(d, NVME_IDCTRL_CCTEMP, 0x0175);
  NvmeWrite32(d, NVME_IDCTRL_HMPRE, config_.hmpre);
  NvmeWrite32(d, NVME_IDCTRL_HMMIN, config_.hmmin);
  // Sums data bytes over every namespace, attached or not, without metadata: 2048 blocks of 512
  // plus 256 blocks of 4096 give 2097152.
  uint64_t capacity = 0;
  for (const auto &[nsid, ns] : namespaces_) capacity += ns->blocks() * ns->data_bytes();
  NvmeWrite64(d, NVME_IDCTRL_TNVMCAP, capacity);
  NvmeWrite16(d, kIdctrlKas, config_.kas);
  NvmeWrite32(d, NVME_IDCTRL_SANICAP, config_.sanicap);
  NvmeWrite32(d, kIdctrlHmminds, config_.hmminds);
  NvmeWrite16(d, kIdctrlHmmaxd, config_.hmmaxd);
  // Each nibble is a power of two, minimum low and maximum high: 6 means 64-byte submission
  // entries, 4 below means 16-byte completion entries.
  NvmeWrite8(d, NVME_IDCTRL_SQES, 0x66);
  NvmeWrite8(d, NVME_IDCTRL_CQES, 0x44);
  NvmeWrite32(d, NVME_IDCTRL_NN, nn_);
  NvmeWrite16(d, NVME_IDCTRL_ONCS, config_.oncs);
  NvmeWrite8(d, NVME_IDCTRL_FNA, config_.fna);
  NvmeWrite8(d, NVME_IDCTRL_VWC, config_.vwc);
  NvmeWrite8(d, NVME_IDCTRL_NVSCC, config_.nvscc);
  NvmeWrite16(d, kIdctrlPowerState0, 2500);  // maximum power, centiwatts
}

}  // namespace sim::nvme
