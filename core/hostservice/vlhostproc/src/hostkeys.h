// Registry locations of the host service.
#pragma once

namespace vlhost {

inline constexpr char16_t kHostKey[] = u"SOFTWARE\\Veltrane\\vlhostproc";
inline constexpr char16_t kCoreKey[] = u"SOFTWARE\\Veltrane\\Core";
inline constexpr char16_t kSysComponentsKey[] = u"SOFTWARE\\Veltrane\\Core\\SysComponents";
inline constexpr char16_t kRegComponentsKey[] = u"SOFTWARE\\Veltrane\\Core\\RegComponents";

}  // namespace vlhost
