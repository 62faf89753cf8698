// The report of an NVMe command subcommand as text and as JSON.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/nvmebus/commands/nvme_command_run.h"

namespace nvmebus {
namespace {

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

// The switch has no default, so a compiler that checks enum switches can point out a new direction
// without a name. The return after it covers a value outside the enum.
const char *DirectionName(DataDirection d) {
  switch (d) {
    case DataDirection::kNone: return "none";
    case DataDirection::kFromController: return "from-controller";
    case DataDirection::kToController: return "to-controller";
  }
  return "?";
}

// Takes two passes: the first finds the longest name, the second pads each name to it so the
// colons line up. With "vid" and "ssvid" the width is 5 and "vid" gets two spaces. Each call
// aligns its own list, so groups in one report may differ in width.
void FieldsText(const std::vector<DecodedField> &fields, const std::string &indent, std::string *out) {
  size_t width = 0;
  for (const DecodedField &f : fields) width = std::max(width, f.name.size());
  for (const DecodedField &f : fields)
    *out += indent + f.name + std::string(width - f.name.size(), ' ') + " : " + f.text + "\n";
}

// A field with a number becomes a JSON number even where its text is hexadecimal: "0x0010" in the
// text report is 16 here. Names serve as keys, so they must be unique within a list or the later
// field replaces the earlier one.
nlohmann::ordered_json FieldsJson(const std::vector<DecodedField> &fields) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const DecodedField &f : fields) {
    if (f.number) {
      j[f.name] = *f.number;
    } else {
      j[f.name] = f.text;
    }
  }
  return j;
}

}  // namespace

std::string NvmeCommandReportText(const NvmeCommandReport &r) {
  std::string out = r.command + " on the " + r.backend + " controller " + r.controller_path + " (driver: " + r.driver +
                    ")\n";
  // An error ends the text after the heading; the command that would have been sent appears only
  // in the JSON.
  if (!r.error.empty()) return out + "error: " + r.error + "\n";
  if (r.command == "list-ns") {
    out += "GetNextNamespace: " + r.pass_thru_status + ", " + std::to_string(r.namespaces.size()) + " namespaces\n";
    for (const ListedNamespace &n : r.namespaces)
      out += "  nsid " + std::to_string(n.nsid) + "  " + n.device_path + "\n";
    return out;
  }
  char opcode[8];
  std::snprintf(opcode, sizeof(opcode), "%02xh", r.opcode);
  // The broadcast NSID reads better in hex.
  const std::string nsid = r.nsid == 0xFFFFFFFF ? "ffffffffh" : std::to_string(r.nsid);
  out += std::string("command: ") + (r.admin ? "admin " : "io ") + r.opcode_name + " (" + opcode + ") nsid " + nsid;
  for (unsigned i = 0; i < 6; ++i) out += " cdw" + std::to_string(10 + i) + " " + Hex32(r.cdw[i]);
  out += "\ndata: " + std::to_string(r.data_length) + " bytes " + DirectionName(r.direction) + "\n";
  out += "PassThru: " + r.pass_thru_status + ", TransferLength " + std::to_string(r.transfer_length) + "\n";
  if (r.completed) {
    char status[8];
    std::snprintf(status, sizeof(status), "%04x", r.status);
    out += "completion: dw0 " + Hex32(r.completion[0]) + " dw1 " + Hex32(r.completion[1]) + " dw2 " +
           Hex32(r.completion[2]) + " dw3 " + Hex32(r.completion[3]) + "\n";
    out += "status: " + r.status_name + " (" + status + "h)\n";
  } else {
    out += "status: " + r.status_name + "\n";
  }
  if (!r.feature_value.empty()) {
    out += "value:\n";
    FieldsText(r.feature_value, "  ", &out);
  }
  // Decoded fields take the place of the raw bytes. The hex dump appears only for data without a
  // known structure, while the JSON carries the bytes in both cases.
  if (!r.decoded.structure.empty()) {
    out += r.decoded.structure + ":\n";
    FieldsText(r.decoded.fields, "  ", &out);
    for (const DecodedGroup &g : r.decoded.groups) {
      out += "  " + g.name + ":\n";
      FieldsText(g.fields, "    ", &out);
    }
  } else if (!r.data.empty()) {
    out += HexDump(r.data);
  }
  return out;
}

// Builds the same report for programs. The ordered type keeps keys in the order they are assigned
// here, so moving an assignment changes the output.
std::string NvmeCommandReportJson(const NvmeCommandReport &r) {
  nlohmann::ordered_json j;
  j["command"] = r.command;
  j["backend"] = r.backend;
  j["driver"] = r.driver;
  j["controller"] = r.controller_path;
  j["ok"] = r.ok();
  if (!r.error.empty()) j["error"] = r.error;
  if (r.command == "list-ns") {
    // For list-ns this key holds the EFI status as a string; for the other commands "status" is
    // the numeric NVMe status.
    j["status"] = r.pass_thru_status;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ListedNamespace &n : r.namespaces) list.push_back({{"nsid", n.nsid}, {"device_path", n.device_path}});
    j["namespaces"] = list;
    return j.dump(2);
  }
  nlohmann::ordered_json c;
  c["queue"] = r.admin ? "admin" : "io";
  c["opcode"] = r.opcode;
  c["opcode_name"] = r.opcode_name;
  c["nsid"] = r.nsid;
  for (unsigned i = 0; i < 6; ++i) c["cdw" + std::to_string(10 + i)] = r.cdw[i];
  c["data_length"] = r.data_length;
  c["direction"] = DirectionName(r.direction);
  j["sent"] = c;
  // After an error only "sent" describes the command, because nothing came back.
  if (r.error.empty()) {
    j["pass_thru_status"] = r.pass_thru_status;
    j["transfer_length"] = r.transfer_length;
    if (r.completed) {
      j["completion"] = {{"dw0", r.completion[0]}, {"dw1", r.completion[1]}, {"dw2", r.completion[2]},
                         {"dw3", r.completion[3]}};
    }
    // Also 0 when no completion was written, so a reader has to look at "status_name" or at the
    // presence of "completion" as well.
    j["status"] = r.status;
    j["status_name"] = r.status_name;
    if (!r.feature_value.empty()) j["value"] = FieldsJson(r.feature_value);
    if (!r.decoded.structure.empty()) {
      nlohmann::ordered_json d = FieldsJson(r.decoded.fields);
      // Set after the fields, so it would replace a field of the same name. The same goes for
      // "groups" here and "name" in each group: decoders must not use these three as field names.
      d["structure"] = r.decoded.structure;
      if (!r.decoded.groups.empty()) {
        nlohmann::ordered_json groups = nlohmann::ordered_json::array();
        for (const DecodedGroup &g : r.decoded.groups) {
          nlohmann::ordered_json e = FieldsJson(g.fields);
          e["name"] = g.name;
          groups.push_back(e);
        }
        d["groups"] = groups;
      }
      j["decoded"] = d;
    }
    // Two digits per byte without separators, so the string is twice as long as the data, and
    // empty when nothing was received.
    std::string hex;
    char two[4];
    for (uint8_t b : r.data) {
      std::snprintf(two, sizeof(two), "%02x", b);
      hex += two;
    }
    j["data"] = hex;
  }
  return j.dump(2);
}

}  // namespace nvmebus
