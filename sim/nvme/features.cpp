// Set Features and Get Features: Number of Queues, the host memory buffer
// (with its descriptor list read and validated through DMA), the host
// metadata structures (7Dh-7Fh, 4096 bytes through the data pointer), the software
// progress marker with its saved value, and plain dword features; the
// select values current, default, saved and capabilities.
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "sim/hex_text.h"
#include "sim/nvme/controller.h"
#include "sim/nvme/status_values.h"

namespace sim::nvme {
namespace {

// The first 8 bytes of an entry hold the buffer address and the next 4 its size in memory pages;
// the last 4 are not looked at.
constexpr size_t kHmbDescriptorBytes = 16;

}  // namespace

// Rebuilds features_ from defaults and puts the saveable entries back on top. The host memory
// buffer is forgotten apart from its counters, while host_metadata_ is left as it is.
void Controller::ResetFeatures() {
  // Values that are not saved return to their defaults at every reset.
  std::map<uint8_t, FeatureValue> kept;
  // Saveable entries have to be copied out before the map is cleared, or their saved values would
  // be lost.
  for (const auto &[fid, f] : features_) {
    if (f.saveable) kept[fid] = f;
  }
  features_.clear();
  auto plain = [&](uint8_t fid, uint32_t value) {
    FeatureValue f;
    f.current = f.saved = f.default_value = value;
    features_[fid] = f;
  };
  plain(NVME_FID_ARBITRATION, 0);
  plain(NVME_FID_POWER_MANAGEMENT, 0);
  plain(NVME_FID_TEMPERATURE_THRESHOLD, 0x0157);
  plain(NVME_FID_ERROR_RECOVERY, 0);
  if (config_.vwc & 1u) plain(NVME_FID_VOLATILE_WRITE_CACHE, 1);
  plain(NVME_FID_INTERRUPT_COALESCING, 0);
  plain(NVME_FID_INTERRUPT_VECTOR_CONFIG, 0);
  plain(NVME_FID_WRITE_ATOMICITY, 0);
  plain(NVME_FID_ASYNC_EVENT_CONFIG, 0);
  if (config_.kas != 0) plain(NVME_FID_KEEP_ALIVE_TIMER, 0);
  // Runs after the defaults are in place, so a kept entry replaces the default for the same
  // identifier. With current 5 and saved 3, the feature comes back as 3.
  for (const auto &[fid, f] : kept) {
    FeatureValue v = f;
    v.current = v.saved;
    features_[fid] = v;
  }
  // Queue counts are 0's based here: max_io_queues of 8 is held as 7.
  granted_sq_ = granted_cq_ = static_cast<uint16_t>(config_.max_io_queues - 1);
  // A reset while the buffer is enabled counts as a disable. This has to come before the counters
  // are copied, because the assignment of a fresh HmbState wipes them.
  if (hmb_.enabled) ++hmb_.disables;
  const uint32_t enables = hmb_.enables;
  const uint32_t disables = hmb_.disables;
  const uint64_t uses = hmb_.uses;
  // Also clears stored_address, so the next UseHostMemoryBuffer does not check a pattern left in
  // memory the host may have taken back.
  hmb_ = HmbState{};
  hmb_.enables = enables;
  hmb_.disables = disables;
  hmb_.uses = uses;
  spm_current_ = spm_saved_;
}

// Each case either returns its own result or breaks out to the shared Invalid Field at the end,
// which is how a feature that the configuration turns off is answered.
Controller::Result Controller::SetFeatures(Command &cmd) {
  Result r;
  const uint8_t fid = NvmeFeaturesFid(cmd.sqe.Cdw10);
  const bool save = NvmeSetFeaturesSave(cmd.sqe.Cdw10);
  const bool save_select = (config_.oncs & NVME_ONCS_SAVE_SELECT) != 0;
  if (save && !save_select) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  const uint32_t value = cmd.sqe.Cdw11;
  switch (fid) {
    case NVME_FID_NUMBER_OF_QUEUES: {
      if (save) {
        r.status = SpecificStatus(NVME_SC_FEATURE_NOT_SAVEABLE);
        return r;
      }
      for (const auto &[id, sq] : sqs_) {
        if (id != 0) {
          r.status = GenericStatus(NVME_SC_COMMAND_SEQUENCE_ERROR);  // only before I/O queues exist
          return r;
        }
      }
      // Checked apart from the submission queues because a completion queue can exist before any
      // submission queue uses it. The one entry allowed is the admin queue.
      if (cqs_.size() > 1) {
        r.status = GenericStatus(NVME_SC_COMMAND_SEQUENCE_ERROR);
        return r;
      }
      const uint16_t nsqr = NvmeNumberOfQueuesNsqr(value);
      const uint16_t ncqr = NvmeNumberOfQueuesNcqr(value);
      // Being 0's based, FFFFh would ask for 65536 queues, which NVMe does not allow.
      if (nsqr == 0xFFFF || ncqr == 0xFFFF) {
        r.status = GenericStatus(NVME_SC_INVALID_FIELD);
        return r;
      }
      const uint16_t max = static_cast<uint16_t>(config_.max_io_queues - 1);
      // The host gets the smaller of request and limit, both 0's based. With max_io_queues 8, a
      // request of 15 is granted 7 (8 queues) and a request of 3 stays 3.
      granted_sq_ = nsqr < max ? nsqr : max;
      granted_cq_ = ncqr < max ? ncqr : max;
      r.dw0 = NvmeNumberOfQueuesBuild(granted_sq_, granted_cq_);
      return r;
    }
    case NVME_FID_HOST_MEMORY_BUFFER:
      if (save) {
        r.status = SpecificStatus(NVME_SC_FEATURE_NOT_SAVEABLE);
        return r;
      }
      return SetHostMemoryBuffer(cmd);
    case NVME_FID_ENHANCED_CONTROLLER_METADATA:
    case NVME_FID_CONTROLLER_METADATA:
    case NVME_FID_NAMESPACE_METADATA: {
      if (!config_.host_metadata_features) break;
      std::vector<uint8_t> data(NVME_FEATURE_HOST_METADATA_BYTES);
      // The data lands in a local buffer first, so a failed transfer leaves the structure set
      // earlier unchanged.
      if (!FromHost(cmd, data.data(), data.size(), &r)) return r;
      host_metadata_[fid] = std::move(data);
      return r;
    }
    case NVME_FID_SOFTWARE_PROGRESS_MARKER: {
      if (!config_.spm_supported) break;
      if (save && !config_.spm_saveable) {
        r.status = SpecificStatus(NVME_SC_FEATURE_NOT_SAVEABLE);
        return r;
      }
      // Only the low byte of CDW11 is kept: 1FFh is stored as FFh.
      spm_current_ = static_cast<uint8_t>(value);
      if (save) spm_saved_ = spm_current_;
      return r;
    }
    default: {
      // Presence in the map is what makes a feature supported; the write cache entry, for
      // instance, exists only when bit 0 of vwc is set.
      auto it = features_.find(fid);
      if (it == features_.end()) break;
      if (save && !it->second.saveable) {
        r.status = SpecificStatus(NVME_SC_FEATURE_NOT_SAVEABLE);
        return r;
      }
      it->second.current = value;
      if (save) it->second.saved = value;
      return r;
    }
  }
  r.status = GenericStatus(NVME_SC_INVALID_FIELD);  // feature not offered
  return r;
}

// The first switch gathers the values of a dword feature and the second picks the one selected.
// Features that answer through the data buffer return from the first switch directly.
Controller::Result Controller::GetFeatures(Command &cmd) {
  Result r;
  const uint8_t fid = NvmeFeaturesFid(cmd.sqe.Cdw10);
  const uint8_t sel = NvmeGetFeaturesSelect(cmd.sqe.Cdw10);
  // The current value can be read on every controller; the other selects need the save/select bit
  // in ONCS, the same bit that SetFeatures requires for a save.
  if (sel > NVME_FEATURES_SEL_SUPPORTED || (sel != NVME_FEATURES_SEL_CURRENT && !(config_.oncs & NVME_ONCS_SAVE_SELECT))) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  // current, default, saved, and whether it is saveable.
  uint32_t current = 0;
  uint32_t deflt = 0;
  uint32_t saved = 0;
  bool saveable = false;
  switch (fid) {
    case NVME_FID_NUMBER_OF_QUEUES:
      current = NvmeNumberOfQueuesBuild(granted_sq_, granted_cq_);
      deflt = saved = NvmeNumberOfQueuesBuild(config_.max_io_queues - 1, config_.max_io_queues - 1);
      break;
    case NVME_FID_HOST_MEMORY_BUFFER: {
      if (config_.hmpre == 0) {
        r.status = GenericStatus(NVME_SC_INVALID_FIELD);
        return r;
      }
      // Capabilities fit in DW0, so this returns before any data transfer.
      if (sel == NVME_FEATURES_SEL_SUPPORTED) {
        r.dw0 = NVME_FEATURE_CAP_CHANGEABLE;
        return r;
      }
      // The attributes go to a 4096-byte data buffer; DW0 carries EHM.
      std::vector<uint8_t> data(4096, 0);
      // For default and saved, the buffer stays zero and EHM clear. After a disable, current still
      // reports the last size, list address and count, because disabling only clears the enabled
      // flag and the stored pattern address.
      const bool current_sel = sel == NVME_FEATURES_SEL_CURRENT;
      if (current_sel) {
        NvmeWrite32(data.data(), 0, hmb_.size_pages);
        NvmeWrite32(data.data(), 4, static_cast<uint32_t>(hmb_.list_address));
        NvmeWrite32(data.data(), 8, static_cast<uint32_t>(hmb_.list_address >> 32));
        NvmeWrite32(data.data(), 12, hmb_.entry_count);
        r.dw0 = hmb_.enabled ? NVME_HMB_EHM : 0;
      }
      ToHost(cmd, data.data(), data.size(), &r);
      return r;
    }
    case NVME_FID_ENHANCED_CONTROLLER_METADATA:
    case NVME_FID_CONTROLLER_METADATA:
    case NVME_FID_NAMESPACE_METADATA: {
      if (!config_.host_metadata_features) {
        r.status = GenericStatus(NVME_SC_INVALID_FIELD);
        return r;
      }
      if (sel == NVME_FEATURES_SEL_SUPPORTED) {
        r.dw0 = NVME_FEATURE_CAP_CHANGEABLE;
        return r;
      }
      // The structure last set (zeros before that) goes to the data buffer.
      std::vector<uint8_t> data = host_metadata_[fid];
      // Indexing the map creates an empty vector for a structure never set; the resize turns that
      // into a full one of zeros.
      data.resize(NVME_FEATURE_HOST_METADATA_BYTES, 0);
      ToHost(cmd, data.data(), data.size(), &r);
      return r;
    }
    case NVME_FID_SOFTWARE_PROGRESS_MARKER:
      if (!config_.spm_supported) {
        r.status = GenericStatus(NVME_SC_INVALID_FIELD);
        return r;
      }
      current = spm_current_;
      deflt = 0;
      saved = config_.spm_saveable ? spm_saved_ : 0;
      saveable = config_.spm_saveable;
      break;
    default: {
      auto it = features_.find(fid);
      if (it == features_.end()) {
        r.status = GenericStatus(NVME_SC_INVALID_FIELD);
        return r;
      }
      current = it->second.current;
      deflt = it->second.default_value;
      // A feature that cannot be saved reports its default as the saved value.
      saved = it->second.saveable ? it->second.saved : it->second.default_value;
      saveable = it->second.saveable;
      break;
    }
  }
  // Only the capabilities select reaches the default branch, since larger values were refused at
  // the top.
  switch (sel) {
    case NVME_FEATURES_SEL_CURRENT: r.dw0 = current; break;
    case NVME_FEATURES_SEL_DEFAULT: r.dw0 = deflt; break;
    case NVME_FEATURES_SEL_SAVED: r.dw0 = saved; break;
    default: r.dw0 = (saveable ? NVME_FEATURE_CAP_SAVEABLE : 0u) | NVME_FEATURE_CAP_CHANGEABLE; break;
  }
  return r;
}

// Everything is checked, including the descriptor list read from the host, before hmb_ is changed,
// so a refused enable leaves the earlier state as it was.
Controller::Result Controller::SetHostMemoryBuffer(Command &cmd) {
  Result r;
  if (config_.hmpre == 0) {
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  }
  const bool enable = (cmd.sqe.Cdw11 & NVME_HMB_EHM) != 0;
  if (!enable) {
    // Disabling a buffer that is already disabled succeeds but is not counted.
    if (hmb_.enabled) ++hmb_.disables;
    hmb_.enabled = false;
    // Once disabled, the memory belongs to the host again and may change, so the last pattern must
    // no longer be compared.
    hmb_.stored_address = 0;
    return r;
  }
  if (hmb_.enabled) {
    r.status = GenericStatus(NVME_SC_COMMAND_SEQUENCE_ERROR);  // already enabled
    return r;
  }
  const uint32_t hsize = cmd.sqe.Cdw12;
  const uint64_t list = (uint64_t{cmd.sqe.Cdw14} << 32) | cmd.sqe.Cdw13;
  const uint32_t count = cmd.sqe.Cdw15;
  const uint32_t page = PageBytes();
  // Records the violation and returns Invalid Field. The DMA failures below do not use it because
  // they complete with Data Transfer Error.
  auto refuse = [&](const std::string &why) {
    Violation(Rule::kHmbDescriptor, cmd.label + ": " + why);
    r.status = GenericStatus(NVME_SC_INVALID_FIELD);
    return r;
  };
  // HMMIN is in 4 KiB units, HSIZE in memory pages.
  if (uint64_t{hsize} * page < uint64_t{config_.hmmin} * 4096 || hsize == 0) {
    return refuse("HSIZE " + std::to_string(hsize) + " pages is below HMMIN " + std::to_string(config_.hmmin));
  }
  // The fixed limit works out to 256 * 256 = 65536 descriptors, which keeps the list allocation to
  // 1 MiB even when hmmaxd is 0 and sets no limit.
  if (count == 0 || (config_.hmmaxd != 0 && count > config_.hmmaxd) || count > 4096 / kHmbDescriptorBytes * 256) {
    return refuse("HMDLEC " + std::to_string(count) + " is out of range");
  }
  if (list == 0 || (list & 0xF) != 0) return refuse("descriptor list address " + HexText(list) + " is not 16-byte aligned");
  std::vector<uint8_t> raw(size_t{count} * kHmbDescriptorBytes);
  if (dma_ == nullptr || !dma_->Read(list, raw.data(), raw.size())) {
    Violation(Rule::kHmbDescriptor, cmd.label + ": descriptor list at " + HexText(list) + " (" +
                                        std::to_string(raw.size()) + " bytes) is not readable");
    r.status = GenericStatus(NVME_SC_DATA_TRANSFER_ERROR);
    return r;
  }
  std::vector<HmbState::Entry> entries;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    HmbState::Entry e;
    // Descriptor 2, for example, has its address at byte 32 and its page count at byte 40.
    e.address = NvmeRead64(raw.data(), i * kHmbDescriptorBytes);
    e.pages = NvmeRead32(raw.data(), i * kHmbDescriptorBytes + 8);
    const std::string name = "descriptor " + std::to_string(i) + " (BADD " + HexText(e.address) + ", BSIZE " +
                             std::to_string(e.pages) + ")";
    // The mask relies on the page size being a power of two: 4096 gives FFFh.
    if (e.address == 0 || (e.address & (page - 1)) != 0) return refuse(name + ": BADD is not page-aligned");
    if (e.pages == 0) return refuse(name + ": BSIZE is 0");
    if (config_.hmminds != 0 && uint64_t{e.pages} * page < uint64_t{config_.hmminds} * 4096) {
      return refuse(name + ": smaller than HMMINDS");
    }
    // The controller must reach every byte it was given: probe both ends.
    const uint64_t last = e.address + uint64_t{e.pages} * page - 1;
    // Two pages of 4096 bytes at 10000h are probed at 10000h and 11FFFh; the bytes between are not
    // read.
    uint8_t probe = 0;
    if (!dma_->Read(e.address, &probe, 1) || !dma_->Read(last, &probe, 1)) {
      Violation(Rule::kHmbDescriptor, cmd.label + ": " + name + " is not reachable by the controller");
      r.status = GenericStatus(NVME_SC_DATA_TRANSFER_ERROR);
      return r;
    }
    total += e.pages;
    entries.push_back(e);
  }
  // UseHostMemoryBuffer depends on this equality: it picks a page index below size_pages and
  // expects the entries to contain it.
  if (total != hsize) {
    return refuse("descriptors cover " + std::to_string(total) + " pages but HSIZE is " + std::to_string(hsize));
  }
  hmb_.enabled = true;
  hmb_.size_pages = hsize;
  hmb_.list_address = list;
  hmb_.entry_count = count;
  hmb_.entries = std::move(entries);
  ++hmb_.enables;
  return r;
}

