// vlrdpshadow: an RDP server that shares the X display of $DISPLAY (FreeRDP's shadow
// server with its X11 subsystem) and relays the VLCHNL channel of every connected peer to
// the host (libvlchnlrelay). Its command line is the shadow server's (/port:, /bind-address:,
// -auth, /sec:...) and /vlchnl-echo, which answers every channel read from inside this
// process instead of relaying it (the bare channel, for measurements). Once it listens it
// prints "vlrdpshadow: listening on port N".
#include <freerdp/server/shadow.h>
#include <winpr/cmdline.h>
#include <winpr/synch.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "vlchnlrelay/vlchnlrelay.h"

namespace {
std::mutex g_lock;
std::map<rdpShadowClient*, vlchnl_relay*> g_relays;
pfnShadowClientConnect g_connect = nullptr;
pfnShadowClientDisconnect g_disconnect = nullptr;
bool g_echo = false;

BOOL ClientConnect(rdpShadowSubsystem* subsystem, rdpShadowClient* client) {
  if (g_connect && !g_connect(subsystem, client)) return FALSE;
  vlchnl_relay* relay = nullptr;
  HRESULT hr = g_echo ? vlchnl_relay_attach_echo(client->vcm, &relay) : vlchnl_relay_attach(client->vcm, nullptr, &relay);
  if (hr == S_OK) {
    std::lock_guard<std::mutex> g(g_lock);
    g_relays[client] = relay;
  } else {
    std::fprintf(stderr, "vlrdpshadow: no channel relay for this peer (0x%08X)\n", static_cast<unsigned>(hr));
  }
  return TRUE;
}

void ClientDisconnect(rdpShadowSubsystem* subsystem, rdpShadowClient* client) {
  vlchnl_relay* relay = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_relays.find(client);
    if (it != g_relays.end()) {
      relay = it->second;
      g_relays.erase(it);
    }
  }
  vlchnl_relay_detach(relay);
  if (g_disconnect) g_disconnect(subsystem, client);
}
}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/vlchnl-echo") == 0)
      g_echo = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  shadow_subsystem_set_entry_builtin(nullptr);
  rdpShadowServer* server = shadow_server_new();
  if (!server) return 1;
  int rc = 1;
  int status = shadow_server_parse_command_line(server, argc, argv);
  if (shadow_server_command_line_status_print(server, argc, argv, status) < 0) {
    // Help or version printed: 0; a wrong argument: 2.
    rc = status <= COMMAND_LINE_STATUS_PRINT && status >= COMMAND_LINE_STATUS_PRINT_LAST ? 0 : 2;
  } else if (shadow_server_init(server) < 0 || !server->subsystem) {
    std::fprintf(stderr, "vlrdpshadow: the server cannot start (is $DISPLAY an X server?)\n");
  } else {
    g_connect = server->subsystem->ClientConnect;
    g_disconnect = server->subsystem->ClientDisconnect;
    server->subsystem->ClientConnect = ClientConnect;
    server->subsystem->ClientDisconnect = ClientDisconnect;
    if (shadow_server_start(server) < 0) {
      std::fprintf(stderr, "vlrdpshadow: cannot listen\n");
    } else {
      std::printf("vlrdpshadow: listening on port %u\n", static_cast<unsigned>(server->port));
      std::fflush(stdout);
      WaitForSingleObject(server->thread, INFINITE);
      rc = 0;
    }
    shadow_server_uninit(server);
  }
  shadow_server_free(server);
  return rc;
}
