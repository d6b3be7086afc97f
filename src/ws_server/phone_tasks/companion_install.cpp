/*
 * Installs the companion app from a backend grant. install_companion requests a grant, checks the
 * UDID, downloads the package to the grant path, then starts install_ipa through the held phone
 * and waits for its end. install_ipa runs ideviceinstaller with progress, reports the outcome to
 * the grant, removes the package and posts one result frame; a guard removes the package if the
 * task unwinds first. install_app_body wraps this in the phone's hold and reports failures once
 * the hold is released; the two task entry points start it as a dashboard_install phone task, one
 * returning once started, one waiting.
 */
#include "ws_server/phone_tasks/companion_install.hpp"

#include <boost/asio/post.hpp>

#include <filesystem>

#include "companion_grant/client.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ios/installer/install.hpp"
#include "ws_server/protocol.hpp"

namespace zavrik_agent::ws_server {
namespace {

// Removes the package if the install task unwinds before its own removal step (an abort
// when the phone goes away). A destructor must not wait: the removal goes to the pool.
struct remove_package_on_unwind {
  std::string path;
  // Set by install_ipa only after its own removal has returned, so the destructor then does
  // nothing.
  bool done = false;
  ~remove_package_on_unwind() {
    if (done) return;
    // The path is moved into the job. The error_code overload of remove reports failure without
    // throwing, and the error is ignored.
    asio::post(core::blocking_pool(), [p = std::move(path)] {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    });
  }
};

}  // namespace

void send_install_progress(const std::string& udid, const core::FrameSender& sender, float progress) {
  offer_frame(sender, install_progress_frame(udid, progress));
}

awaitable<core::outcome<std::string>> install_ipa(phone_reporter report, install_request request,
                                                  std::string grant_id, std::filesystem::path package_path) {
  const std::string& udid = request.udid;
  const std::string& bundle_id = request.bundle_id;
  // This one converted string is given to the installer, the guard and the removal, so all three
  // act on the same file.
  const std::string ipa_path = core::lossy_utf8(package_path.string());
  // Armed before the installer starts, so an abort at any later suspension still removes the file.
  remove_package_on_unwind package{ipa_path};
  auto run = co_await ios::installer::run_ideviceinstaller(
      udid, ipa_path, [&](float fraction) { report.offer(install_progress_frame(udid, fraction)); }, report.tools());

  // The installer's failure, or its absence, is passed to the backend before the package is
  // removed; the returned value is discarded.
  co_await companion_grant::complete_grant(report.backend_base_url(), report.token(), std::move(grant_id),
                                           run.failure, report.timing().backend);

  co_await core::run_blocking([path = ipa_path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
  package.done = true;

  // On failure the frame's text names the bundle and the tool's failure; on success it is the
  // tool's own log.
  std::string logs = run.failure ? "Installazione automatica fallita per " + bundle_id + ": " + *run.failure : run.logs;
  // Its starter waits for this task holding the phone's permit, so the frame does not wait for
  // room: it takes its place in line. A writer that has ended drops it; the outcome stands.
  report.post(install_result_frame(udid, run.failure, logs, run.duration_ms));
  if (run.failure) co_return core::fail(std::move(*run.failure));
  // The log was copied into logs above, so moving it out here leaves the frame's text intact.
  co_return std::move(run.logs);
}

awaitable<core::outcome<void>> install_companion(const held_phone& held, install_request request) {
  // A copy, because request is moved into install_ipa further down.
  const std::string udid = request.udid;
  const std::string& backend_base_url = held.backend_base_url();
  held.post(install_started_frame(udid));
  // The started frame has already gone out at this point; the failure returns before any backend
  // request.
  if (backend_base_url.empty()) {
    co_return core::fail("BACKEND_BASE_URL non configurato — impossibile autorizzare l'install per questo device");
  }
  auto grant = co_await companion_grant::request_grant(backend_base_url, held.token(), udid, request.bundle_id,
                                                       request.ios_version, request.device_model,
                                                       held.timing().backend);
  if (!grant) co_return grant.take_failure();
  // The UDID names a folder: checked before it goes into a path.
  if (!companion_grant::is_valid_grant_udid(udid)) {
    co_return core::fail("UDID non valido (caratteri non ammessi): " + companion_grant::quoted_udid(udid));
  }
  auto ipa_path = companion_grant::grant_ipa_path(udid);
  // Copied before the grant is moved into the download, which leaves it unusable.
  std::string grant_id = grant->id;
  auto downloaded = co_await companion_grant::download_grant_ipa(backend_base_url, held.token(), std::move(*grant),
                                                                 ipa_path, held.timing().max_ipa_bytes,
                                                                 held.timing().backend);
  if (!downloaded) co_return downloaded.take_failure();

  auto end = co_await held.start_install(install_ipa(held.reporter(), std::move(request), grant_id, ipa_path),
                                         "install_ipa");
  // The outer outcome tells whether the task ended normally; the inner one is install_ipa's own
  // result.
  auto ended = co_await end.wait();
  if (!ended) co_return core::fail("install task terminato in modo anomalo: " + ended.error());
  if (!*ended) co_return ended->take_failure();
  co_return core::outcome<void>{};
}

namespace {

awaitable<void> install_app_body(phone_work work, install_request request) {
  const std::string udid = request.udid;
  core::outcome<void> installed;
  {
    auto held = co_await work.hold();
    // Without the hold nothing is installed and nothing is reported.
    if (!held) co_return;
    // The enclosing block ends the hold's lifetime, releasing the phone before the error frame
    // waits for room.
    installed = co_await install_companion(*held, std::move(request));
  }
  // Reported once the phone is released: a dashboard that does not read must not keep it.
  if (!installed) co_await work.queue(install_error_frame(udid, installed.error()));
}

}  // namespace

awaitable<void> start_install_app_task(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                       install_request request) {
  // Copied first because argument evaluation order is unspecified, and request is moved within the
  // same call.
  std::string udid = request.udid;
  (void)co_await start_phone_task(phone_task_kind::dashboard_install, conn, std::move(slot), std::move(udid),
                                  "install_app_task", install_app_body, std::move(request));
}

awaitable<void> install_app_task(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                 install_request request) {
  std::string udid = request.udid;
  co_await run_phone_task(phone_task_kind::dashboard_install, std::move(conn), std::move(slot), std::move(udid),
                          "install_app_task", install_app_body, std::move(request));
}

}  // namespace zavrik_agent::ws_server
