// Decoding of the data structures NVMe commands return, for printing: the
// Identify Controller and Namespace data, the active namespace list, the
// SMART / health and error information log pages, and the security
// protocol list and TCG Level 0 discovery of Security Receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvmebus {

// One decoded field: its text, and its number when it is one.
struct DecodedField {
  std::string name;
  std::string text;
  std::optional<uint64_t> number;
};

// A named group of fields: an error log entry, a discovery descriptor.
struct DecodedGroup {
  std::string name;
  std::vector<DecodedField> fields;
};

struct DecodedData {
  std::string structure;  // e.g. "identify-controller"; empty: not decoded
  std::vector<DecodedField> fields;
  std::vector<DecodedGroup> groups;
};

// The data of a command the tool knows the structure of, from its queue,
// opcode and command dwords 10 and 11; an empty structure name otherwise
// (or when the data is too short for the structure).
DecodedData DecodeCommandData(bool admin, uint8_t opcode, uint32_t cdw10, uint32_t cdw11,
                              const std::vector<uint8_t> &data);

// The value one completion of Get Features carries in dword 0, decoded for
// the features the tool knows (number of queues, volatile write cache,
// arbitration, power management, temperature threshold); empty otherwise.
std::vector<DecodedField> DecodeFeatureValue(uint8_t feature_id, uint32_t dw0);

// The name of a feature identifier, e.g. "number-of-queues"; "feature-XXh"
// for one the tool does not know.
std::string FeatureName(uint8_t feature_id);

// 16 bytes a line: offset, hex bytes, printable characters.
std::string HexDump(const std::vector<uint8_t> &data);

}  // namespace nvmebus
