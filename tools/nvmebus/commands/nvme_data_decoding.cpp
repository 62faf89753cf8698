/*
 * Turns the raw bytes a command returned into named fields for the reports. DecodeCommandData
 * picks a decoder from the opcode and CDW10 and first checks that enough data arrived; the
 * fixed-layout decoders rely on that check and read at fixed offsets without testing again. A
 * decoder returns a structure name, a flat list of fields and, for repeated parts, groups. An
 * empty structure name means the data was not recognised, and the text report then falls back to
 * HexDump. DecodeFeatureValue works apart from this, on completion dword 0 and not on the data.
 */
#include "tools/nvmebus/commands/nvme_data_decoding.h"

#include <cstdio>

#include "nvme/identify.h"
#include "nvme/names.h"
#include "nvme/opcodes.h"

namespace nvmebus {
namespace {

// The log identifiers and sizes are defined again in nvme_command_run.cpp, where the request is
// built. The two sets must agree, or a reply would be left undecoded.
constexpr uint8_t kLogErrorInformation = 0x01;
constexpr uint8_t kLogSmartHealth = 0x02;
constexpr uint32_t kSmartLogBytes = 512;
constexpr uint32_t kErrorEntryBytes = 64;
constexpr uint8_t kSecurityProtocolInformation = 0x00;
constexpr uint8_t kSecurityProtocolTcg1 = 0x01;
constexpr uint16_t kTcgLevel0Discovery = 0x0001;
constexpr uint32_t kLevel0HeaderBytes = 48;

// The digit count is a minimum: Hex(5, 4) gives "0x0005", and a wider value is printed in full.
std::string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// These three helpers decide how a field appears in JSON: Number and HexNumber carry the value and
// become a JSON number, Text has none and becomes a string.
DecodedField Number(const std::string &name, uint64_t value) { return {name, std::to_string(value), value}; }
DecodedField HexNumber(const std::string &name, uint64_t value, int digits) { return {name, Hex(value, digits), value}; }
DecodedField Text(const std::string &name, std::string text) { return {name, std::move(text), std::nullopt}; }

// An ASCII field with its trailing spaces (and NULs) dropped.
std::string Ascii(const uint8_t *p, size_t length) {
  // Only the end is trimmed; leading spaces and inner NULs stay, the latter shown as dots by the
  // loop below.
  std::string s(reinterpret_cast<const char *>(p), length);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  // Bytes from 80h up are replaced whether char is signed (negative, below 20h) or unsigned (above
  // 7eh). The JSON library rejects strings that are not valid UTF-8 when dumping, so plain ASCII
  // matters there too.
  for (char &c : s)
    if (c < 0x20 || c > 0x7e) c = '.';
  return s;
}

// Digits come in memory order, first byte first, with no conversion of byte order.
std::string Bytes(const uint8_t *p, size_t length) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02x", p[i]);
    s += two;
  }
  return s;
}

// A 128-bit little-endian counter: exact while it fits 64 bits.
DecodedField Counter128(const std::string &name, const uint8_t *p, size_t offset) {
  // Once the high half is in use the value no longer fits a JSON number, so the field becomes text
  // with the 16 bytes in memory order. A counter of 256 has only the low half set and is shown as
  // "256".
  const uint64_t low = NvmeRead64(p, offset), high = NvmeRead64(p, offset + 8);
  if (high == 0) return Number(name, low);
  return Text(name, "0x" + Bytes(p + offset, 16) + " (little-endian)");
}

// Major in the upper 16 bits, then one byte each for minor and tertiary: 00010400h gives "1.4.0".
std::string Version(uint32_t vs) {
  return std::to_string(vs >> 16) + "." + std::to_string((vs >> 8) & 0xff) + "." + std::to_string(vs & 0xff);
}

