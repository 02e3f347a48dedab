#pragma once
// The threads of a transfer job: the job thread, the file-list thread, the
// schedule workers, the sessions, the status and session-manager workers.
// Each is started with a small, fixed stack so that a job with many sessions
// stays cheap; the stack size is one constant for all of them.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>

// Stack of every job thread, in bytes.
inline constexpr std::size_t kJobThreadStackBytes = 102400;

// The sanitizers put their own bookkeeping on each frame (ThreadSanitizer
// about 3x, AddressSanitizer's redzones about 2x, measured on the job tests),
// so in those builds only the stack is scaled; the release build keeps the
// constant.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kJobThreadStackScale = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kJobThreadStackScale = 4;
#else
inline constexpr std::size_t kJobThreadStackScale = 1;
#endif

// The stack size actually given to job threads in this build.
inline constexpr std::size_t JobThreadStackSize() { return kJobThreadStackBytes * kJobThreadStackScale; }

// Starts body on a new thread with the job stack. Returns the thread, or an
// empty pointer when the system could not create one (the thread-resource
// error is caught here). The caller owns the thread and must join it before
// anything body uses is destroyed.
boost::shared_ptr<boost::thread> StartJobThread(boost::function<void()> body);

// Joins the thread when it is joinable and is not the calling thread; a
// thread never joins itself.
void JoinJobThread(const boost::shared_ptr<boost::thread>& thread);
