#include "lib/host.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/commands.h"
#include "lib/settings_store.h"
#include "manifest/manifest.h"
#include "platform/environment.h"
#include "platform/idle.h"
#include "platform/network.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "shell/backend.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace taruss {

namespace {

constexpr std::string_view main_label = "main";

// Start-up hook: the window starts pinned on top whatever the settings say;
// the page applies the user's choice later. Each step's failure is ignored.
// The tray entry and the system's wake-up and network news start here too:
// the page hears of each as a host event and acts on it itself.
void on_startup() {
  tray_install();
  watch_resume([] { emit_event("power.resumed", nullptr); });
  watch_network_return([] { emit_event("network.available", nullptr); });
  const WindowOps& w = shell_window_ops();
  if (!w.exists(main_label)) return;
  (void)w.unminimize(main_label);
  (void)w.set_always_on_top(main_label, true);
  (void)w.show(main_label);
  (void)w.center(main_label);
  (void)w.focus(main_label);
}

// A later start of the program brings this window back instead of opening
// another; its command line and folder are not used.
void on_second_start(std::vector<std::string>, std::string) {
  const WindowOps& w = shell_window_ops();
  if (!w.exists(main_label)) return;
  (void)w.unminimize(main_label);
  (void)w.show(main_label);
  (void)w.center(main_label);
  (void)w.set_always_on_top(main_label, true);
  (void)w.focus(main_label);
}

}  // namespace

int run_host(int argc, char** argv) {
  // Before anything changes our environment: children get the user's.
  keep_start_environment();
  std::vector<std::string> args(argv, argv + argc);
  // WebKitWebDriver starts testing builds with --automation; release builds ignore it.
  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i) automation |= args[i] == "--automation";

  // Facilities in order. Single instance first, so that a second process
  // hands over and ends before anything else starts. Start at log-on, the link
  // opener and the updater keep no state of their own: the bridge reaches
  // them when the page calls.
  // The later start's news may come on a listener thread (Windows): the
  // window is worked only from its own thread.
  auto role = claim_single_instance(std::string(manifest::app_id), args, on_main_thread(SecondStartFn(on_second_start)));
  if (!role) {
    report_startup_failure(role.error());
    return 101;
  }
  if (*role == InstanceRole::handed_over) return 0;

  // The page's first service call goes to the stored address; the shell has
  // the connection opened while the page loads.
  auto stored = load_settings();
  static const CommandEnv env{.window = shell_window_ops(),
                              .restart = [] { restart_process(); },
                              .show_tray = tray_show,
                              .idle_ms = user_idle_ms,
                              .show_notification = notification_show,
                              .withdraw_notification = notification_withdraw};
  ShellConfig config{
      .argv = args,
      .dispatch = [](const std::string& command, const nlohmann::json& call_args,
                     ReplyFn reply) { dispatch_command(env, command, call_args, std::move(reply)); },
      .startup_hook = on_startup,
      // The assistant does not work on unattended after us, and a program
      // started next cannot begin a second run beside it.
      .exit_cleanup =
          [] {
            end_running_children();
            release_single_instance();
          },
      .automation = automation,
      .service_url = stored ? stored->api_base_url : std::string(),
  };
  // The manifest, the grant and the embedded page are compiled in: the
  // context is complete before the shell is built.
  if (auto opened = shell_init(argc, argv); !opened) {
    release_single_instance();
    report_startup_failure(opened.error());
    return 101;
  }
  int status = shell_run(std::move(config));
  // Worker threads (an update check, an assistant run) may still be under way.
  // Ending here, without static destructors and the libraries' exit handlers,
  // keeps them from racing a library's teardown (seen: OpenSSL torn down
  // while an update check was initialising it). Everything of ours is done.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace taruss