// The security protocol data is big-endian, unlike the NVMe structures read with NvmeRead16 and
// its relatives. Bytes 07 fe give 2046.
uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widened before shifting, because a byte of 80h or more moved up by 24 would not fit a signed
// int.
uint32_t Be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Needs the full Identify structure, which the caller has checked. The last field spells out one
// bit of OACS, so a reader need not decode the mask to see whether security-recv can work.
DecodedData IdentifyController(const std::vector<uint8_t> &d) {
  const uint8_t *p = d.data();
  DecodedData r;
  r.structure = "identify-controller";
  r.fields = {
      HexNumber("vid", NvmeRead16(p, NVME_IDCTRL_VID), 4),
      HexNumber("ssvid", NvmeRead16(p, NVME_IDCTRL_SSVID), 4),
      Text("sn", Ascii(p + NVME_IDCTRL_SN, NVME_IDCTRL_SN_LENGTH)),
      Text("mn", Ascii(p + NVME_IDCTRL_MN, NVME_IDCTRL_MN_LENGTH)),
      Text("fr", Ascii(p + NVME_IDCTRL_FR, NVME_IDCTRL_FR_LENGTH)),
      Number("mdts", NvmeRead8(p, NVME_IDCTRL_MDTS)),
      Number("cntlid", NvmeRead16(p, NVME_IDCTRL_CNTLID)),
      Text("ver", Version(NvmeRead32(p, NVME_IDCTRL_VER))),
      HexNumber("oacs", NvmeRead16(p, NVME_IDCTRL_OACS), 4),
      Number("elpe", NvmeRead8(p, NVME_IDCTRL_ELPE)),
      Number("npss", NvmeRead8(p, NVME_IDCTRL_NPSS)),
      HexNumber("lpa", NvmeRead8(p, NVME_IDCTRL_LPA), 2),
      Number("wctemp", NvmeRead16(p, NVME_IDCTRL_WCTEMP)),
      Number("cctemp", NvmeRead16(p, NVME_IDCTRL_CCTEMP)),
      Number("hmpre", NvmeRead32(p, NVME_IDCTRL_HMPRE)),
      Number("hmmin", NvmeRead32(p, NVME_IDCTRL_HMMIN)),
      HexNumber("sqes", NvmeRead8(p, NVME_IDCTRL_SQES), 2),
      HexNumber("cqes", NvmeRead8(p, NVME_IDCTRL_CQES), 2),
      Number("nn", NvmeRead32(p, NVME_IDCTRL_NN)),
      HexNumber("oncs", NvmeRead16(p, NVME_IDCTRL_ONCS), 4),
      HexNumber("vwc", NvmeRead8(p, NVME_IDCTRL_VWC), 2),
      Text("subnqn", Ascii(p + NVME_IDCTRL_SUBNQN, NVME_IDCTRL_SUBNQN_LENGTH)),
  };
  const uint16_t oacs = NvmeRead16(p, NVME_IDCTRL_OACS);
  r.fields.push_back(Text("security_send_receive", oacs & NVME_OACS_SECURITY ? "supported" : "not supported"));
  return r;
}

