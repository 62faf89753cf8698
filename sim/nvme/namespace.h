// One namespace of the controller: its identity, LBA format table and
// current format, protection settings, blocks (in a BlockStore) and
// metadata, and the Identify Namespace data it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/nvme/block_store.h"
#include "sim/nvme/config.h"
#include "sim/nvme/protection_info.h"

namespace sim::nvme {

class Namespace {
 public:
  // Null with *error set when the configuration is unusable (bad format
  // index, unreadable image file, ...).
  static std::unique_ptr<Namespace> Create(const NamespaceConfig &config, std::string *error);

  uint32_t nsid() const { return config_.nsid; }
  bool attached() const { return config_.attached; }
  void set_attached(bool attached) { config_.attached = attached; }
  uint64_t blocks() const { return config_.blocks; }
  const LbaFormat &format() const { return config_.formats[config_.format_index]; }
  uint32_t data_bytes() const { return format().data_bytes; }
  uint16_t metadata_bytes() const { return format().metadata_bytes; }
  bool extended() const { return config_.extended; }
  uint8_t pi_type() const { return config_.pi_type; }
  PiFormat pi_format() const { return PiFormat{config_.pi_type, config_.pi_first, data_bytes(), metadata_bytes()}; }
  const NamespaceConfig &config() const { return config_; }

  // The 4096-byte Identify Namespace data.
  void FillIdentify(uint8_t *data) const;

  // Whole blocks inside the namespace (the caller checks the range). data
  // receives count * data_bytes(), metadata count * metadata_bytes() (it may
  // be null when metadata_bytes() is 0). False on a store failure.
  bool Read(uint64_t lba, uint64_t count, uint8_t *data, uint8_t *metadata);
  bool Write(uint64_t lba, uint64_t count, const uint8_t *data, const uint8_t *metadata);
  bool Erase(uint64_t lba, uint64_t count);
  void MarkUncorrectable(uint64_t lba, uint64_t count);
  bool AnyUncorrectable(uint64_t lba, uint64_t count) const;

  // Formats the namespace anew; every block reads as zeros afterwards.
  // False (nothing changed) when the format is not in the table or the
  // protection settings do not fit it.
  bool Format(uint8_t format_index, bool extended, uint8_t pi_type, bool pi_first);
  // Checks a format choice without applying it.
  bool FormatValid(uint8_t format_index, bool extended, uint8_t pi_type, bool pi_first) const;

 private:
  explicit Namespace(const NamespaceConfig &config) : config_(config) {}
  bool OpenStore(std::string *error);

  NamespaceConfig config_;
  std::unique_ptr<BlockStore> store_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> metadata_;  // sparse, per block
  std::set<uint64_t> uncorrectable_;
};

}  // namespace sim::nvme
