/*
 * Creates a namespace from its configuration and keeps its blocks, per-block metadata and
 * unreadable marks in step. Create checks the configuration and opens a RAM or image-file store
 * before anyone gets the object. Block data lives in the store, while metadata and marks live in
 * two sparse maps keyed by LBA, so Write, Erase and Format update the maps along with the store.
 * The block size comes from the current entry of the format table, which is why the format index
 * must be valid before a store is opened.
 */
#include "sim/nvme/namespace.h"

#include <cstring>

#include "nvme/identify.h"

namespace sim::nvme {

// The order fixes the format index: 0 to 3 are 512-byte blocks with 0, 8, 16 and 64 metadata
// bytes, and 4 to 7 are 4096-byte blocks with the same. Reordering would change what an index in a
// configuration selects.
std::vector<LbaFormat> StandardLbaFormats() {
  std::vector<LbaFormat> formats;
  for (uint32_t data : {512u, 4096u}) {
    for (uint16_t md : {uint16_t{0}, uint16_t{8}, uint16_t{16}, uint16_t{64}}) formats.push_back(LbaFormat{data, md, 0});
  }
  return formats;
}

namespace {

// v & (v - 1) clears the lowest set bit, so nothing remains for a power of two. Zero would pass
// that test and is excluded separately.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Counts the shifts down to 1, which is exact for the powers of two Create admits: 512 gives 9 and
// 4096 gives 12.
unsigned Log2(uint32_t v) {
  unsigned n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

// The order of the checks matters. The table is checked before an object exists, and the format
// index before OpenStore, which uses it to find the block size. The block count comes last because
// an image can supply it. error may be null.
std::unique_ptr<Namespace> Namespace::Create(const NamespaceConfig &config, std::string *error) {
  auto fail = [&](const std::string &what) {
    if (error) *error = "namespace " + std::to_string(config.nsid) + ": " + what;
    return nullptr;
  };
  // The refused upper range includes 0xFFFFFFFF, which ExecuteIo takes as the broadcast ID of a
  // Flush.
  if (config.nsid == 0 || config.nsid >= 0xFFFFFFF0u) return fail("invalid NSID");
  if (config.formats.empty() || config.formats.size() > NVME_IDNS_LBAF_MAX_ENTRIES) {
    return fail("the LBA format table needs 1 to 64 entries");
  }
  for (const LbaFormat &f : config.formats) {
    if (!PowerOfTwo(f.data_bytes) || f.data_bytes < 512) return fail("LBA data size must be a power of two >= 512");
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Namespace> ns(new Namespace(config));
  if (!ns->FormatValid(config.format_index, config.extended, config.pi_type, config.pi_first)) {
    return fail("format index or protection settings do not fit the LBA format table");
  }
  std::string why;
  if (!ns->OpenStore(&why)) return fail(why);
  if (ns->config_.blocks == 0) return fail("the namespace has no blocks");
  return ns;
}

bool Namespace::OpenStore(std::string *error) {
  if (config_.image_path.empty()) {
    store_ = std::make_unique<RamBlockStore>(data_bytes());
    return true;
  }
  auto file = FileBlockStore::Open(config_.image_path, data_bytes(), config_.image_read_only, error);
  if (!file) return false;
  // A configured count of 0 means the size of the image, and a partial last block is dropped:
  // 10000 bytes in 4096-byte blocks give 2.
  if (config_.blocks == 0) config_.blocks = file->size_bytes() / data_bytes();
  store_ = std::move(file);
  return true;
}

bool Namespace::FormatValid(uint8_t index, bool extended, uint8_t pi_type, bool pi_first) const {
  if (index >= config_.formats.size()) return false;
  const LbaFormat &f = config_.formats[index];
  if (f.metadata_bytes != 0) {
    // The metadata layout is checked only when the format has metadata; without it either value of
    // extended is accepted.
    const uint8_t needed = extended ? NVME_MC_EXTENDED : NVME_MC_SEPARATE;
    if ((config_.metadata_capabilities & needed) == 0) return false;
  }
  if (pi_type > 3) return false;
  if (pi_type != 0) {
    // Protection information takes 8 bytes of each block's metadata. Type n needs capability bit n
    // - 1, so type 3 tests 1 << 2, and the first or last position has a capability bit of its own.
    if (f.metadata_bytes < 8) return false;
    if ((config_.protection_capabilities & (1u << (pi_type - 1))) == 0) return false;
    const uint8_t where = pi_first ? NVME_DPC_FIRST_BYTES : NVME_DPC_LAST_BYTES;
    if ((config_.protection_capabilities & where) == 0) return false;
  }
  return true;
}

bool Namespace::Format(uint8_t index, bool extended, uint8_t pi_type, bool pi_first) {
  if (!FormatValid(index, extended, pi_type, pi_first)) return false;
  // Must be worked out before format_index changes, because data_bytes() follows the current
  // format.
  const bool same_size = config_.formats[index].data_bytes == data_bytes();
  if (!config_.image_path.empty() && !same_size) return false;  // an image keeps its block size
  // The total in bytes is kept across the change, and the new block count is rounded down: 1001
  // blocks of 512 bytes are 512512 bytes, which become 125 blocks of 4096.
  const uint64_t bytes = config_.blocks * data_bytes();
  config_.format_index = index;
  config_.extended = extended;
  config_.pi_type = pi_type;
  config_.pi_first = pi_first;
  config_.blocks = bytes / data_bytes();
  // Zero makes FillIdentify report the block count, so a capacity or usage that no longer fits
  // falls back to it.
  if (config_.capacity > config_.blocks) config_.capacity = 0;
  if (config_.used > config_.blocks) config_.used = 0;
  metadata_.clear();
  uncorrectable_.clear();
  if (config_.image_path.empty()) {
    store_ = std::make_unique<RamBlockStore>(data_bytes());
    return true;
  }
  // An image gets here only with an unchanged block size, so its store is kept and erased in
  // place.
  return store_->Erase(0, config_.blocks);
}

void Namespace::FillIdentify(uint8_t *d) const {
  std::memset(d, 0, NVME_IDENTIFY_DATA_SIZE);
  NvmeWrite64(d, NVME_IDNS_NSZE, config_.blocks);
  NvmeWrite64(d, NVME_IDNS_NCAP, config_.capacity ? config_.capacity : config_.blocks);
  NvmeWrite64(d, NVME_IDNS_NUSE, config_.used ? config_.used : config_.blocks);
  NvmeWrite8(d, NVME_IDNS_NSFEAT, 0);
  NvmeWrite8(d, NVME_IDNS_NLBAF, static_cast<uint8_t>(config_.formats.size() - 1));
  NvmeWrite8(d, NVME_IDNS_FLBAS, NvmeFlbasEncode(config_.format_index, config_.extended));
  // A value of 0 or more replaces the field written above. Only the report changes: reads and
  // writes go on using the real table and format index.
  if (config_.reported_nlbaf >= 0) NvmeWrite8(d, NVME_IDNS_NLBAF, static_cast<uint8_t>(config_.reported_nlbaf));
  if (config_.reported_flbas >= 0) NvmeWrite8(d, NVME_IDNS_FLBAS, static_cast<uint8_t>(config_.reported_flbas));
  NvmeWrite8(d, NVME_IDNS_MC, config_.metadata_capabilities);
  NvmeWrite8(d, NVME_IDNS_DPC, config_.protection_capabilities);
  NvmeWrite8(d, NVME_IDNS_DPS,
             static_cast<uint8_t>((config_.pi_type & NVME_DPS_TYPE_MASK) | (config_.pi_first ? NVME_DPS_FIRST_BYTES : 0)));
  NvmeWrite64(d, NVME_IDNS_EUI64, 0);
  // EUI64 is shown most significant byte first.
  for (int i = 0; i < 8; ++i) d[NVME_IDNS_EUI64 + i] = static_cast<uint8_t>(config_.eui64 >> (56 - 8 * i));
  for (size_t i = 0; i < config_.formats.size(); ++i) {
    const LbaFormat &f = config_.formats[i];
    NvmeWrite16(d, NvmeLbafOffset(i) + NVME_LBAF_MS, f.metadata_bytes);
    NvmeWrite8(d, NvmeLbafOffset(i) + NVME_LBAF_LBADS, static_cast<uint8_t>(Log2(f.data_bytes)));
    NvmeWrite8(d, NvmeLbafOffset(i) + NVME_LBAF_RP, f.relative_performance & 3u);
  }
}

// A block with no metadata entry reads as zero metadata. Unreadable marks are not looked at here;
// callers ask AnyUncorrectable.
bool Namespace::Read(uint64_t lba, uint64_t count, uint8_t *data, uint8_t *metadata) {
  if (!store_->Read(lba, count, data)) return false;
  const uint16_t ms = metadata_bytes();
  if (ms != 0 && metadata != nullptr) {
    for (uint64_t i = 0; i < count; ++i) {
      auto it = metadata_.find(lba + i);
      if (it == metadata_.end()) {
        std::memset(metadata + i * ms, 0, ms);
      } else {
        std::memcpy(metadata + i * ms, it->second.data(), ms);
      }
    }
  }
  return true;
}

// The store goes first, so when it fails the metadata and marks stay as they were. Writing a block
// makes it readable again.
bool Namespace::Write(uint64_t lba, uint64_t count, const uint8_t *data, const uint8_t *metadata) {
  if (!store_->Write(lba, count, data)) return false;
  const uint16_t ms = metadata_bytes();
  for (uint64_t i = 0; i < count; ++i) {
    uncorrectable_.erase(lba + i);
    if (ms != 0 && metadata != nullptr) metadata_[lba + i].assign(metadata + i * ms, metadata + (i + 1) * ms);
  }
  return true;
}

// Walks the entries that exist rather than the LBAs, since one range can name billions of blocks.
// Comparing block - lba with count avoids a sum that could wrap.
bool Namespace::Erase(uint64_t lba, uint64_t count) {
  auto in_range = [&](uint64_t block) { return block >= lba && block - lba < count; };
  for (auto it = metadata_.begin(); it != metadata_.end();) it = in_range(it->first) ? metadata_.erase(it) : std::next(it);
  for (auto it = uncorrectable_.begin(); it != uncorrectable_.end();) {
    it = in_range(*it) ? uncorrectable_.erase(it) : std::next(it);
  }
  return store_->Erase(lba, count);
}

// Only sets marks; the data stays in the store. A Write, Erase or Format that covers the block
// removes its mark.
void Namespace::MarkUncorrectable(uint64_t lba, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) uncorrectable_.insert(lba + i);
}

// The set is ordered, so the first mark at or after lba decides. With a mark at 12, lba 10 and
// count 2 give false, because 12 - 10 is not below 2; count 3 gives true.
bool Namespace::AnyUncorrectable(uint64_t lba, uint64_t count) const {
  auto it = uncorrectable_.lower_bound(lba);
  return it != uncorrectable_.end() && *it - lba < count;
}

}  // namespace sim::nvme