DecodedData IdentifyNamespace(const std::vector<uint8_t> &d) {
  const uint8_t *p = d.data();
  DecodedData r;
  r.structure = "identify-namespace";
  const uint8_t nlbaf = NvmeRead8(p, NVME_IDNS_NLBAF), flbas = NvmeRead8(p, NVME_IDNS_FLBAS);
  // The format index is worked out from both FLBAS and NLBAF, and then serves the summary field
  // and the mark on the matching group.
  const uint8_t in_use = NvmeFlbasFormatIndex(flbas, nlbaf);
  r.fields = {
      Number("nsze", NvmeRead64(p, NVME_IDNS_NSZE)),
      Number("ncap", NvmeRead64(p, NVME_IDNS_NCAP)),
      Number("nuse", NvmeRead64(p, NVME_IDNS_NUSE)),
      HexNumber("nsfeat", NvmeRead8(p, NVME_IDNS_NSFEAT), 2),
      Number("nlbaf", nlbaf),
      HexNumber("flbas", flbas, 2),
      HexNumber("mc", NvmeRead8(p, NVME_IDNS_MC), 2),
      HexNumber("dpc", NvmeRead8(p, NVME_IDNS_DPC), 2),
      HexNumber("dps", NvmeRead8(p, NVME_IDNS_DPS), 2),
      Text("nguid", Bytes(p + NVME_IDNS_NGUID, 16)),
      Text("eui64", Bytes(p + NVME_IDNS_EUI64, 8)),
      Number("lbaf_in_use", in_use),
      Text("metadata", flbas & NVME_FLBAS_EXTENDED ? "extended" : "separate"),
  };
  // NLBAF is zero-based, hence the <=: a value of 0 still means one format. The second bound keeps
  // the walk inside the table whatever count the controller gives.
  for (unsigned i = 0; i <= nlbaf && i < NVME_IDNS_LBAF_MAX_ENTRIES; ++i) {
    const size_t e = NVME_IDNS_LBAF + i * NVME_IDNS_LBAF_ENTRY_SIZE;
    const uint8_t lbads = NvmeRead8(p, e + NVME_LBAF_LBADS);
    r.groups.push_back({"lbaf " + std::to_string(i),
                        {Number("ms", NvmeRead16(p, e + NVME_LBAF_MS)),
                         Number("data_bytes", lbads < 32 ? uint64_t{1} << lbads : 0),
                         Number("rp", NvmeRead8(p, e + NVME_LBAF_RP) & 3),
                         Text("in_use", i == in_use ? "yes" : "no")}});
  }
  return r;
}

DecodedData ActiveNamespaceList(const std::vector<uint8_t> &d) {
  DecodedData r;
  r.structure = "active-namespace-list";
  std::string list;
  for (size_t i = 0; i + 4 <= d.size(); i += 4) {
    const uint32_t nsid = NvmeRead32(d.data(), i);
    // The list is packed from the front, so the first zero ends it. A full list has no zero and
    // ends with the data.
    if (nsid == 0) break;
    list += (list.empty() ? "" : " ") + std::to_string(nsid);
  }
  r.fields.push_back(Text("nsids", list));
  return r;
}

// Needs 512 bytes. The numbers used as offsets are byte positions in the log page; multi-byte
// values are little-endian and need not be aligned, such as the temperature at byte 1.
DecodedData SmartLog(const std::vector<uint8_t> &d) {
  const uint8_t *p = d.data();
  DecodedData r;
  r.structure = "smart-log";
  const uint16_t kelvin = NvmeRead16(p, 1);
  r.fields = {
      HexNumber("critical_warning", p[0], 2),
      Number("temperature_kelvin", kelvin),
      Text("temperature", std::to_string(static_cast<int>(kelvin) - 273) + " C"),
      Number("available_spare_percent", p[3]),
      Number("available_spare_threshold_percent", p[4]),
      Number("percentage_used", p[5]),
      Counter128("data_units_read", p, 32),
      Counter128("data_units_written", p, 48),
      Counter128("host_read_commands", p, 64),
      Counter128("host_write_commands", p, 80),
      Counter128("controller_busy_time_minutes", p, 96),
      Counter128("power_cycles", p, 112),
      Counter128("power_on_hours", p, 128),
      Counter128("unsafe_shutdowns", p, 144),
      Counter128("media_errors", p, 160),
      Counter128("error_log_entries", p, 176),
      Number("warning_temperature_minutes", NvmeRead32(p, 192)),
      Number("critical_temperature_minutes", NvmeRead32(p, 196)),
  };
  std::string warnings;
  // The order follows the bits of byte 0, so entry i names bit i. A longer table needs the loop
  // bound below changed with it.
  static const char *const kWarnings[] = {"spare below threshold", "temperature", "reliability degraded",
                                          "read only", "volatile backup failed", "persistent memory read only"};
  for (unsigned bit = 0; bit < 6; ++bit)
    if (p[0] & (1u << bit)) warnings += (warnings.empty() ? "" : ", ") + std::string(kWarnings[bit]);
  // Inserted at position 1 so the names come right after the raw mask they explain.
  r.fields.insert(r.fields.begin() + 1, Text("critical_warnings", warnings.empty() ? "none" : warnings));
  return r;
}

