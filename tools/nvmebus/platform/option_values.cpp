/*
 * Turns command line text into option values and back into report text. The parsers share Split,
 * ParseNumber and ParseSwitch, and reject bad input through Bad, so a caller handles a single
 * exception type. ParseControllerSettings sits on top: it copies a base controller, sends each
 * key's value to the matching parser, and collects formats and disks until the whole list is read.
 * PairNamespaces then joins those two lists by position, falling back to DefaultController when
 * both are empty.
 */
#include "tools/nvmebus/platform/option_values.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "nvme/registers.h"
#include "sim/nvme/security_personality.h"

namespace nvmebus {
namespace {

struct FaultEntry {
  ControllerFault fault;
  const char *name;
};
// Parsing, naming and the help list all search this table, so a fault missing here cannot be given
// by name and prints as "unknown".
constexpr FaultEntry kFaults[] = {
    {ControllerFault::kNeverReady, "never-ready"},     {ControllerFault::kReadyLate, "ready-late"},
    {ControllerFault::kFatalIdentify, "fatal-identify"}, {ControllerFault::kDropIdentify, "drop-identify"},
    {ControllerFault::kFailRead, "fail-read"},         {ControllerFault::kSlowShutdown, "slow-shutdown"},
    {ControllerFault::kCorruptRead, "corrupt-read"},   {ControllerFault::kCorruptWrite, "corrupt-write"},
};

[[noreturn]] void Bad(const std::string &what) { throw std::invalid_argument(what); }

// Empty parts are kept, so callers can reject them: "512+" gives "512" and "", and "a,,b" gives
// three parts. Empty text gives no parts at all.
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // std::getline reports no empty last part after a trailing separator, so it is added here.
  if (!text.empty() && text.back() == separator) parts.push_back("");
  return parts;
}

// A whole decimal (or 0x-prefixed hexadecimal) number no larger than `max`.
uint64_t ParseNumber(const std::string &text, uint64_t max, const std::string &what) {
  if (text.empty()) Bad(what + ": a number is needed");
  size_t used = 0;
  unsigned long long value = 0;
  try {
    // A bare "0x" is too short to count as hexadecimal; it is read as decimal, stops after the 0
    // and fails the length check below.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    value = std::stoull(text, &used, hex ? 16 : 10);
  } catch (const std::exception &) {
    Bad(what + ": \"" + text + "\" is not a number");
  }
  // std::stoull stops quietly at the first character it cannot use and wraps "-1" to a huge value,
  // so leftover text and a leading sign are refused here.
  if (used != text.size() || text[0] == '-' || text[0] == '+') Bad(what + ": \"" + text + "\" is not a number");
  if (value > max) Bad(what + ": " + text + " is larger than " + std::to_string(max));
  return value;
}

// Empty text means on, which lets a bare key such as "nssrs" in a controller list work as a
// switch.
bool ParseSwitch(const std::string &text, const std::string &what) {
  if (text.empty() || text == "1" || text == "on" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "off" || text == "no" || text == "false") return false;
  Bad(what + ": \"" + text + "\" is not on or off");
}

}  // namespace

// The names gathered while searching serve only the error message, which lists every accepted
// personality.
std::string ParseSecurityPersonality(const std::string &text) {
  std::string names;
  for (const std::string &name : sim::nvme::SecurityPersonalityNames()) {
    if (name == text) return name;
    names += (names.empty() ? "" : ", ") + name;
  }
  Bad("security: \"" + text + "\" is not a personality (" + names + ")");
}

// Strips the unit suffix in two steps, then multiplies. "16MiB" loses the B and the i to become
// "16M", the M selects 1 << 20, and 16 * 1048576 gives 16777216.
uint64_t ParseSize(const std::string &text) {
  if (text.empty()) Bad("size: a size such as 16M is needed");
  uint64_t unit = 1;
  std::string digits = text;
  const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  std::string suffix;
  // The B is dropped only after another letter.
  if (last == 'B' && text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[text.size() - 2]))) {
    // "16MB", "16MiB" style: drop the B (and an i).
    digits.pop_back();
    if (!digits.empty() && (digits.back() == 'i' || digits.back() == 'I')) digits.pop_back();
  }
  if (!digits.empty()) {
    switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
      case 'K': unit = 1ull << 10; break;
      case 'M': unit = 1ull << 20; break;
      case 'G': unit = 1ull << 30; break;
      case 'T': unit = 1ull << 40; break;
      default: break;
    }
    if (unit != 1) digits.pop_back();
  }
  // Dividing the limit by the unit keeps the product below within 64 bits: with T the largest
  // count is 16777215.
  const uint64_t count = ParseNumber(digits, std::numeric_limits<uint64_t>::max() / unit, "size \"" + text + "\"");
  if (count == 0) Bad("size \"" + text + "\": must be larger than 0");
  return count * unit;
}

