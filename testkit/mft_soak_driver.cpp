// Queues MFT messages on the agent root of $VELOTRA_ROOT from a process of
// its own, the way page-driven jobs store them, for the delivery tests that
// kill velosvc while it sends: the messages go into the store through the
// MFT manager's InsertMFTInfo, and velosvc's senders deliver them.
//
//   mft_soak_driver queue --url URL --log FILE [--seed N] [--transfers T]
//                         [--events E] [--from A] [--to B] [--pace-max-ms M]
//   mft_soak_driver settle --url URL [--transfers T]
//
// "queue" stores the plan's events A to B-1 (default all). The plan, drawn
// from the seed, spreads E events over T transfers "soak-0" ... (each
// transfer's last event a completion status, the others transfer statuses)
// so that the transfers run side by side and end one after the other. Each
// event is a transfer status whose TransferBytes is its number in the plan.
// Once InsertMFTInfo returned true, the line "<transferId> <number>" is
// appended to the log FILE (flushed): the queue order the tests compare
// with what the MFT server got. Between events it waits a drawn 0 to M ms
// (default 0), so a run spreads over the service's restarts.
//
// A job stores its transfer's settings again whenever it finds no sender of
// its own (the poller deletes the settings of a transfer without stored
// messages). From outside velosvc no sender can be seen, so "queue" stores a
// transfer's settings after each event whenever they are missing, and
// "settle", run while velosvc is down, stores them for every transfer that
// still has messages but no settings (the settings of a transfer whose last
// message was stored while the poller deleted its settings).
//
// Exit status: 0 done, 1 a store operation failed, 2 bad arguments.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "notify/MFTManager.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/MFTTransferInfo.h"

