/*
 * Appends each fault in the order it was reported and prints the list as one "service: what" line
 * per fault.
 */
#include "host/service_faults.h"

#include <utility>

namespace host {

void ServiceFaults::Record(std::string service, std::string what) {
  faults_.push_back(ServiceFault{std::move(service), std::move(what)});
}

std::string ServiceFaults::ToString() const {
  std::string out;
  for (const ServiceFault &f : faults_) {
    out += f.service;
    out += ": ";
    out += f.what;
    out += '\n';
  }
  return out;
}

}  // namespace host
