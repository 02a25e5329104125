// Named shared memory with a liveness guard. The owner creates the area under
// /dev/shm/<name> and holds an exclusive flock on it for its whole life: a
// second owner is refused ("busy"), while an area left by a crashed owner (no
// lock held) is reclaimed and zeroed, so a crash never blocks the next start.
// Readers in other processes (the control panel) open an existing area only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

class NamedArea {
 public:
  enum Result { kCreated, kBusy, kError };

  NamedArea() = default;
  ~NamedArea();
  NamedArea(const NamedArea&) = delete;
  NamedArea& operator=(const NamedArea&) = delete;

  // Creates (or reclaims) the area of size bytes, zeroed, and keeps it locked.
  // kBusy when a live owner holds it; kError with LastError() set otherwise.
  Result Create(const std::string& name, size_t size);

  // Maps an area that a live owner holds; false when there is none.
  bool OpenExisting(const std::string& name, size_t size);

  // Unmaps; an owner also removes the name. Safe to call twice.
  void Close();

  void* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool IsOpen() const { return data_ != nullptr; }
  int LastError() const { return last_error_; }

 private:
  std::string shm_name_;
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool owner_ = false;
  int last_error_ = 0;
};

}  // namespace plat