// Divides by 1024 until the value is below 1024 or TiB is reached, so larger sizes stay in TiB.
// Whole results print without decimals: 16777216 gives "16 MiB", while 1536 gives "1.50 KiB".
std::string SizeText(uint64_t bytes) {
  static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (value == static_cast<double>(static_cast<uint64_t>(value)))
    std::snprintf(text, sizeof(text), "%llu %s", static_cast<unsigned long long>(value), kUnits[unit]);
  else
    std::snprintf(text, sizeof(text), "%.2f %s", value, kUnits[unit]);
  return text;
}

// Reads the sizes first, then the colon-separated parts in any order, and checks combinations only
// at the end. "4096+8:pi1:first" gives 4096 data bytes, 8 metadata bytes, protection type 1 and
// protection information placed first.
NamespaceFormat ParseFormat(const std::string &text) {
  const std::string what = "format \"" + text + "\"";
  std::vector<std::string> parts = Split(text, ':');
  if (parts.empty() || parts[0].empty()) Bad(what + ": expected DATA[+META][:extended|:separate][:piN][:first]");
  NamespaceFormat format;
  const std::vector<std::string> sizes = Split(parts[0], '+');
  if (sizes.size() > 2) Bad(what + ": expected DATA or DATA+META, such as 4096+8");
  format.data_bytes = static_cast<uint32_t>(ParseNumber(sizes[0], 1u << 16, what + " data bytes"));
  // A power of two has a single bit set, so clearing its lowest bit leaves zero: 4096 & 4095 is 0,
  // but 520 & 519 is 512 and is refused.
  if (format.data_bytes < 512 || (format.data_bytes & (format.data_bytes - 1)) != 0)
    Bad(what + ": data bytes must be a power of two of at least 512");
  if (sizes.size() == 2) format.metadata_bytes = static_cast<uint16_t>(ParseNumber(sizes[1], 0xFFFF, what + " metadata bytes"));
  // Remembers that a placement was written at all, since "separate" only stores false and could
  // not be told apart from no placement afterwards.
  bool placement_given = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string &p = parts[i];
    if (p == "extended" || p == "ext") {
      format.extended = true;
      placement_given = true;
    } else if (p == "separate" || p == "sep") {
      format.extended = false;
      placement_given = true;
    } else if (p == "first") {
      format.pi_first = true;
    } else if (p.size() == 3 && p.compare(0, 2, "pi") == 0 && p[2] >= '0' && p[2] <= '3') {
      format.pi_type = static_cast<uint8_t>(p[2] - '0');
    } else {
      Bad(what + ": unknown part \"" + p + "\" (extended, separate, pi0 to pi3, first)");
    }
  }
  // These checks wait until all parts are read because the order is free: "first" may come before
  // "pi1". A plain "512:pi0" passes, as it asks for nothing that needs metadata.
  if (format.metadata_bytes == 0 && (placement_given || format.pi_type != 0 || format.pi_first))
    Bad(what + ": metadata placement and protection information need metadata bytes, such as 512+8");
  if (format.pi_type != 0 && format.metadata_bytes < 8)
    Bad(what + ": protection information needs at least 8 metadata bytes");
  if (format.pi_first && format.pi_type == 0) Bad(what + ": \"first\" needs a protection type (pi1 to pi3)");
  return format;
}

