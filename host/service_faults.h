// Caller errors that a firmware core refuses or would stop on (a TPL raised
// downwards, a service called above its task priority level, a call after
// ExitBootServices, a driver whose Stop claims success but keeps its open).
// The environment refuses the call where the core would, and records it
// here so that a test can assert that the driver made none.
#pragma once

#include <string>
#include <vector>

namespace host {

struct ServiceFault {
  std::string service;  // the boot service or component that saw the fault
  std::string what;     // one line describing it
};

class ServiceFaults {
 public:
  void Record(std::string service, std::string what);
  const std::vector<ServiceFault> &list() const { return faults_; }
  bool empty() const { return faults_.empty(); }
  size_t size() const { return faults_.size(); }
  void Clear() { faults_.clear(); }
  // Every fault, one per line, for test failure messages.
  std::string ToString() const;

 private:
  std::vector<ServiceFault> faults_;
};

}  // namespace host
