/*
 * Keeps the two registered peers in process-wide slots behind one mutex. Both start empty, so
 * callers of the getters must expect null.
 */
#include "tray/TrayLinkPeers.h"

#include <mutex>

namespace {

std::mutex peersMutex;
boost::shared_ptr<CTrayResumeReceiver> resumeReceiver;       // guarded by peersMutex
boost::shared_ptr<CTrayDispatchForwarder> dispatchForwarder;  // guarded by peersMutex

}  // namespace

void SetTrayResumeReceiver(boost::shared_ptr<CTrayResumeReceiver> receiver) {
  std::lock_guard<std::mutex> lock(peersMutex);
  // After the swap the parameter holds the old receiver, which is let go only after the lock, so
  // its destructor never runs under peersMutex.
  resumeReceiver.swap(receiver);
}

void SetTrayDispatchForwarder(boost::shared_ptr<CTrayDispatchForwarder> forwarder) {
  std::lock_guard<std::mutex> lock(peersMutex);
  dispatchForwarder.swap(forwarder);
}

boost::shared_ptr<CTrayResumeReceiver> GetTrayResumeReceiver() {
  std::lock_guard<std::mutex> lock(peersMutex);
  return resumeReceiver;
}

boost::shared_ptr<CTrayDispatchForwarder> GetTrayDispatchForwarder() {
  std::lock_guard<std::mutex> lock(peersMutex);
  return dispatchForwarder;
}