DecodedData ErrorLog(const std::vector<uint8_t> &d) {
  DecodedData r;
  r.structure = "error-log";
  unsigned empty = 0;
  // Steps through whole entries only; a partial one at the end is ignored.
  for (size_t off = 0; off + kErrorEntryBytes <= d.size(); off += kErrorEntryBytes) {
    const uint8_t *e = d.data() + off;
    const uint64_t count = NvmeRead64(e, 0);
    // An error count of zero marks an unused slot. It is counted and skipped, and the walk goes
    // on, so a later used entry still shows up under its own slot number.
    if (count == 0) {
      ++empty;
      continue;
    }
    // Bit 0 is the phase tag. A raw 0005h is shown as 0x0002 after the shift, while the name
    // lookup gets 0004h, as it expects the status in its unshifted place. The "status" of a
    // command's own completion is not shifted, so the two numbers differ for the same error.
    const uint16_t status = NvmeRead16(e, 12);
    r.groups.push_back({"entry " + std::to_string(off / kErrorEntryBytes),
                        {Number("error_count", count), Number("sqid", NvmeRead16(e, 8)),
                         Number("cid", NvmeRead16(e, 10)), HexNumber("status", status >> 1, 4),
                         Text("status_name", NvmeStatusFieldName(static_cast<uint16_t>(status & ~1u))),
                         HexNumber("parameter_error_location", NvmeRead16(e, 14), 4),
                         Number("lba", NvmeRead64(e, 16)), Number("nsid", NvmeRead32(e, 24))}});
  }
  // Counts all slots received, including the empty ones, so the number of groups is this value
  // less empty_entries.
  r.fields.push_back(Number("entries", d.size() / kErrorEntryBytes));
  r.fields.push_back(Number("empty_entries", empty));
  return r;
}

DecodedData SecurityProtocols(const std::vector<uint8_t> &d) {
  DecodedData r;
  r.structure = "security-protocols";
  // The count is a big-endian number in bytes 6 and 7, and one byte per protocol follows from byte
  // 8. That is why the caller asks for at least 8 bytes.
  const uint16_t count = Be16(d.data() + 6);
  std::string list;
  // The list stops at the data received even if the count claims more, so "count" can be larger
  // than the number of protocols shown.
  for (size_t i = 0; i < count && 8 + i < d.size(); ++i) list += (list.empty() ? "" : " ") + Hex(d[8 + i], 2);
  r.fields = {Number("count", count), Text("protocols", list)};
  return r;
}

// A code without a name here is still shown, by number: 0x0405 becomes "feature 0x0405".
std::string FeatureCodeName(uint16_t code) {
  switch (code) {
    case 0x0001: return "TPer";
    case 0x0002: return "Locking";
    case 0x0003: return "Geometry";
    case 0x0100: return "Enterprise SSC";
    case 0x0200: return "Opal SSC 1";
    case 0x0201: return "Single User Mode";
    case 0x0202: return "DataStore Table";
    case 0x0203: return "Opal SSC 2";
    case 0x0301: return "Opalite SSC";
    case 0x0302: return "Pyrite SSC 1";
    case 0x0303: return "Pyrite SSC 2";
    case 0x0304: return "Ruby SSC";
    case 0x0402: return "Block SID Authentication";
    case 0x0403: return "Configurable Namespace Locking";
    case 0x0404: return "Data Removal Mechanism";
    default: return "feature " + Hex(code, 4);
  }
}

std::string Flag(uint8_t byte, unsigned bit) { return byte & (1u << bit) ? "yes" : "no"; }

