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
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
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
