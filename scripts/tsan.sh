#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (build/tsan) and runs them; a data
# race or lock-order report fails the test that caused it. Extra arguments go
# to ctest (for example -R TransferInfoDBManager). Without arguments it runs
# the tests of threaded code: the service start-up and control, the
# configuration, the console and service layer, the queues and file lists
# the transfer threads share, the job managers with their workers, schedule
# base, per-path locks and transfer-server requests, the upload file-list
# thread, schedule, sessions (plain, pre-signed and merged), resume and close
# retries, the
# file-removal thread, the state store, the tray link, the fake transfer
# server, the download file-list threads, the download schedules, the
# download sessions and their relay and pre-signed fetches, the slice
# notices, the file writer, whole download jobs, the speed check, the decrypt workers,
# the per-file download actions, the local HTTP server with its tray rows,
# file routes, resume list, speed check, watcher and account bounds, the local WebSocket server with
# its sessions, the activation manager with its command upload thread, the
# archive writer, the watchdog, the MFT reporter, message store and send
# queue, the retry scheduler with its loader, and the MFT manager with its
# senders and the fake MFT server, MFT delivery by velosvc across kills and
# a command upload's MFT reports, the dispatch-server link and its frame
# parser, in-process and through velosvc, the sessions' close wait, the
# compressed command list, the command uploads' notices and the notice
# receiver, the ECM folder requests, file-list threads, download manager, upload jobs and fake server, the
# relay file list manager and the relay slice notifier with a relayed upload,
# the remote command thread with its key store and directory monitors, the
# folder change notices and the real-time schedule watchers and manager, the page uploads' pictures and
# compressed page uploads, the transfers the tray runs (their hand-over, watcher and
# results) and the page's WebSocket transfer actions with the browser uploads,
# the fake UPnP gateway and the router port mapping, the connection,
# speed-check, pairing and agent-update commands, the page downloads the
# tray runs (over "/webpage" and from Chromium, across a kill of velosvc)
# and the background writer of their file and slice rows, what one account
# may use beside the others (its files, page jobs, trays, schedules and log
# budget, also as a desktop account; its lanes, parked requests and bodies
# under pressure) and uploads ending on a hostile answer,
# a stop or a restart
# (extend the pattern when a subsystem adds threaded code).
# VELO_TSAN_TARGETS limits the build to the named targets (for example
# "store_tests").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
threaded='VelosvcConfig|IdleConnections|AccountConnections|SendLogTransferManager|WebsocketTrayClient|TrayAnswerDispatch|PageRequests|TrayQueries|HostConf|ServiceStartup|ResetTransferDataOnce|ServicePrograms|ServiceControl|Console|ProcessSignals|BlockingQueue|TransferItemQueue|AdditionFileInfoQueue|FileInfoList\.|RemoveFilesThread|TransferInfoDBManager|PerTransferFiles|StoreCleanup|SliceStore|SendRelaySliceStore|VirtualFileStore|DomainResumeStore|LastFolderStore|DownloadResumeStore|TransferManager|WorkerThreads|ScheduleBase|NamedMutex|TransferRequestTest|FakeTransferServer|CreateUploadFileInfoThread|UploadSchedule|UploadSession|UploadCloseRetry|UploadResume|HostileResumeUploadJob|PresignedUpload|MergeUpload|UploadManager|UploadFileEncryption|AdapterAddressSet|SpeedCheck|CreateDownloadFileInfoThread|GetDownloadSliceInfoThread|DownloadSchedule|DownloadTransferThread|RelayPresignedFetch|DownloadActionThread|DownloadSliceSchedule|DownloadManager|FileWriteThread|DecryptThread|DownloadFileActions|LocalServer\.|ServerTray|ServerParkedRequest|ResponseRoute|ActivateUpload|PlainList\.|RetryCancel\.|SocketError\.|WebsocketServer|WebsocketSession|WebsocketTrayActions|HostileServerDownloadJob|WebpageTrayRows|GetRoutes|LanAddress|ResumeList|SpeedCheckRoute|ChromiumDialog|Zip64ArchiveWriter|WatchdogRound|VelomgrProgram|MFTReporter|MFTInfoQueue|MFTInfoDBManager|RetryScheduler|RetryRelaunch|RetryAtServiceStart|MFTManager|MFTDeliveryAcrossKill|ActivateMftReports|WebpageUploadTest|WebpageUploadListTest|WebpageUploadSpeed|FakeMftServer|DispatchLink|DispatchService|SessionCloseWait|SailsFrame|ActivateCompressedList|ActivateNotices|NoticeReceiver|DownloadBufferWait|EcmFolderRequests|CreateKarmoECMUploadFileInfoThread|CreateKarmoECMDownloadFileInfoThread|KarmoECMDownloadManager|KarmoECMUploadJob|FakeEcmServer|RelayFileListManager|SendRelayFileSliceTest|RelayedUpload|RemoteCommandTest|ExecuteCommandTable|DirectoryMonitorTest|WebpageImage|ImageVariantsTest|TrayTransferResult|TrayTransferRun|WebpageUploadTray|WebsocketTransferActions|ChromiumUpload|DirectoryNotices|RealTimeSchedule|FakeIgd|PortMapping|RemoteConnectCommands|RemoteAgentCommands|WebpageDownloadTrayRun|ChromiumDownload|DownloadStoreQueue|AccountFilesTest|PageJobOwner|TrayAccounts|DesktopAccountTray|TrayLaunchFailure|ScheduleAccountsService|VeloLogBudget|AccountLogBounds|AnswerBoundsUploadJob|AnswerBoundsAndStop|WebpageUploadRestart|PageJobBounds|AccountPageJobs|JobResourcePlan|AccountLanes|AccountWaits|AccountPressure'
[ "$#" -gt 0 ] || set -- -R "$threaded"
build="$("$here/scripts/setup.sh" tsan "$here/build/tsan" | tail -n 1)"
targets=()
for t in ${VELO_TSAN_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"
# Kernels with many random address bits break ThreadSanitizer's memory
# layout; running without address randomisation avoids that.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
(cd "$build" && "${run[@]}" ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@")
