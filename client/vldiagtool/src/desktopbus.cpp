/*
 * Each call opens its own user bus connection, makes one method call with a five-second timeout
 * and closes the connection on return; true only when the call got a reply without error. Opening
 * is refused when DBUS_SESSION_BUS_ADDRESS is unset or empty. FileUri percent-encodes the path
 * handed to ShowItems.
 */
#include "desktopbus.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>

namespace vldiag {

namespace {

constexpr uint64_t kCallTimeoutUsec = 5'000'000;

struct Bus {
  sd_bus* bus = nullptr;
  // sd_bus_flush_close_unref accepts a null bus, so a failed Open needs no extra check.
  ~Bus() { sd_bus_flush_close_unref(bus); }
  bool Open() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;  // no session: no autostarted bus either
    return sd_bus_open_user(&bus) >= 0;
  }
};

}  // namespace

bool NotifyDesktop(const std::string& summary, const std::string& body) {
  Bus b;
  if (!b.Open()) return false;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(b.bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  // Notify's arguments in order: application name, replaces id 0 for a new notification, empty
  // icon, summary and body, then empty actions and hints, and -1 for the server's default expiry.
  if (r >= 0) r = sd_bus_message_append(m, "susss", "vldiagtool", 0u, "", summary.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
  if (r >= 0) r = sd_bus_message_append(m, "i", -1);
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(b.bus, m, kCallTimeoutUsec, &err, &reply);
  // Each step runs only while r is non-negative, so the first failure skips the rest while the
  // error and both messages are still released; unref accepts null.
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return r >= 0;
}

std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      // Each byte is escaped on its own: a space becomes %20, and a UTF-8 character stays as its
      // encoded bytes, "é" giving %C3%A9.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

bool ShowInFileManager(const std::string& path) {
  Bus b;
  if (!b.Open()) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::string uri = FileUri(path);
  // ShowItems takes a list of URIs, here one, and a startup id, left empty.
  int r = sd_bus_call_method(b.bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", &err, &reply, "ass", 1, uri.c_str(), "");
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return r >= 0;
}

}  // namespace vldiag
