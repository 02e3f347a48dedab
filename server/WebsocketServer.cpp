#include "server/WebsocketServer.h"

#include <cstdio>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/VeloSingleton.h"
#include "server/MongooseSetting.h"
#include "server/ServerCertificate.h"
#include "server/WebsocketServerCore.h"
#include "server/WebsocketUpgrade.h"
#include "service/ComponentLog.h"

namespace net = boost::asio;

namespace {

// The TLS side: TLS 1.2, no client certificate asked, the library's
// workarounds, the local servers' certificate and key. Without a usable
// pair TLS handshakes fail and plain connections still serve.
void SetUpTls(net::ssl::context& tls) {
  tls.set_options(net::ssl::context::default_workarounds);
  tls.set_verify_mode(net::ssl::verify_none);
  std::string certificate, key;
  if (!LoadServerCertificate(certificate, key)) return;
  boost::system::error_code error;
  tls.use_certificate_chain(net::buffer(certificate), error);
  if (!error) tls.use_private_key(net::buffer(key), net::ssl::context::pem, error);
  if (error) std::fprintf(stderr, "tls: %s\n", error.message().c_str());
}

// Runs the I/O context until it is stopped. An exception that escapes a
// handler is written to standard output and the thread serves on: it ended
// only the connection whose handler threw.
void Serve(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      const std::string text = boost::current_exception_diagnostic_information() + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
}

}  // namespace

boost::shared_ptr<CWebsocketServer> CWebsocketServer::GetInstance() {
  bool created = false;
  boost::shared_ptr<CWebsocketServer> instance = CVeloSingleton<CWebsocketServer>::Get(&created);
  if (created) WriteComponentLog(L"CWebsocketServer::GetInstance created\r\n");
  return instance;
}

void CWebsocketServer::ReleaseInstance() {
  const boost::shared_ptr<CWebsocketServer> released = CVeloSingleton<CWebsocketServer>::Release();
  if (!released) return;
  released->Stop();
  WriteComponentLog(L"CWebsocketServer::ReleaseInstance\r\n");
}

CWebsocketServer::~CWebsocketServer() { Stop(); }

void CWebsocketServer::Start(const std::string& serverConfPath) {
  if (serverThread_) return;
  // The port is the base settings' key; the page origins come with the
  // local HTTP server's settings, the same list for both servers.
  CMongooseSetting settings;
  settings.CMongooseSettingBase::LoadFromFile(serverConfPath);
  settings.LoadFromFile(serverConfPath);
  const int configured = settings.websocketServerPort;
  port = configured >= 0 && configured <= 0xFFFF ? configured : kDefaultPort;

  const int ioThreads = CWebsocketServerCore::IoThreadCount();
  core_ = boost::make_shared<CWebsocketServerCore>(settings.allowedOrigins, ioThreads, true);
  SetUpTls(core_->tls);
  const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  listener_ = boost::make_shared<CListener>(core_, endpoint);
  if (listener_->Listening()) port = listener_->Port();
  listener_->Run();
  serverThread_ = std::make_unique<boost::thread>([this] { Run(); });
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CWebsocketServer::Start %d\r\n") % port).str();
  });
}

bool CWebsocketServer::Listening() const { return listener_ && listener_->Listening(); }

const CAccountConnections* CWebsocketServer::Accounts() const { return core_ ? &core_->accounts : nullptr; }

const CAccountLanes* CWebsocketServer::Lanes() const { return core_ ? core_->Lanes() : nullptr; }

namespace {

// Every context of the core.
std::vector<net::io_context*> AllContexts(CWebsocketServerCore& core) {
  std::vector<net::io_context*> all;
  for (int i = 0; i < core.ContextCount(); ++i) all.push_back(&core.Context(i));
  return all;
}

}  // namespace

void CWebsocketServer::Run() {
  // The threads serve until the stop, with or without a listener: the
  // server thread the first I/O context, a worker each of the others.
  const std::vector<net::io_context*> all = AllContexts(*core_);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  work.reserve(all.size());
  for (net::io_context* io : all) work.push_back(net::make_work_guard(*io));
  std::vector<boost::thread> workers;
  workers.reserve(static_cast<std::size_t>(core_->ContextCount()));
  for (int i = 1; i < core_->ContextCount(); ++i) workers.emplace_back([io = &core_->Context(i)] { Serve(*io); });
  Serve(core_->io);
  for (boost::thread& worker : workers) worker.join();
}

void CWebsocketServer::Stop() {
  if (!serverThread_) return;
  const std::vector<net::io_context*> all = AllContexts(*core_);
  for (net::io_context* io : all) io->stop();
  serverThread_->join();
  serverThread_.reset();
  // No thread runs a context now: closing the listening socket and every
  // connection touches no stream in use. The handlers that this makes due
  // run here until none is left, so that they let go of their connections
  // (a tray message still waiting is dropped: the core is stopping).
  listener_->Close();
  core_->CloseAll();
  // The messages still waiting on a lane are dropped (their pages are
  // gone); those running end within their tray exchange's bound.
  if (core_->Lanes() != nullptr) core_->Lanes()->Stop();
  for (net::io_context* io : all) io->restart();
  for (bool ran = true; ran;) {
    ran = false;
    for (net::io_context* io : all) ran = io->poll() != 0 || ran;
  }
  listener_.reset();
  core_.reset();
}
