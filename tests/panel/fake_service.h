// A ServiceControl that records what the panel asks of it and answers from
// fields the test sets.
#pragma once
#include <string>
#include <vector>

#include "panel/service_control.h"

namespace paneltest {

// Each call is appended by name to calls, in order, and each answer comes from the public fields.
class FakeService : public panel::ServiceControl {
 public:
  bool can_manage = true;
  bool exists = false;
  int create_error = 0;
  bool delete_ok = true;
  panel::ServiceState state = panel::ServiceState::kStopped;
  panel::ServiceConfig config;
  std::vector<std::string> calls;

  bool CanManage() override { return can_manage; }
  bool Exists() override { return exists; }
  // The name is chosen by exists before the call, so a second call logs "reconfigure"; a nonzero
  // create_error is returned without storing the config or setting exists.
  int CreateOrReconfigure(const panel::ServiceConfig& c) override {
    calls.push_back(exists ? "reconfigure" : "create");
    if (create_error != 0) return create_error;
    config = c;
    exists = true;
    return 0;
  }
  // Start and SendStop always succeed and only flip state.
  bool Start() override {
    calls.push_back("start");
    state = panel::ServiceState::kRunning;
    return true;
  }
  bool SendStop() override {
    calls.push_back("stop");
    state = panel::ServiceState::kStopped;
    return true;
  }
  // exists is cleared only when delete_ok is true, and the same flag is returned.
  bool Delete() override {
    calls.push_back("delete");
    if (delete_ok) exists = false;
    return delete_ok;
  }
  panel::ServiceState State() override { return state; }
};

}  // namespace paneltest
