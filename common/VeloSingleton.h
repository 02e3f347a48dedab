#pragma once
// CVeloSingleton<T>: the process-wide instance of a component class, made on
// first use and dropped by Release. It replaces the hand-written
// GetInstance/ReleaseInstance pairs with one lock discipline:
// - the pointer lock is held only to read or swap the pointer, never while
//   an object is made, stopped or logged about, so a caller of an existing
//   instance never waits behind file I/O;
// - making the object runs under a separate creation lock, so two first
//   callers still make one object, and a Release that meets a creation in
//   progress waits for it and then drops what it made.
// Work on the released object (stopping it, logging) is the caller's, after
// Release returned, outside both locks. Holders of copies keep their object
// alive; it is destroyed with its last copy.
#include <mutex>

#include <boost/shared_ptr.hpp>

template <class T>
class CVeloSingleton {
 public:
  // The instance, made with `new T` when there is none; *created tells
  // whether this call made it.
  static boost::shared_ptr<T> Get(bool* created = nullptr) {
    return Get([] { return new T; }, created);
  }

  // The same with a maker of the object (for classes whose constructor is
  // private or takes arguments).
  template <class Make>
  static boost::shared_ptr<T> Get(Make make, bool* created = nullptr) {
    if (created) *created = false;
    State& state = GetState();
    if (boost::shared_ptr<T> existing = Current()) return existing;
    std::lock_guard<std::mutex> creation(state.creationMutex);
    if (boost::shared_ptr<T> existing = Current()) return existing;
    boost::shared_ptr<T> made(make());
    {
      std::lock_guard<std::mutex> lock(state.pointerMutex);
      state.instance = made;
    }
    if (created) *created = true;
    return made;
  }

  // The instance if there is one, else empty; never makes one.
  static boost::shared_ptr<T> Current() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.pointerMutex);
    return state.instance;
  }

  // Empties the process-wide pointer and hands back what it held (empty when
  // there was none), for the caller to stop outside the locks.
  static boost::shared_ptr<T> Release() {
    State& state = GetState();
    std::lock_guard<std::mutex> creation(state.creationMutex);
    boost::shared_ptr<T> released;
    std::lock_guard<std::mutex> lock(state.pointerMutex);
    released.swap(state.instance);
    return released;
  }

  // Drops the pointer only while it still holds `expected` (a release that
  // waited for its object to become idle must not drop a newer one).
  static bool ReleaseIf(const boost::shared_ptr<T>& expected) {
    State& state = GetState();
    std::lock_guard<std::mutex> creation(state.creationMutex);
    std::lock_guard<std::mutex> lock(state.pointerMutex);
    if (state.instance != expected) return false;
    state.instance.reset();
    return true;
  }

 private:
  struct State {
    std::mutex creationMutex;  // held while an object is made
    std::mutex pointerMutex;   // held only to read or swap `instance`
    boost::shared_ptr<T> instance;
  };
  // A function-local state, so that a first use during another file's static
  // initialisation finds it made.
  static State& GetState() {
    static State state;
    return state;
  }
};
