// Named shared memory with a liveness guard. The owner creates the area under
// /dev/shm/<name> and holds an exclusive flock on it for its whole life: a
// second owner is refused ("busy"), while an area left by a crashed owner (no
// lock held) is reclaimed and zeroed, so a crash never blocks the next start.
// Readers in other processes (the control panel) open an existing area only.
// Only an area of this account is created, reclaimed or locked: a name that
// another account made first is refused ("foreign") and left untouched, and a
// reader maps only an area of an account it trusts.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

class NamedArea {
 public:
  enum Result { kCreated, kBusy, kForeign, kError };

  NamedArea() = default;
  ~NamedArea();
  NamedArea(const NamedArea&) = delete;
  NamedArea& operator=(const NamedArea&) = delete;

  // Creates (or reclaims) the area of size bytes, zeroed, and keeps it locked.
  // kBusy when a live owner holds it; kForeign, with Owner() set, when the
  // name belongs to another account; kError with LastError() set otherwise.
  Result Create(const std::string& name, size_t size);

  // Maps an area that a live owner holds; false when there is none. The area
  // must belong to this account, to root or to also_trusted (the account a
  // service runs the owner as); any other owner's is taken for none.
  bool OpenExisting(const std::string& name, size_t size, uid_t also_trusted);
  bool OpenExisting(const std::string& name, size_t size) { return OpenExisting(name, size, 0); }

  // Unmaps; an owner also removes the name. Safe to call twice.
  void Close();

  void* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool IsOpen() const { return data_ != nullptr; }
  int LastError() const { return last_error_; }
  // The account that owns the name after kForeign.
  uid_t Owner() const { return owner_uid_; }

 private:
  std::string shm_name_;
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool owner_ = false;
  int last_error_ = 0;
  uid_t owner_uid_ = 0;
};

}  // namespace plat
