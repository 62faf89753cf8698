// Parsing and naming of the values the command line takes: sizes, namespace
// formats, versions, faults and whole controller setting lists. Every
// parser throws std::invalid_argument with a message that names the bad
// value and says what was expected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/nvmebus/platform/boot_options.h"

namespace nvmebus {

// "16M", "1G", "4096", "64K" (binary units); at least 1.
uint64_t ParseSize(const std::string &text);
// Bytes as the report prints them: "16 MiB", "4 KiB", "512 B", "1.5 GiB".
std::string SizeText(uint64_t bytes);

NamespaceFormat ParseFormat(const std::string &text);
std::string FormatName(const NamespaceFormat &format);  // "4096+8:extended:pi1"

// "1.4", "1.3.0", "2.0" -> VS register value.
uint32_t ParseVersion(const std::string &text);
std::string VersionText(uint32_t vs);  // "1.4.0"

// A drive security personality name, checked against the model's list.
std::string ParseSecurityPersonality(const std::string &text);
// "nvme" (a controller model) or a class code of six hex digits, such as
// "020000" or "0x010801".
ArrivalOptions ParseArrival(const std::string &text);

ControllerFault ParseFault(const std::string &text);
const char *FaultName(ControllerFault fault);
// The fault names, for help texts.
std::vector<std::string> FaultNames();

// A --controller setting list: comma-separated key=value settings applied
// on top of `base`, e.g. "format=512,format=4096+8,mdts=3,fault=never-ready".
// Keys: format, disk, generate, serial, model, firmware, mdts, version, mqes,
// dstrd, to, mpsmin, hmb, nssrs, security, fault. Each `format` or `disk`
// key adds or fills the next namespace; when the list names any,
// they replace the base's namespaces.
ControllerOptions ParseControllerSettings(const std::string &settings, const ControllerOptions &base);

// Namespaces from a list of formats and a list of disks paired by position
// (the longer list decides the count; a disk without a format is 512-byte,
// a format without a disk gets a generated disk). Both empty: the default
// two namespaces.
std::vector<NamespaceOptions> PairNamespaces(const std::vector<NamespaceFormat> &formats,
                                             const std::vector<std::string> &disks);

}  // namespace nvmebus