// The fields of one Level 0 descriptor; `body` starts after its 4-byte header.
std::vector<DecodedField> DescriptorFields(uint16_t code, const uint8_t *body, size_t length) {
  // Stays empty for a code without a branch below, and for a body too short for its branch. The
  // group then shows only its code and version.
  std::vector<DecodedField> f;
  if (code == 0x0001 && length >= 1) {
    // Bit 5 has no field here, so the last flag is bit 6.
    f = {Text("sync", Flag(body[0], 0)), Text("async", Flag(body[0], 1)), Text("ack_nak", Flag(body[0], 2)),
         Text("buffer_management", Flag(body[0], 3)), Text("streaming", Flag(body[0], 4)),
         Text("comid_management", Flag(body[0], 6))};
  } else if (code == 0x0002 && length >= 1) {
    f = {Text("locking_supported", Flag(body[0], 0)), Text("locking_enabled", Flag(body[0], 1)),
         Text("locked", Flag(body[0], 2)), Text("media_encryption", Flag(body[0], 3)),
         Text("mbr_enabled", Flag(body[0], 4)), Text("mbr_done", Flag(body[0], 5))};
  } else if ((code == 0x0203 || code == 0x0200 || code == 0x0302 || code == 0x0303 || code == 0x0301) && length >= 4) {
    // These codes share a start: two big-endian 16-bit numbers, the base ComID and how many there
    // are. Bytes 07 fe 00 01 give 2046 and 1.
    f = {Number("base_comid", Be16(body)), Number("comids", Be16(body + 2))};
    if (code == 0x0203 && length >= 8) {
      f.push_back(Number("locking_sp_admins", Be16(body + 5)));
      f.push_back(Number("locking_sp_users", Be16(body + 7)));
    }
  } else if (code == 0x0402 && length >= 2) {
    // The first bit is inverted on purpose: set means the SID value differs from the MSID, so a
    // clear bit gives "yes".
    f = {Text("sid_value_is_msid", body[0] & 1 ? "no" : "yes"), Text("sid_authentication_blocked", Flag(body[0], 1)),
         Text("cleared_by_hardware_reset", Flag(body[1], 0))};
  }
  return f;
}

// Walks a list of variable-length descriptors after the 48-byte header. Each has a 4-byte header
// of its own (code, version, body length), and that length leads to the next one.
DecodedData Level0Discovery(const std::vector<uint8_t> &d) {
  DecodedData r;
  r.structure = "tcg-level0-discovery";
  const uint32_t length = Be32(d.data());
  r.fields = {Number("parameter_length", length), Number("revision", Be32(d.data() + 4))};
  // The length field does not count its own 4 bytes, hence the + 4: a length of 92 ends at byte
  // 96. The data received sets the limit when it is shorter, and the sum is taken in size_t so a
  // huge length does not wrap in 32 bits.
  const size_t end = std::min<size_t>(d.size(), size_t{length} + 4);
  size_t off = kLevel0HeaderBytes;
  while (off + 4 <= end) {
    const uint16_t code = Be16(d.data() + off);
    const uint8_t version = d[off + 2] >> 4, body_length = d[off + 3];
    // A descriptor that runs past the end is dropped whole, and the walk stops, because the
    // position of a next one could not be relied on.
    if (off + 4 + body_length > end) break;
    DecodedGroup g{FeatureCodeName(code), {HexNumber("code", code, 4), Number("version", version)}};
    for (DecodedField &field : DescriptorFields(code, d.data() + off + 4, body_length)) g.fields.push_back(field);
    r.groups.push_back(std::move(g));
    // With a 12-byte body at offset 48 the next descriptor starts at 64. A body length of 0 still
    // moves on by 4, so the loop always ends.
    off += 4 + body_length;
  }
  return r;
}

}  // namespace

