// Storage for process-wide tables and locks that is constructed once and never
// destroyed: a thread that outlives the stop wait (or runs while static
// destructors would) never meets a destroyed lock or a freed table.
#pragma once

namespace plat {

template <class T>
union NoDestroy {
  T value;
  NoDestroy() : value() {}
  ~NoDestroy() {}
};

}  // namespace plat
