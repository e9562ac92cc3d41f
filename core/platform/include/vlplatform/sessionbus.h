// Calls to the desktop on the user's session bus (sd-bus): a notification
// (org.freedesktop.Notifications.Notify), the notification server's quiet state, and
// showing files in the file manager (org.freedesktop.FileManager1.ShowItems). Without DBUS_SESSION_BUS_ADDRESS no bus is
// opened (none is autostarted). Each call waits at most five seconds for its answer.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <string>
#include <vector>

namespace vl::sessionbus {

// 0 once the call was answered, else an errno value (ENOENT: no session bus; the bus
// error's errno when the peer refused or is missing).
int Notify(const std::string& appName, const std::string& summary, const std::string& body);
int ShowItems(const std::vector<std::string>& paths);
// The notification server's do-not-disturb switch: its property "Inhibited"
// (org.freedesktop.Notifications), asked without starting a server that is not running.
int NotificationsInhibited(bool& inhibited);

// "file://" and the path with every byte outside the unreserved set and '/' as %XX.
std::string FileUri(const std::string& path);

}  // namespace vl::sessionbus

VL_PLATFORM_API_END