namespace {

struct Options {
  std::string mode;
  std::string url;
  std::string logPath;
  unsigned seed = 1;
  int transfers = 8;
  int events = 1000;
  int from = 0;
  int to = -1;
  int paceMaxMs = 0;
};

std::string TransferName(int transfer) { return "soak-" + std::to_string(transfer); }

// The transfer of each event number. Transfer t's events get random places
// in a window starting at t/2 of the way and as wide as half the plan, so
// neighbours overlap and the transfers end in turn; the first T events are
// each transfer's first, so every transfer has a message from the start.
std::vector<int> Plan(const Options& o) {
  std::mt19937 random(o.seed);
  std::vector<std::pair<double, int>> keyed;
  const int perTransfer = o.events / o.transfers;
  for (int t = 0; t < o.transfers; ++t) {
    const int count = perTransfer + (t < o.events % o.transfers ? 1 : 0);
    const double start = static_cast<double>(t) / (2.0 * o.transfers);
    std::uniform_real_distribution<double> place(start, start + 0.5);
    for (int j = 1; j < count; ++j) keyed.emplace_back(place(random), t);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<int> plan;
  for (int t = 0; t < o.transfers; ++t) plan.push_back(t);
  for (const auto& [key, t] : keyed) plan.push_back(t);
  return plan;
}

boost::shared_ptr<CPropertyDataBase> Settings(const std::string& url) {
  auto settings = boost::make_shared<CPropertyDataBase>();
  settings->MFTServerURL = Utf8ToWide(url);
  settings->userAgent = "mft_soak_driver";
  settings->origin = "http://127.0.0.1";
  settings->socketTimeoutSecond = 10;
  return settings;
}

// The store's answer, asked again for a while when it is busy: velosvc
// writes the same files.
template <class Operation>
bool Retried(Operation operation) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (operation()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool EnsureSettings(CMFTManager& manager, const std::string& transferId, const std::string& url) {
  if (manager.GetStore().SelectPropertyData(transferId)) return true;
  return Retried([&] { return manager.SavePropertyData(false, transferId, Settings(url)); });
}

int Queue(const Options& o, CMFTManager& manager) {
  const std::vector<int> plan = Plan(o);
  std::map<int, int> lastOf;  // transfer -> its last event number
  for (int i = 0; i < static_cast<int>(plan.size()); ++i) lastOf[plan[i]] = i;
  std::map<int, int> indexInTransfer;
  std::vector<int> countBefore(plan.size());
  for (int i = 0; i < static_cast<int>(plan.size()); ++i) countBefore[i] = indexInTransfer[plan[i]]++;

  std::ofstream log(o.logPath, std::ios::app);
  if (!log) {
    std::cerr << "mft_soak_driver: cannot write " << o.logPath << "\n";
    return 1;
  }
  std::mt19937 random(o.seed ^ 0x5eed5eedu ^ static_cast<unsigned>(o.from));
  std::uniform_int_distribution<int> pace(0, o.paceMaxMs);
  const int to = o.to < 0 ? static_cast<int>(plan.size()) : std::min<int>(o.to, static_cast<int>(plan.size()));
  for (int i = o.from; i < to; ++i) {
    const int t = plan[i];
    const std::string id = TransferName(t);
    const bool last = lastOf[t] == i;
    auto message = boost::make_shared<CMFTTransferStatusInfo>(true);
    message->transferId = id;
    message->action = last ? MFT_ACTION_TRANSFER_COMPLETE : MFT_ACTION_TRANSFER_STATUS;
    message->transferStatus = last ? CMFTTransferStatusInfo::kComplete : CMFTTransferStatusInfo::kTransferring;
    message->transferBytes = static_cast<uint64_t>(i);
    message->totalBytes = plan.size();
    message->transferPercent = last ? 100 : countBefore[i] * 100 / indexInTransfer[t];
    message->WriteJson();
    if (!Retried([&] { return manager.InsertMFTInfo(message); })) {
      std::cerr << "mft_soak_driver: event " << i << " could not be stored\n";
      return 1;
    }
    log << id << ' ' << i << std::endl;
    if (!EnsureSettings(manager, id, o.url)) {
      std::cerr << "mft_soak_driver: the settings of " << id << " could not be stored\n";
      return 1;
    }
    if (o.paceMaxMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace(random)));
  }
  return 0;
}

int Settle(const Options& o, CMFTManager& manager) {
  for (int t = 0; t < o.transfers; ++t) {
    const std::string id = TransferName(t);
    if (manager.GetMFTInfoCount(id) > 0 && !EnsureSettings(manager, id, o.url)) {
      std::cerr << "mft_soak_driver: the settings of " << id << " could not be stored\n";
      return 1;
    }
  }
  return 0;
}

bool Parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    try {
      if (arg == "--url") o.url = value;
      else if (arg == "--log") o.logPath = value;
      else if (arg == "--seed") o.seed = static_cast<unsigned>(std::stoul(value));
      else if (arg == "--transfers") o.transfers = std::stoi(value);
      else if (arg == "--events") o.events = std::stoi(value);
      else if (arg == "--from") o.from = std::stoi(value);
      else if (arg == "--to") o.to = std::stoi(value);
      else if (arg == "--pace-max-ms") o.paceMaxMs = std::stoi(value);
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  if (o.url.empty() || o.transfers < 1 || o.events < o.transfers || o.from < 0 || o.paceMaxMs < 0) return false;
  return o.mode == "settle" || (o.mode == "queue" && !o.logPath.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::cerr << "usage: mft_soak_driver queue --url URL --log FILE [--seed N] [--transfers T] [--events E]"
                 " [--from A] [--to B] [--pace-max-ms M]\n"
                 "       mft_soak_driver settle --url URL [--transfers T]\n";
    return 2;
  }
  const auto config = CVelosvcConfig::GetInstance();
  if (!config->Parse()) {
    std::cerr << "mft_soak_driver: the agent settings cannot be read\n";
    return 2;
  }
  int result = 0;
  {
    const auto manager = CMFTManager::GetInstance();
    result = options.mode == "queue" ? Queue(options, *manager) : Settle(options, *manager);
  }
  CMFTManager::ReleaseInstance();
  return result;
}