// Writes the parts in the syntax ParseFormat reads, so the text can be given back as an option.
// Placement appears only with metadata, because ParseFormat refuses it otherwise.
std::string FormatName(const NamespaceFormat &format) {
  std::string name = std::to_string(format.data_bytes);
  if (format.metadata_bytes != 0) {
    name += "+" + std::to_string(format.metadata_bytes);
    name += format.extended ? ":extended" : ":separate";
  }
  if (format.pi_type != 0) name += ":pi" + std::to_string(format.pi_type);
  if (format.pi_first) name += ":first";
  return name;
}

// "nvme" keeps the default options; a class code switches the model off. "0x010801" loses its
// prefix and must then have exactly six digits, so a short code such as "0x0108" is refused rather
// than padded.
ArrivalOptions ParseArrival(const std::string &text) {
  ArrivalOptions a;
  if (text == "nvme") return a;
  std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
  // With the length and digits checked here, the std::stoul below can neither fail nor stop early.
  if (digits.size() != 6 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    Bad("arriving function \"" + text + "\": expected nvme or a class code of six hex digits, such as 020000");
  a.nvme_model = false;
  a.class_code = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  return a;
}

uint32_t ParseVersion(const std::string &text) {
  const std::string what = "version \"" + text + "\"";
  const std::vector<std::string> parts = Split(text, '.');
  if (parts.size() < 2 || parts.size() > 3) Bad(what + ": expected MAJOR.MINOR or MAJOR.MINOR.TERTIARY, such as 1.4");
  // The limits match the register fields that VersionText unpacks: 16 bits for the major version
  // and 8 bits each for the other two.
  const uint32_t major = static_cast<uint32_t>(ParseNumber(parts[0], 0xFFFF, what));
  const uint32_t minor = static_cast<uint32_t>(ParseNumber(parts[1], 0xFF, what));
  const uint32_t tertiary = parts.size() == 3 ? static_cast<uint32_t>(ParseNumber(parts[2], 0xFF, what)) : 0;
  if (major == 0) Bad(what + ": the major version is at least 1");
  return NvmeVersionBuild(major, minor, tertiary);
}

// Always prints three numbers, even when the tertiary one is zero: 0x00010400 gives "1.4.0".
std::string VersionText(uint32_t vs) {
  return std::to_string(vs >> 16) + "." + std::to_string((vs >> 8) & 0xFF) + "." + std::to_string(vs & 0xFF);
}

ControllerFault ParseFault(const std::string &text) {
  for (const FaultEntry &f : kFaults)
    if (text == f.name) return f.fault;
  std::string names;
  for (const FaultEntry &f : kFaults) names += std::string(names.empty() ? "" : ", ") + f.name;
  Bad("fault \"" + text + "\": unknown (" + names + ")");
}

const char *FaultName(ControllerFault fault) {
  for (const FaultEntry &f : kFaults)
    if (f.fault == fault) return f.name;
  return "unknown";
}

std::vector<std::string> FaultNames() {
  std::vector<std::string> names;
  for (const FaultEntry &f : kFaults) names.push_back(f.name);
  return names;
}

// Formats 512 and 4096+8 with one disk give two namespaces: the first has format 512 and that
// disk, the second has 4096+8 and no disk path. Positions past the end of the shorter list keep
// the defaults of NamespaceOptions.
std::vector<NamespaceOptions> PairNamespaces(const std::vector<NamespaceFormat> &formats,
                                             const std::vector<std::string> &disks) {
  if (formats.empty() && disks.empty()) return DefaultController().namespaces;
  std::vector<NamespaceOptions> namespaces(std::max(formats.size(), disks.size()));
  for (size_t i = 0; i < namespaces.size(); ++i) {
    if (i < formats.size()) namespaces[i].format = formats[i];
    if (i < disks.size()) namespaces[i].disk_path = disks[i];
  }
  return namespaces;
}

// Settings apply from left to right, so a repeated single-value key keeps its last value, while
// format, disk and fault accumulate. Since commas separate settings, a value such as a disk path
// cannot contain one.
ControllerOptions ParseControllerSettings(const std::string &settings_text, const ControllerOptions &base) {
  ControllerOptions c = base;
  std::vector<NamespaceFormat> formats;
  std::vector<std::string> disks;
  if (settings_text.empty()) Bad("controller: no settings (give key=value settings, such as format=512)");
  for (const std::string &setting : Split(settings_text, ',')) {
    // Only the first '=' splits, so a value may contain more of them. Without any, find gives npos
    // and substr takes the whole setting as the key.
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    const std::string what = "controller \"" + settings_text + "\": " + key;
    // Called for keys that make no sense bare; the switch keys skip it because an empty value
    // means on for them.
    auto need_value = [&] {
      if (eq == std::string::npos || value.empty()) Bad(what + " needs a value (" + key + "=...)");
    };
    if (key == "format") {
      need_value();
      formats.push_back(ParseFormat(value));
    } else if (key == "disk") {
      need_value();
      disks.push_back(value);
    } else if (key == "generate") {
      need_value();
      c.generated_bytes = ParseSize(value);
    } else if (key == "serial") {
      need_value();
      c.serial = value;
    } else if (key == "model") {
      need_value();
      c.model = value;
    } else if (key == "firmware") {
      need_value();
      c.firmware = value;
    } else if (key == "mdts") {
      need_value();
      c.mdts = static_cast<uint8_t>(ParseNumber(value, 15, what));
    } else if (key == "version") {
      need_value();
      c.version = ParseVersion(value);
    } else if (key == "mqes") {
      need_value();
      c.mqes = static_cast<uint16_t>(ParseNumber(value, 0xFFFF, what));
    } else if (key == "dstrd") {
      need_value();
      c.dstrd = static_cast<uint8_t>(ParseNumber(value, 15, what));
    } else if (key == "to") {
      need_value();
      c.timeout = static_cast<uint8_t>(ParseNumber(value, 255, what));
    } else if (key == "mpsmin") {
      need_value();
      c.mpsmin = static_cast<uint8_t>(ParseNumber(value, 4, what));
    } else if (key == "hmb") {
      need_value();
      c.hmb_pages = static_cast<uint32_t>(ParseNumber(value, 0xFFFFFFFF, what));
    } else if (key == "hmmin") {
      need_value();
      c.hmb_min_pages = static_cast<uint32_t>(ParseNumber(value, 0xFFFFFFFF, what));
    } else if (key == "rtd3e") {
      need_value();
      c.rtd3e = static_cast<uint32_t>(ParseNumber(value, 0xFFFFFFFF, what));
    } else if (key == "shutdown-delay") {
      need_value();
      c.shutdown_delay_ms = static_cast<uint32_t>(ParseNumber(value, 0xFFFFFFFF, what));
    } else if (key == "marker-saveable") {
      c.marker_saveable = ParseSwitch(value, what);
    } else if (key == "nssrs") {
      c.nssrs = ParseSwitch(value, what);
    } else if (key == "security") {
      // on/off, or a drive personality (which also turns the commands on
      // or, for "none", off).
      if (value.empty() || value == "1" || value == "0" || value == "on" || value == "off" || value == "yes" ||
          value == "no" || value == "true" || value == "false") {
        // Switch words change only the on/off state and leave the base's personality as it was.
        c.security = ParseSwitch(value, what);
      } else {
        c.security_personality = ParseSecurityPersonality(value);
        c.security = c.security_personality != "none";
      }
    } else if (key == "fault") {
      need_value();
      // Added to the faults already in `base`; a list cannot remove those.
      c.faults.push_back(ParseFault(value));
    } else {
      Bad("controller \"" + settings_text + "\": unknown key \"" + key +
          "\" (format, disk, generate, serial, model, firmware, mdts, version, mqes, dstrd, to, mpsmin, hmb, "
          "hmmin, rtd3e, shutdown-delay, marker-saveable, nssrs, security, fault)");
    }
  }
  // Done after the loop because pairing needs both complete lists. When neither key was given, the
  // base's namespaces stay.
  if (!formats.empty() || !disks.empty()) c.namespaces = PairNamespaces(formats, disks);
  return c;
}

// One plain 512-byte namespace and one with 4096+8 blocks, so a default run covers both a format
// without metadata and one with it.
ControllerOptions DefaultController() {
  ControllerOptions c;
  NamespaceOptions small;
  small.format.data_bytes = 512;
  NamespaceOptions large;
  large.format.data_bytes = 4096;
  large.format.metadata_bytes = 8;
  c.namespaces = {small, large};
  return c;
}

}  // namespace nvmebus