DecodedData DecodeCommandData(bool admin, uint8_t opcode, uint32_t cdw10, uint32_t cdw11,
                              const std::vector<uint8_t> &data) {
  (void)cdw11;
  // I/O opcodes share numbers with admin ones, so without this test the data of an I/O command
  // could be taken for an admin structure.
  if (!admin) return {};
  if (opcode == NVME_ADMIN_IDENTIFY && data.size() >= NVME_IDENTIFY_DATA_SIZE) {
    // The low byte of CDW10 selects which Identify structure was asked for, so raw admin-passthru
    // commands are decoded the same way as id-ctrl and id-ns.
    switch (cdw10 & 0xff) {
      case NVME_CNS_CONTROLLER: return IdentifyController(data);
      case NVME_CNS_NAMESPACE: return IdentifyNamespace(data);
      case NVME_CNS_ACTIVE_NAMESPACES: return ActiveNamespaceList(data);
      default: return {};
    }
  }
  if (opcode == NVME_ADMIN_GET_LOG_PAGE) {
    const uint8_t lid = cdw10 & 0xff;
    // The sizes are minimums: longer data is accepted, shorter data is left undecoded rather than
    // read past its end.
    if (lid == kLogSmartHealth && data.size() >= kSmartLogBytes) return SmartLog(data);
    if (lid == kLogErrorInformation && data.size() >= kErrorEntryBytes) return ErrorLog(data);
    return {};
  }
  if (opcode == NVME_ADMIN_SECURITY_RECEIVE) {
    // Takes apart what the security-recv command packed: 01000100h gives protocol 1 and specific
    // value 1, which is Level 0 Discovery.
    const uint8_t secp = cdw10 >> 24;
    const uint16_t spsp = (cdw10 >> 8) & 0xffff;
    if (secp == kSecurityProtocolInformation && spsp == 0 && data.size() >= 8) return SecurityProtocols(data);
    if (secp == kSecurityProtocolTcg1 && spsp == kTcgLevel0Discovery && data.size() >= kLevel0HeaderBytes)
      return Level0Discovery(data);
  }
  return {};
}

std::string FeatureName(uint8_t feature_id) {
  // The shared name where there is one, else the identifier itself.
  const std::string name = NvmeFeatureName(feature_id);
  if (name != "unknown" && name != "vendor") return name;
  // The "0x" is cut off and an "h" added, so identifier c5h becomes "feature-c5h".
  return "feature-" + Hex(feature_id, 2).substr(2) + "h";
}

// Only features with a case here give fields; for others the list is empty and both reports leave
// out the value.
std::vector<DecodedField> DecodeFeatureValue(uint8_t feature_id, uint32_t dw0) {
  switch (feature_id) {
    case NVME_FID_NUMBER_OF_QUEUES:
      // Both counts are zero-based in the dword, so 00070007h means 8 queues of each kind.
      return {Number("io_submission_queues", (dw0 & 0xffff) + 1), Number("io_completion_queues", (dw0 >> 16) + 1)};
    case NVME_FID_VOLATILE_WRITE_CACHE: return {Text("write_cache", dw0 & 1 ? "enabled" : "disabled")};
    case NVME_FID_ARBITRATION:
      return {Number("arbitration_burst", dw0 & 7), Number("low_priority_weight", (dw0 >> 8) & 0xff),
              Number("medium_priority_weight", (dw0 >> 16) & 0xff), Number("high_priority_weight", dw0 >> 24)};
    case NVME_FID_POWER_MANAGEMENT:
      return {Number("power_state", dw0 & 0x1f), Number("workload_hint", (dw0 >> 5) & 7)};
    case NVME_FID_TEMPERATURE_THRESHOLD: return {Number("threshold_kelvin", dw0 & 0xffff)};
    case NVME_FID_SOFTWARE_PROGRESS_MARKER: return {Number("pre_boot_software_load_count", dw0 & 0xff)};
    default: return {};
  }
}

// Prints 16 bytes per row as offset, hex and ASCII. A row takes at most 7 + 16 * 3 = 55 characters
// with offsets of up to six digits, well within the line buffer.
std::string HexDump(const std::vector<uint8_t> &data) {
  std::string out;
  char line[96];
  for (size_t off = 0; off < data.size(); off += 16) {
    int n = std::snprintf(line, sizeof(line), "%06zx:", off);
    std::string ascii;
    for (size_t i = off; i < off + 16; ++i) {
      if (i < data.size()) {
        n += std::snprintf(line + n, sizeof(line) - n, " %02x", data[i]);
        ascii += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.';
      } else {
        // Missing bytes of the last row are filled with three spaces each, the width of one byte,
        // so its ASCII column lines up with the rows above.
        n += std::snprintf(line + n, sizeof(line) - n, "   ");
      }
    }
    out += std::string(line) + "  " + ascii + "\n";
  }
  return out;
}

}  // namespace nvmebus
