/*
 * Sends method calls on the user's D-Bus session bus: a desktop notification, a request to show
 * files in the file manager, and a read of the notification server's Inhibited property. Each call
 * opens its own bus connection and message through RAII wrappers. It stops at the first failing
 * sd-bus step and returns 0 or a positive errno value.
 */
#include "vlplatform/sessionbus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vl::sessionbus {

namespace {

// Each blocking call waits at most five seconds for its reply.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
  int Open() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a session bus address the call fails with ENOENT before sd-bus is asked.
    if (!address || !*address) return ENOENT;
    int r = sd_bus_open_user(&bus);
    // sd-bus returns negative errno values; they are flipped to positive here.
    return r < 0 ? -r : 0;
  }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

// Sends the call and waits for its answer; 0 or an errno value.
int Call(Bus& b, sd_bus_message* m) {
  Message reply;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call(b.bus, m, kCallTimeoutUsec, &err, &reply.m);
  sd_bus_error_free(&err);
  return r < 0 ? -r : 0;
}

}  // namespace

int Notify(const std::string& appName, const std::string& summary, const std::string& body) {
  Bus b;
  if (int e = b.Open()) return e;
  Message m;
  int r = sd_bus_message_new_method_call(b.bus, &m.m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  // The arguments are the application name, replaces id 0, an empty icon, then summary and body.
  // No actions, no hints and a timeout of -1 follow.
  if (r >= 0) r = sd_bus_message_append(m.m, "susss", appName.c_str(), 0u, "", summary.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(m.m, "as", 0);
  if (r >= 0) r = sd_bus_message_append(m.m, "a{sv}", 0);
  if (r >= 0) r = sd_bus_message_append(m.m, "i", -1);
  return r < 0 ? -r : Call(b, m.m);
}

int ShowItems(const std::vector<std::string>& paths) {
  Bus b;
  if (int e = b.Open()) return e;
  Message m;
  int r = sd_bus_message_new_method_call(b.bus, &m.m, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems");
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "s");
  // Each path is sent as a file URI. Once r fails, the remaining appends are skipped.
  for (const std::string& p : paths)
    if (r >= 0) r = sd_bus_message_append(m.m, "s", FileUri(p).c_str());
  if (r >= 0) r = sd_bus_message_close_container(m.m);
  // A trailing empty string follows the array as the method's second argument.
  if (r >= 0) r = sd_bus_message_append(m.m, "s", "");
  return r < 0 ? -r : Call(b, m.m);
}

int NotificationsInhibited(bool& inhibited) {
  inhibited = false;
  Bus b;
  if (int e = b.Open()) return e;
  Message m;
  int r = sd_bus_message_new_method_call(b.bus, &m.m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.DBus.Properties", "Get");
  // Auto-start is off, so asking does not launch a notification server. With no server running the
  // call fails and inhibited stays false.
  if (r >= 0) r = sd_bus_message_set_auto_start(m.m, 0);
  if (r >= 0) r = sd_bus_message_append(m.m, "ss", "org.freedesktop.Notifications", "Inhibited");
  if (r < 0) return -r;
  Message reply;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  r = sd_bus_call(b.bus, m.m, kCallTimeoutUsec, &err, &reply.m);
  sd_bus_error_free(&err);
  int value = 0;
  // The property arrives as a variant holding a boolean.
  if (r >= 0) r = sd_bus_message_read(reply.m, "v", "b", &value);
  if (r < 0) return -r;
  inhibited = value != 0;
  return 0;
}

std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminator.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

}  // namespace vl::sessionbus
