#include "transfer/job/JobThread.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <string>

#include "common/VeloLog.h"

boost::shared_ptr<boost::thread> StartJobThread(boost::function<void()> body) {
  boost::thread::attributes attributes;
  attributes.set_stack_size(JobThreadStackSize());
  // A job thread acts for whom its starter acts: its lines count against
  // the same log budget.
  std::string account = CVeloLog::ThreadAccount();
  try {
    return boost::make_shared<boost::thread>(attributes, [body = std::move(body), account = std::move(account)] {
      const CVeloLog::AccountScope scope(account);
      body();
    });
  } catch (const boost::thread_resource_error&) {
    return {};
  }
}

void JoinJobThread(const boost::shared_ptr<boost::thread>& thread) {
  if (!thread || !thread->joinable()) return;
  if (thread->get_id() == boost::this_thread::get_id()) return;
  thread->join();
}
