#pragma once
// The velotray stand-in's download runner: it runs the downloads the
// service hands over with "transferStart" (a page's, transferType 4, into
// its "downloadPath"; a command's, transferType 2, into its "rootpath")
// with the agent's own download job (CActivateDownloadTransferThread: its
// options, file list, naming, persistence and job manager), in this
// process and with this user's rights. Its transfer state store lies in
// the user's own state folder ($XDG_STATE_HOME/velotray, else
// ~/.local/state/velotray; 0700), so a start for an id whose rows are
// stored resumes from the stored slices. The store's protected columns are
// keyed with a secret of the tray's own (keys/record.key there, 0600, made
// on first use), never the service's.
//
// A download is recorded or it does not run: a hand-over that finds the
// store unable to open, its secret unavailable or the store not writable is
// refused ("false", which the page reads as "Error"), and a run whose rows
// cannot be written stops with an error. Each such failure is written to
// the tray's own ERROR log (Logs/ in the state folder).
//
// It answers "downloadState" from the job's progress ("false" for a
// transfer it does not know, which the service reads as no answer), takes
// "transferPause", "transferCancel" and "addDownloadFiles" for its jobs,
// and posts the results to the service's "/trayTransferResult":
// "resultStart" when the job starts, "resultCompleted", "resultCancel" or
// "resultError" at its end, then "eraseTransferThread". A post that finds
// no server is tried again each second for a minute, in order.
//
// Threads: Answer, Shutdown and the posts run on the I/O context's thread;
// the jobs run on their own workers and managers, whose notices reach the
// runner under its lock and go on to the I/O thread by post. The lock
// guards jobs_ and finished_ and is never held while a job is stopped,
// joined or released.
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <rapidjson/document.h>

#include "programs/velotray/FormPost.h"
#include "programs/velotray/TrayLog.h"

namespace velotray {

class TrayDownloadJob;

// What the page reads of a job: its state number (0 Ready, 1 Transferring,
// 2 Complete, 3 Cancel, 4 Pause, 5 Error) and its progress.
struct DownloadProgress {
  int state = 0;
  uint64_t transferBytes = 0;
  uint64_t totalBytes = 0;
  uint64_t speed = 0;
  int totalFileCount = 0;
  int completedFileCount = 0;
};

class DownloadRunner {
 public:
  // stateFolder: where the store and its secret lie (UserStateFolder, or a
  // script's own); empty when there is none (every hand-over is refused).
  DownloadRunner(boost::asio::io_context& io, TrayLog& log, unsigned short httpPort, std::string stateFolder);
  // Shutdown, if it has not run.
  ~DownloadRunner();
  DownloadRunner(const DownloadRunner&) = delete;
  DownloadRunner& operator=(const DownloadRunner&) = delete;

  // The state folder of this user: $XDG_STATE_HOME/velotray, else
  // $HOME/.local/state/velotray; empty when neither is an absolute path.
  static std::string UserStateFolder();
  // Makes the state folder (owner only) and the folders above it that are
  // missing; false with a message when it is not a folder of this user's.
  static bool PrepareStateFolder(const std::string& folder, std::string* error);
  // The service's secret, handed over at this tray's first start after the
  // upgrade (store/OlderTrayStore.h): the store of the older layout is
  // read with it once when it opens, and keyed again with the tray's own.
  void TakeHandedSecret(std::string text);
  // Makes the state folder, the store's secret (SetInstallSecretFolder is
  // the state folder) and opens the transfer state store in it, once;
  // false with a message when that fails. The program opens it as its loop
  // starts, so that a hand-over does not wait for it; a hand-over that
  // finds it not open tries again, and one that finds it shut is refused.
  bool OpenStore(std::string* error);
  // Whether the store takes a write now; false with a message when not.
  bool StoreWritable(std::string* error);
  // A job's rows could not be written (its own thread).
  void OnStoreFailed(const std::string& transferId);

  // The answer to a request of the service, or none when the runner does
  // not take it (an action or a transfer kind it does not run, a pause or
  // cancel of a transfer it does not know): the script's answer stands
  // then.
  std::optional<std::string> Answer(const std::string& action, const rapidjson::Document& request);

  // Stops every running job as a pause and joins it, so that the next
  // start resumes; then closes the store. On the I/O thread, or after it
  // has stopped.
  void Shutdown();

  // ---- the jobs' notices (their own threads) ----
  void OnJobStarted(const std::string& transferId);
  void OnJobErased(const std::string& transferId);

 private:
  struct Finished {
    int transferType = 0;
    std::string controlId;
    DownloadProgress progress;
    std::string resultText;
  };

  std::string Start(const rapidjson::Document& request);
  std::string State(const std::string& transferId);
  // The job's state number and progress now.
  static DownloadProgress Progress(TrayDownloadJob& job);
  // The page's state answer text for the progress.
  static std::string StateText(const std::string& transferId, const std::string& controlId,
                               const DownloadProgress& progress);
  std::string Pause(const boost::shared_ptr<TrayDownloadJob>& job);
  std::string Cancel(const boost::shared_ptr<TrayDownloadJob>& job);
  std::string AddFiles(const boost::shared_ptr<TrayDownloadJob>& job, const rapidjson::Document& request);
  boost::shared_ptr<TrayDownloadJob> FindJob(const std::string& transferId);
  // Takes an ended job out, posts its result and the erase, and releases
  // it (I/O thread).
  void Finish(const std::string& transferId);
  void PostResults(const std::string& transferId, const Finished& finished);
  void PostStart(const std::string& transferId);
  // The line in the tray's ERROR log and in its record of a store failure.
  void LogStoreFailure(const std::string& transferId, const std::string& why);
  // When the service's secret was handed over and the state folder holds
  // an older layout's store: the secret is used for the store's reads
  // (true). The handed text is wiped either way.
  bool UseHandedSecret();
  // Keys the opened store again with the tray's own secret.
  void CarryOverStore();
  // The posts go one after another; a post that reaches no server waits a
  // second and goes again, for a minute.
  void QueuePost(FormFields fields);
  void SendNextPost(int attempt);

  boost::asio::io_context& io_;
  TrayLog& log_;
  const unsigned short httpPort_;
  const std::string stateFolder_;
  bool storeOpen_ = false;  // I/O thread
  std::string handedSecret_;  // I/O thread; wiped once used
  bool shutDown_ = false;   // I/O thread

  std::mutex lock_;
  std::map<std::string, boost::shared_ptr<TrayDownloadJob>> jobs_;  // lock_
  std::map<std::string, Finished> finished_;                        // lock_

  std::deque<FormFields> posts_;  // I/O thread
  bool posting_ = false;          // I/O thread
};

}  // namespace velotray
