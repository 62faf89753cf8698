/*
 * Turns the guide's Markdown into rows a test can check: the text is read line by line, a line is
 * split at its bars, and four-cell rows under one exact heading become pointer records.
 */
#include "tests/platform/guide_reader.h"

#include <fstream>

namespace platformtest {

std::vector<std::string> GuideLines() {
  std::ifstream in(NVME_INTEGRATION_GUIDE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Cells(const std::string &line) {
  std::vector<std::string> cells;
  // The size test comes first because front() needs a character, and a lone "|" would otherwise
  // pass as both ends.
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return cells;
  size_t start = 1;
  for (size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
    std::string cell = line.substr(start, bar - start);
    const size_t first = cell.find_first_not_of(' ');
    const size_t last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    start = bar + 1;
  }
  return cells;
}

bool IsNumber(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<CopyPointer> GuideCopyPointers(const std::vector<std::string> &lines) {
  std::vector<CopyPointer> rows;
  bool inside = false;
  for (const std::string &line : lines) {
    // Any later heading, whatever its level, ends the section.
    if (line.rfind("#", 0) == 0) inside = line == "### Pointers in the copies after boot services";
    if (!inside) continue;
    const std::vector<std::string> cells = Cells(line);
    // The numeric offset keeps out the title and dash rows; three characters leave at least one
    // between the backquotes cut off below.
    if (cells.size() != 4 || !IsNumber(cells[1]) || cells[2].size() < 3) continue;
    rows.push_back({cells[0], std::stoul(cells[1]), cells[2].substr(1, cells[2].size() - 2), cells[3]});
  }
  return rows;
}

}  // namespace platformtest
