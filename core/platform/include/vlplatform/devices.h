// Device nodes of the machine: a snapshot of the present nodes and a watcher that posts
// WM_DEVICECHANGE with DBT_DEVNODES_CHANGED to a thread when any of them changes.
//
// Linux choices:
//   udev    libudev enumeration of the "usb" subsystem, devices and interfaces. A node is
//           started when it is bound to a driver (USB device nodes have the kernel's
//           "usb" driver) and enabled when its "authorized" attribute is not 0 (udev's
//           "initialised" flag is not used: enumeration of a test bed leaves it unset).
//           Instance id "USB\VID_%04X&PID_%04X\<serial>" in upper case, the sysfs name in
//           place of a missing serial, "&MI_%02X" after the PID for an interface (its
//           numbers and serial from the parent device); hardware id
//           "usb\vid_%04x&pid_%04x&rev_%04x" ("&mi_%02x" for an interface); description
//           from the "product" attribute, else ID_MODEL_FROM_DATABASE or the hardware
//           database; setup class GUID_NULL. The watcher listens on a udev netlink monitor.
//   table   a device table, <run>/devices/, one file per node of "key=value" lines:
//             instance=USB\VID_2F70&PID_000C\{...}
//             hardware=usb\vid_2f70&pid_000c&rev_0001
//             description=Reader        started=1 enabled=1 class={GUID}
//           (started and enabled default to 1, class to GUID_NULL; a file without an
//           instance is skipped). Read in a private root or with VL_DEVICE_TABLE=1
//           (VL_DEVICE_TABLE=0: never), and only when the folder is a real folder of the
//           system account that no one else may write, and each file a regular file of
//           that account. The watcher follows the folder with inotify.
// The snapshot holds the udev nodes, then the table's in file-name order; a later node
// with an instance id already seen is dropped.
//
// Device interfaces of a class (RegisterDeviceNotification): the smart-card reader class
// follows a source that the PC/SC layer installs (SetInterfaceSource; none: no readers),
// not udev; the ports class is udev's "tty" nodes that have a parent device, the HID
// class udev's "hidraw" nodes (names: the device node path); every class also has the
// device-table nodes whose class= names it (names: their instance ids). Arrivals and
// removals are sent to the window as WM_DEVICECHANGE, wParam DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE, lParam a DEV_BROADCAST_DEVICEINTERFACE_W freed once the
// window's procedure returned. The registration's thread looks again at every change the
// device watcher reports.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/guid.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr WPARAM DBT_QUERYCHANGECONFIG = 0x0017;
constexpr WPARAM DBT_CONFIGCHANGED = 0x0018;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];  // zero-terminated, dbcc_size long in all
};
using HDEVNOTIFY = void*;

inline constexpr GUID GUID_DEVINTERFACE_SMARTCARD_READER = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
inline constexpr GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Notifications of one class's device interfaces for a window (see the header comment);
// null and GetLastError() on failure (ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_PARAMETER
// for GUID_NULL). The interfaces present at registration are not reported.
HDEVNOTIFY RegisterDeviceNotification(HWND window, const GUID& interfaceClass);
// No message is sent after it returns; runs messages sent to the calling thread meanwhile.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace vl::devices {

struct DeviceNode {
  std::u16string instanceId;
  std::u16string hardwareId;  // the first hardware id, lower case
  std::u16string description;
  bool started = true;
  bool enabled = true;
  GUID setupClass = GUID_NULL;
  friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

// Every present node (started or not), udev first, then the table.
std::vector<DeviceNode> Snapshot();
std::vector<DeviceNode> UdevSnapshot();

// ---- the device table ----
std::string DeviceTableDir();
bool DeviceTableInUse();
std::vector<DeviceNode> TableSnapshot();
// One node's text and back; false for text without an instance.
std::string FormatDeviceNode(const DeviceNode& node);
bool ParseDeviceNode(std::string_view text, DeviceNode& out);
// Writes or removes the table file `name` ([A-Za-z0-9._-], not starting with '.').
// Win32 error codes.
DWORD WriteDeviceNode(const std::string& name, const DeviceNode& node);
DWORD RemoveDeviceNode(const std::string& name);

// Ids as udev's nodes get them (for the table's writers and the tests).
std::u16string UsbInstanceId(uint16_t vid, uint16_t pid, std::string_view serial, int interfaceNumber = -1);
std::u16string UsbHardwareId(uint16_t vid, uint16_t pid, uint16_t rev, int interfaceNumber = -1);

// The interface names of a class present now, and the source of a class that udev and
// the table do not give (nullptr: none).
std::vector<std::u16string> InterfaceNames(const GUID& interfaceClass);
void SetInterfaceSource(const GUID& interfaceClass, std::vector<std::u16string> (*source)());
// Tells every registration of the class to look at its names again (a source calls it
// when its list changed).
void InterfacesChanged(const GUID& interfaceClass);

// Posts WM_DEVICECHANGE (DBT_DEVNODES_CHANGED, 0) to a thread for every change seen,
// from a thread of its own.
class DeviceWatcher {
 public:
  DeviceWatcher();
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;
  // ERROR_INVALID_THREAD_ID for a thread without a queue, ERROR_ALREADY_EXISTS when
  // running. Changes after the return are reported.
  DWORD StartPosting(DWORD threadId);
  // No post after it returns.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::devices

VL_PLATFORM_API_END
