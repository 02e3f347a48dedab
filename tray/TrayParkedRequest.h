#pragma once
// CTrayParkedRequest: a page's HTTP request whose answer comes later (a file
// dialog, a drop zone, a resume list, an image the tray reads). The page
// server's handler hands it to the tray link and blocks in Wait until it has
// been answered; the tray link answers it from whatever thread has the answer.
//
// Every parked request gets exactly one reply: the first Reply, ReplyFile,
// Fail or FailFile writes, every later one is dropped. So a tray answer that comes after
// the page server's own bound ran out, or a failure for a request that was
// answered a moment before, never puts a second reply on the connection.
//
// The page servers implement the writes: WriteReply adds their own reply
// lines (CORS, with their origin rule) around the status and body, and
// WriteFileReply and WriteFileFailure write their file reply and file
// failure reply the same way. The tray link never formats the page servers'
// reply lines.
//
// Ownership: held by boost::shared_ptr by the page server's handler and by
// the waiting tables; the connection behind it stays valid until the
// handler's Wait has returned.
// Concurrency: every member is safe from any thread; answerMutex serialises
// the one reply and guards `answered`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CTrayParkedRequest {
 public:
  virtual ~CTrayParkedRequest() = default;

  // Answers with the status and body, wrapped in the page server's reply
  // lines. True when this call wrote the reply.
  bool Reply(int status, const std::string& body);
  // Answers with a file's bytes (an image the tray read): the page server's
  // file reply with the content type and the bytes' length, then the bytes.
  bool ReplyFile(const std::string& contentType, const char* body, std::size_t size);
  // Answers that the request failed: status 500 with an empty body.
  bool Fail();
  // Answers that a file could not be had: the page server's file failure
  // reply.
  bool FailFile();

  // Blocks until the request has been answered, at most `bound`; when the
  // bound runs out it is answered as failed here. True when someone else
  // answered it in time.
  bool Wait(std::chrono::milliseconds bound);
  bool IsAnswered();
  // Runs `then` once the request has been answered: at once (on this
  // thread) when it already was, else on the thread that answers it, right
  // after the reply was written. A page server lets go of the connection
  // there.
  void WhenAnswered(std::function<void()> then);

 protected:
  // One complete reply on the connection: status line, the page server's
  // reply lines with a Content-Length of the body, the body.
  virtual void WriteReply(int status, const std::string& body) = 0;
  // The file reply: its header with the content type (one header value, no
  // line breaks) and the length, then the bytes.
  virtual void WriteFileReply(const std::string& contentType, const char* body, std::size_t size) = 0;
  virtual void WriteFileFailure() = 0;

 private:
  // Takes the one reply: true for the first caller only.
  bool Take(std::unique_lock<std::mutex>& lock);
  void Done(std::unique_lock<std::mutex>& lock);
  // Runs `writing` as the one reply; false when another reply came first.
  template <class Writing>
  bool Once(Writing writing);

  std::mutex answerMutex;
  std::condition_variable answeredChanged;
  bool answered = false;  // guarded by answerMutex
  bool writing = false;   // guarded by answerMutex
  std::vector<std::function<void()>> afterAnswer;  // guarded by answerMutex
};
