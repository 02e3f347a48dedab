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

// The sanitizers make frames larger. Measured with a stack painted before
// the body and scanned after it: a job run (logs, options JSON, callbacks)
// and a refused libcurl request each reach about 20 KB of stack under
// AddressSanitizer; under ThreadSanitizer the body adds about 11 KB to the
// runtime's per-thread state, which glibc places beside the requested
// stack. Deeper paths (TLS handshakes, the upload and download workers)
// grow with the instrumentation, so those builds double the stack; the
// release build keeps the constant.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kJobThreadStackScale = 2;
#else
inline constexpr std::size_t kJobThreadStackScale = 1;
#endif

// The stack size actually given to job threads in this build.
inline constexpr std::size_t JobThreadStackSize() { return kJobThreadStackBytes * kJobThreadStackScale; }

// Starts body on a new thread with the job stack. The new thread acts for
// the account the calling thread acts for (CVeloLog::AccountScope): what it
// logs counts against the same budget. Returns the thread, or an empty
// pointer when the system could not create one (the thread-resource error
// is caught here). The caller owns the thread and must join it before
// anything body uses is destroyed.
boost::shared_ptr<boost::thread> StartJobThread(boost::function<void()> body);

// Joins the thread when it is joinable and is not the calling thread; a
// thread never joins itself.
void JoinJobThread(const boost::shared_ptr<boost::thread>& thread);