// One simulated use of the buffer: check that the pattern written by the previous use is still
// there, then write a new one to the next page.
void Controller::UseHostMemoryBuffer() {
  if (!hmb_.enabled || hmb_.entries.empty() || dma_ == nullptr) return;
  const uint32_t page = PageBytes();
  // Zero means there is no pattern to compare. A read that fails is not reported as lost content.
  if (hmb_.stored_address != 0) {
    uint64_t seen = 0;
    if (dma_->Read(hmb_.stored_address, &seen, sizeof(seen)) && seen != hmb_.stored_pattern) {
      Violation(Rule::kHmbContentLost, "host memory buffer at " + HexText(hmb_.stored_address) + " holds " +
                                           HexText(seen) + " instead of the stored " + HexText(hmb_.stored_pattern));
    }
  }
  // Walk the buffer a page at a time, entry after entry.
  uint64_t index = hmb_.uses % hmb_.size_pages;
  uint64_t address = 0;
  // With entries of 4 and 2 pages and uses at 5, the index is 5 % 6 = 5; the first entry takes off
  // 4, leaving page 1 of the second entry.
  for (const HmbState::Entry &e : hmb_.entries) {
    if (index < e.pages) {
      address = e.address + index * page;
      break;
    }
    index -= e.pages;
  }
  ++hmb_.uses;
  // Mixing in the address and the use count makes a pattern from an earlier lap, or from another
  // page, differ from the expected one. The multiplication is meant to wrap at 64 bits.
  const uint64_t pattern = 0x484D420000000000ULL ^ (address * 0x9E3779B97F4A7C15ULL) ^ hmb_.uses;
  // Cleared before the write, so that a failed write leaves nothing for the next use to check.
  hmb_.stored_address = 0;
  if (address != 0 && dma_->Write(address, &pattern, sizeof(pattern))) {
    hmb_.stored_address = address;
    hmb_.stored_pattern = pattern;
  }
}

}  // namespace sim::nvme
